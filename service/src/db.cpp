// A thin SQLite wrapper: one connection, prepared statements with bound values, transactions.

#include "db.h"

#include <sqlite3.h>

namespace parlowick::service {
namespace {

struct StatementGuard {
  sqlite3_stmt* stmt;
  ~StatementGuard() { sqlite3_finalize(stmt); }
};

}  // namespace

Db::Db(const std::filesystem::path& file) {
  int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle that holds the detailed message. It is null when
    // SQLite could not allocate it, and then the plain text of the code has to do.
    std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError("cannot open database " + file.string() + ": " + text);
  }
  // A lock held by another connection is waited for, up to 5000 ms, before a statement fails as
  // busy.
  sqlite3_busy_timeout(db_, 5000);
  // WAL with full syncs: a commit that was answered survives a crash or a kill.
  exec_script("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
}

Db::~Db() { sqlite3_close(db_); }

void Db::exec_script(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw DbError(text);
  }
}

sqlite3_stmt* Db::prepare(std::string_view sql, const std::vector<DbValue>& values) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    throw DbError(sqlite3_errmsg(db_));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so values[0] goes to the first placeholder. Texts are
    // bound as SQLITE_TRANSIENT: SQLite copies them, and the statement may outlive `values`.
    int at = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) return sqlite3_bind_null(stmt, at);
          else if constexpr (std::is_same_v<T, std::int64_t>) return sqlite3_bind_int64(stmt, at, v);
          else return sqlite3_bind_text(stmt, at, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        },
        values[i]);
    if (rc != SQLITE_OK) {
      // No guard owns the statement yet, so it is finalized here before the throw.
      sqlite3_finalize(stmt);
      throw DbError(sqlite3_errmsg(db_));
    }
  }
  return stmt;
}

std::vector<Row> Db::query(std::string_view sql, const std::vector<DbValue>& values) {
  StatementGuard guard{prepare(sql, values)};
  std::vector<Row> rows;
  for (;;) {
    int rc = sqlite3_step(guard.stmt);
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) throw DbError(sqlite3_errmsg(db_));
    Row row;
    int columns = sqlite3_column_count(guard.stmt);
    for (int c = 0; c < columns; ++c) {
      // A NULL adds an empty entry to both vectors, which keeps column c at index c in each.
      if (sqlite3_column_type(guard.stmt, c) == SQLITE_NULL) {
        row.text.emplace_back();
        row.integer.emplace_back();
        continue;
      }
      // The text is fetched before its byte count, because the fetch may convert the value and the
      // count must describe the converted form. Taking the length from SQLite also keeps embedded
      // zero bytes.
      auto* t = reinterpret_cast<const char*>(sqlite3_column_text(guard.stmt, c));
      row.text.emplace_back(std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(guard.stmt, c))));
      row.integer.emplace_back(sqlite3_column_int64(guard.stmt, c));
    }
    rows.push_back(std::move(row));
  }
}

std::optional<Row> Db::query_one(std::string_view sql, const std::vector<DbValue>& values) {
  auto rows = query(sql, values);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

int Db::execute(std::string_view sql, const std::vector<DbValue>& values) {
  StatementGuard guard{prepare(sql, values)};
  int rc = sqlite3_step(guard.stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw DbError(sqlite3_errmsg(db_));
  // The count belongs to the latest INSERT, UPDATE or DELETE on the connection; other statements
  // leave it unchanged.
  return sqlite3_changes(db_);
}

}  // namespace parlowick::service
