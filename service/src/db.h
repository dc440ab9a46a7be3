#pragma once

// A thin SQLite wrapper: one connection, prepared statements with bound values, transactions.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace parlowick::service {

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A bound value: NULL, an integer or a text.
using DbValue = std::variant<std::nullptr_t, std::int64_t, std::string>;

// One row of a result, read by column index.
struct Row {
  std::vector<std::optional<std::string>> text;
  std::vector<std::optional<std::int64_t>> integer;
  const std::optional<std::string>& str(std::size_t i) const { return text.at(i); }
  std::optional<std::int64_t> num(std::size_t i) const { return integer.at(i); }
};

// One SQLite connection, used by one thread. Every statement is prepared and its values bound.
class Db {
 public:
  explicit Db(const std::filesystem::path& file);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs fixed SQL text (schema and pragmas only; never built from input).
  void exec_script(const char* sql);
  std::vector<Row> query(std::string_view sql, const std::vector<DbValue>& values = {});
  std::optional<Row> query_one(std::string_view sql, const std::vector<DbValue>& values = {});
  // Returns the number of rows changed.
  int execute(std::string_view sql, const std::vector<DbValue>& values = {});

  // Runs `work` in one transaction: committed when it returns, rolled back when it throws.
  template <class F>
  auto transaction(F&& work) {
    exec_script("BEGIN IMMEDIATE");
    try {
      if constexpr (std::is_void_v<decltype(work())>) {
        work();
        exec_script("COMMIT");
      } else {
        auto result = work();
        exec_script("COMMIT");
        return result;
      }
    } catch (...) {
      try {
        exec_script("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
  }

 private:
  sqlite3_stmt* prepare(std::string_view sql, const std::vector<DbValue>& values);
  sqlite3* db_ = nullptr;
};

}  // namespace parlowick::service
