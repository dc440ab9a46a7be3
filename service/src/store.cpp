// The service's database schema and every query on its accounts, sessions and profiles.

#include "store.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "analysis.h"
#include "crypto.h"

namespace parlowick::service {
namespace {

// Keeps accounts, sign-ins, sessions, live conversation data and insights in SQLite, through the
// Db each function is handed. open_store applies this schema, so the queries below depend on it
// having run. A session's `revision` ties uploads to processing: store_upload raises it when a
// further piece arrives, load_pending takes it along, and finish_processing writes only if it is
// unchanged. Live lines, speech times, starts and tips are keyed by user and tracking id rather
// than by session, so they can be stored before the session row exists.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  user_metadata TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  confirmation_token_hash TEXT UNIQUE,
  confirmation_sent_at TEXT,
  email_confirmed_at TEXT,
  last_sign_in_at TEXT,
  resume_text TEXT
);
CREATE TABLE IF NOT EXISTS auth_sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token_hash TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES auth_sessions(id) ON DELETE CASCADE,
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  duration_seconds INTEGER,
  session_type TEXT NOT NULL,
  status TEXT NOT NULL,
  tracking_id TEXT,
  context TEXT,
  error_message TEXT,
  summary TEXT,
  scores TEXT,
  analysis TEXT,
  transcript TEXT,
  revision INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS sessions_by_user ON sessions(user_id, created_at);
CREATE UNIQUE INDEX IF NOT EXISTS sessions_by_tracking_id ON sessions(user_id, tracking_id)
  WHERE tracking_id IS NOT NULL AND tracking_id <> '';
CREATE TABLE IF NOT EXISTS recordings (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  file_name TEXT NOT NULL,
  content_type TEXT NOT NULL,
  duration_seconds INTEGER NOT NULL,
  size_bytes INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS live_transcripts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  tracking_id TEXT NOT NULL,
  speaker TEXT NOT NULL CHECK (speaker IN ('You', 'Them', 'Interviewer')),
  text TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS live_transcripts_by_tracking_id ON live_transcripts(user_id, tracking_id, id);
CREATE TABLE IF NOT EXISTS live_speech_times (
  connection_id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  tracking_id TEXT NOT NULL,
  you_ms INTEGER NOT NULL,
  them_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS live_speech_times_by_tracking_id ON live_speech_times(user_id, tracking_id);
CREATE TABLE IF NOT EXISTS live_starts (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  tracking_id TEXT NOT NULL,
  started_ms INTEGER NOT NULL,
  language TEXT,
  PRIMARY KEY (user_id, tracking_id)
);
CREATE TABLE IF NOT EXISTS live_tips (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  tracking_id TEXT NOT NULL,
  text TEXT NOT NULL,
  at_seconds INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS live_tips_by_tracking_id ON live_tips(user_id, tracking_id, id);
CREATE TABLE IF NOT EXISTS insights (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('strength', 'improvement', 'pattern')),
  text TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS session_signals (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  signals TEXT NOT NULL,
  scores TEXT
);
)sql";

// user_from reads these by position, so a change in their order or number must be made in both
// places.
constexpr const char* USER_COLUMNS =
    "id, email, password_hash, user_metadata, created_at, updated_at, confirmation_sent_at, email_confirmed_at, "
    "last_sign_in_at";

// The first six columns are filled when the user is created and are dereferenced directly. The
// last three may be NULL and stay optional: when the confirmation was sent, when the email was
// confirmed, and the last sign-in.
User user_from(const Row& r) {
  return User{*r.str(0), *r.str(1), *r.str(2), *r.str(3), *r.str(4), *r.str(5), r.str(6), r.str(7), r.str(8)};
}

constexpr const char* SESSION_COLUMNS =
    "id, created_at, duration_seconds, session_type, status, error_message, summary, scores, analysis, transcript";

// Follows the order of SESSION_COLUMNS. Only id, creation time, type and status are dereferenced;
// the other columns may be NULL, for instance the summary and scores before any analysis is
// written.
SessionRecord session_from(const Row& r) {
  return SessionRecord{*r.str(0), *r.str(1), r.num(2), *r.str(3), *r.str(4),
                       r.str(5),  r.str(6),  r.str(7), r.str(8),  r.str(9)};
}

// What the resulting NULL does depends on the statement: a plain assignment clears the column,
// while `COALESCE(?, column)` keeps the value already there.
DbValue text_or_null(const std::optional<std::string>& v) {
  if (v) return *v;
  return nullptr;
}

// The session's summary, scores and feedback; the user's insights when the analysis has them.
void write_analysis(Db& db, const std::string& user_id, const std::string& session_id, const Analysis& analysis) {
  // All three columns are overwritten, so a field this analysis lacks becomes NULL instead of
  // keeping its earlier value.
  db.execute("UPDATE sessions SET summary = ?, scores = ?, analysis = ? WHERE id = ? AND user_id = ?",
             {text_or_null(analysis.summary), text_or_null(analysis.scores), text_or_null(analysis.analysis),
              session_id, user_id});
  // An analysis without insights leaves the user's earlier ones in place.
  if (!analysis.insights) return;
  // Insights belong to the user, not to one session, so the new set replaces the old one whole.
  // The callers wrap this in a transaction, which keeps the delete and the inserts together.
  db.execute("DELETE FROM insights WHERE user_id = ?", {user_id});
  // These names must match the CHECK on insights.kind and the ones get_insights compares with.
  const std::pair<const char*, const std::vector<std::string>*> kinds[] = {
      {"strength", &analysis.insights->strengths},
      {"improvement", &analysis.insights->improvements},
      {"pattern", &analysis.insights->patterns}};
  for (const auto& [kind, texts] : kinds) {
    for (const auto& text : *texts) {
      db.execute("INSERT INTO insights (user_id, kind, text, created_at) VALUES (?, ?, ?, ?)",
                 {user_id, std::string(kind), text, now_iso()});
    }
  }
}

}  // namespace

// UTC with always six digits of microseconds, so the text has a fixed width and sorting it as text
// sorts it by time; the ORDER BY created_at clauses rely on that.
std::string now_iso() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Rounding down splits the time into whole seconds and a remainder from 0 to 999999
  // microseconds. A remainder of 678 is printed as ".000678Z".
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%06lldZ", static_cast<long long>(micros));
  return buf;
}

std::unique_ptr<Db> open_store(const std::filesystem::path& file) {
  auto db = std::make_unique<Db>(file);
  // IF NOT EXISTS lets the script run at each opening without touching existing data, but it also
  // leaves an existing table's columns as they are, hence the step below.
  db->exec_script(SCHEMA);
  // Columns added since a table was first made; its older rows hold NULL in them.
  db->transaction([&] {
    bool has_language = false;
    // Column 1 of table_info is the column's name. In a new file the schema has already made
    // `language`, so the ALTER is skipped; it would fail on a column that exists.
    for (const auto& column : db->query("PRAGMA table_info(live_starts)")) has_language |= column.str(1) == "language";
    if (!has_language) db->exec_script("ALTER TABLE live_starts ADD COLUMN language TEXT");
  });
  return db;
}

// The email is compared exactly as stored, so a caller has to pass it in the same form, letter
// case included, that was given to create_user.
std::optional<User> find_user_by_email(Db& db, const std::string& email) {
  auto row = db.query_one(std::string("SELECT ") + USER_COLUMNS + " FROM users WHERE email = ?", {email});
  if (!row) return std::nullopt;
  return user_from(*row);
}

std::optional<User> find_user_by_id(Db& db, const std::string& id) {
  auto row = db.query_one(std::string("SELECT ") + USER_COLUMNS + " FROM users WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return user_from(*row);
}

User create_user(Db& db, const std::string& email, const std::string& password_hash, const std::string& user_metadata,
                 const std::string& confirmation_token_hash) {
  auto id = new_uuid();
  auto now = now_iso();
  // An empty token hash means no confirmation is asked for: the account counts as confirmed from
  // its creation, with no token and no sending time. Otherwise the token and sending time are set
  // and email_confirmed_at stays NULL until confirm_user.
  bool confirmed = confirmation_token_hash.empty();
  db.execute(
      "INSERT INTO users (id, email, password_hash, user_metadata, created_at, updated_at, confirmation_token_hash, "
      "confirmation_sent_at, email_confirmed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {id, email, password_hash, user_metadata, now, now,
       confirmed ? DbValue(nullptr) : DbValue(confirmation_token_hash), confirmed ? DbValue(nullptr) : DbValue(now),
       confirmed ? DbValue(now) : DbValue(nullptr)});
  return *find_user_by_id(db, id);
}

// The test for an unconfirmed account is part of the UPDATE itself, so a confirmed account's
// password and metadata can't be replaced here; the result is then false, as for an unknown id.
// Overwriting the token hash means the earlier confirmation token no longer finds the account.
bool replace_unconfirmed_signup(Db& db, const std::string& user_id, const std::string& password_hash,
                                const std::string& user_metadata, const std::string& confirmation_token_hash) {
  auto now = now_iso();
  return db.execute(
             "UPDATE users SET password_hash = ?, user_metadata = ?, confirmation_token_hash = ?, "
             "confirmation_sent_at = ?, updated_at = ? WHERE id = ? AND email_confirmed_at IS NULL",
             {password_hash, user_metadata, confirmation_token_hash, now, now, user_id}) > 0;
}

// Clearing the hash makes a token work once: a second try finds no row and returns nullopt.
// COALESCE keeps the first confirmation time if there already is one.
std::optional<User> confirm_user(Db& db, const std::string& token_hash) {
  return db.transaction([&]() -> std::optional<User> {
    auto row = db.query_one("SELECT id FROM users WHERE confirmation_token_hash = ?", {token_hash});
    if (!row) return std::nullopt;
    auto now = now_iso();
    db.execute(
        "UPDATE users SET confirmation_token_hash = NULL, email_confirmed_at = COALESCE(email_confirmed_at, ?), "
        "updated_at = ? WHERE id = ?",
        {now, now, *row->str(0)});
    return find_user_by_id(db, *row->str(0));
  });
}

// The session, its first refresh token and the sign-in time are committed together, so no session
// is left without a token. The session goes in first because the token's row refers to it.
std::string create_auth_session(Db& db, const std::string& user_id, const std::string& refresh_token_hash) {
  return db.transaction([&] {
    auto id = new_uuid();
    auto now = now_iso();
    db.execute("INSERT INTO auth_sessions (id, user_id, created_at) VALUES (?, ?, ?)", {id, user_id, now});
    db.execute("INSERT INTO refresh_tokens (token_hash, session_id, created_at) VALUES (?, ?, ?)",
               {refresh_token_hash, id, now});
    db.execute("UPDATE users SET last_sign_in_at = ? WHERE id = ?", {now, user_id});
    return id;
  });
}

// Both ids must match one row, so a session that sign_out has deleted, or one of another user,
// gives false.
bool auth_session_exists(Db& db, const std::string& session_id, const std::string& user_id) {
  return db.query_one("SELECT 1 FROM auth_sessions WHERE id = ? AND user_id = ?", {session_id, user_id}).has_value();
}

// Trades a refresh token for a new one in the same session. The old row is kept and marked
// revoked, which is how a reused token is told from an unknown one: after A is traded for B, A
// gives AlreadyUsed, while B can still be traded once.
Refreshed rotate_refresh_token(Db& db, const std::string& old_hash, const std::string& new_hash) {
  return db.transaction([&]() -> Refreshed {
    auto row = db.query_one(
        "SELECT t.revoked, s.id, s.user_id FROM refresh_tokens t JOIN auth_sessions s ON s.id = t.session_id "
        "WHERE t.token_hash = ?",
        {old_hash});
    if (!row) return {RefreshOutcome::NotFound, {}, {}};
    if (row->num(0).value_or(0) != 0) return {RefreshOutcome::AlreadyUsed, {}, {}};
    db.execute("UPDATE refresh_tokens SET revoked = 1 WHERE token_hash = ?", {old_hash});
    db.execute("INSERT INTO refresh_tokens (token_hash, session_id, created_at) VALUES (?, ?, ?)",
               {new_hash, *row->str(1), now_iso()});
    return {RefreshOutcome::Rotated, *row->str(1), *row->str(2)};
  });
}

// Only auth_sessions is deleted from directly; the tokens hang on it by ON DELETE CASCADE. As
// rotate_refresh_token joins the two tables, a token whose session is gone is NotFound.
// `session_id` has no effect for Global.
void sign_out(Db& db, const std::string& user_id, const std::string& session_id, SignOutScope scope) {
  switch (scope) {
    case SignOutScope::Global:
      db.execute("DELETE FROM auth_sessions WHERE user_id = ?", {user_id});
      break;
    case SignOutScope::Local:
      db.execute("DELETE FROM auth_sessions WHERE user_id = ? AND id = ?", {user_id, session_id});
      break;
    case SignOutScope::Others:
      db.execute("DELETE FROM auth_sessions WHERE user_id = ? AND id <> ?", {user_id, session_id});
      break;
  }
}

std::vector<SessionRecord> list_sessions(Db& db, const std::string& user_id, std::int64_t limit) {
  // rowid breaks ties between sessions with the same creation time, putting the later insert
  // first.
  auto rows = db.query(std::string("SELECT ") + SESSION_COLUMNS +
                           " FROM sessions WHERE user_id = ? ORDER BY created_at DESC, rowid DESC LIMIT ?",
                       {user_id, limit});
  std::vector<SessionRecord> out;
  for (const auto& r : rows) out.push_back(session_from(r));
  return out;
}

// Another user's session gives nullopt, just like an id that doesn't exist.
std::optional<SessionRecord> find_session(Db& db, const std::string& user_id, const std::string& id) {
  auto row =
      db.query_one(std::string("SELECT ") + SESSION_COLUMNS + " FROM sessions WHERE id = ? AND user_id = ?", {id, user_id});
  if (!row) return std::nullopt;
  return session_from(*row);
}

// Files one recording under its conversation's session and returns that session's id. Two uploads
// of 60 and 45 seconds with the same tracking id end as one session of 105 seconds, its revision
// raised from 0 to 1, with two recordings. The lookup, the session's change and the recording's
// row share a transaction.
std::string store_upload(Db& db, const Upload& upload) {
  return db.transaction([&] {
    auto now = now_iso();
    std::optional<std::string> session_id;
    // Without a tracking id there is nothing to join pieces by, so each such upload gets a session
    // of its own. It is stored as NULL, which the unique index on tracking ids leaves out.
    if (!upload.tracking_id.empty()) {
      auto row = db.query_one("SELECT id FROM sessions WHERE user_id = ? AND tracking_id = ?",
                              {upload.user_id, upload.tracking_id});
      if (row) session_id = *row->str(0);
    }
    if (session_id) {
      // A later piece of the same conversation: it lengthens the session and is processed again.
      db.execute(
          "UPDATE sessions SET duration_seconds = COALESCE(duration_seconds, 0) + ?, status = 'transcribing', "
          "error_message = NULL, context = COALESCE(?, context), revision = revision + 1 WHERE id = ?",
          {upload.duration_seconds, text_or_null(upload.context), *session_id});
    } else {
      session_id = new_uuid();
      db.execute(
          "INSERT INTO sessions (id, user_id, created_at, duration_seconds, session_type, status, tracking_id, "
          "context) VALUES (?, ?, ?, ?, 'coaching', 'transcribing', ?, ?)",
          {*session_id, upload.user_id, now, upload.duration_seconds,
           upload.tracking_id.empty() ? DbValue(nullptr) : DbValue(upload.tracking_id), text_or_null(upload.context)});
    }
    db.execute(
        "INSERT INTO recordings (id, session_id, file_name, content_type, duration_seconds, size_bytes, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {upload.recording_id, *session_id, upload.file_name, upload.content_type, upload.duration_seconds,
         upload.size_bytes, now});
    return *session_id;
  });
}

// The status is kept in the table, so sessions left unfinished when the process last stopped are
// listed too, oldest first.
std::vector<std::string> sessions_in_processing(Db& db) {
  std::vector<std::string> out;
  for (const auto& r : db.query("SELECT id FROM sessions WHERE status = 'transcribing' ORDER BY created_at")) {
    out.push_back(*r.str(0));
  }
  return out;
}

// Gives nullopt for an unknown session and for one that is no longer 'transcribing'.
std::optional<Pending> load_pending(Db& db, const std::string& session_id) {
  auto row = db.query_one("SELECT revision, user_id, tracking_id FROM sessions WHERE id = ? AND status = 'transcribing'",
                          {session_id});
  if (!row) return std::nullopt;
  // The revision is read before the recordings. If an upload lands between the two reads, the
  // revision is out of date and finish_processing drops the result, instead of accepting one that
  // may lack a recording.
  Pending p{session_id, *row->num(0), *row->str(1), row->str(2).value_or(""), {}};
  for (const auto& r : db.query(
           "SELECT file_name, duration_seconds FROM recordings WHERE session_id = ? ORDER BY created_at, rowid",
           {session_id})) {
    p.recordings.push_back({*r.str(0), r.num(1).value_or(0)});
  }
  return p;
}

void finish_processing(Db& db, const Pending& pending, const std::optional<std::string>& error_message,
                       const Analysis* analysis) {
  db.transaction([&] {
    std::optional<std::string> transcript;
    // Lines stored live take precedence over the transcript from the analysis. After an error
    // neither is used, and the COALESCE below keeps the transcript the session had.
    if (!error_message && !pending.tracking_id.empty()) {
      transcript = transcript_for(db, pending.user_id, pending.tracking_id);
    }
    if (!error_message && analysis && !transcript) transcript = analysis->transcript;
    // If the work was loaded at revision 0 and another upload has raised it to 1, no row matches:
    // the session stays 'transcribing' and load_pending can hand it out again with all its
    // recordings.
    int changed = db.execute(
        "UPDATE sessions SET status = ?, error_message = ?, transcript = COALESCE(?, transcript) "
        "WHERE id = ? AND revision = ?",
        {std::string(error_message ? "error" : "completed"), text_or_null(error_message), text_or_null(transcript),
         pending.session_id, pending.revision});
    // Ends only the lambda: a status written above is still committed. With no row changed, the
    // analysis is out of date and must not replace the feedback or the user's insights.
    if (changed == 0 || error_message || !analysis) return;
    write_analysis(db, pending.user_id, pending.session_id, *analysis);
  });
}

// Leaves status, transcript and revision alone. The transaction is needed because write_analysis
// deletes the old insights before inserting the new ones.
void save_analysis(Db& db, const std::string& user_id, const std::string& session_id, const Analysis& analysis) {
  db.transaction([&] { write_analysis(db, user_id, session_id, analysis); });
}

// `speaker` must be 'You', 'Them' or 'Interviewer'; the table's CHECK refuses anything else.
void append_live_transcript(Db& db, const std::string& user_id, const std::string& tracking_id,
                            const std::string& speaker, const std::string& text) {
  db.execute("INSERT INTO live_transcripts (user_id, tracking_id, speaker, text, created_at) VALUES (?, ?, ?, ?, ?)",
             {user_id, tracking_id, speaker, text, now_iso()});
}

// One "speaker: text" line per stored row, in the order they were appended, such as "You: Hi" and
// then "Them: Hello". With no rows it returns nullopt rather than an empty text, which lets
// finish_processing fall back on the analysis.
std::optional<std::string> transcript_for(Db& db, const std::string& user_id, const std::string& tracking_id) {
  auto rows = db.query("SELECT speaker, text FROM live_transcripts WHERE user_id = ? AND tracking_id = ? ORDER BY id",
                       {user_id, tracking_id});
  if (rows.empty()) return std::nullopt;
  std::string out;
  for (const auto& r : rows) {
    if (!out.empty()) out += '\n';
    out += *r.str(0) + ": " + *r.str(1);
  }
  return out;
}

// The times are running totals per connection, so a later report replaces the earlier one instead
// of adding to it. If one connection reports 5 and then 8 seconds and a second one 4,
// live_speech_time adds up 8 + 4 = 12.
void keep_live_speech_time(Db& db, const std::string& user_id, const std::string& tracking_id,
                           const std::string& connection_id, const coach::SpeechTime& time) {
  auto ms = [](double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1000)); };
  db.execute(
      "INSERT INTO live_speech_times (connection_id, user_id, tracking_id, you_ms, them_ms) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (connection_id) DO UPDATE SET you_ms = excluded.you_ms, them_ms = excluded.them_ms",
      {connection_id, user_id, tracking_id, ms(time.you), ms(time.others)});
}

std::optional<coach::SpeechTime> live_speech_time(Db& db, const std::string& user_id, const std::string& tracking_id) {
  // A SUM without GROUP BY returns a row even when nothing matches, so COUNT(*) is what tells
  // "nothing measured" from a measured zero.
  auto row = db.query_one(
      "SELECT SUM(you_ms), SUM(them_ms), COUNT(*) FROM live_speech_times WHERE user_id = ? AND tracking_id = ?",
      {user_id, tracking_id});
  if (!row || row->num(2).value_or(0) == 0) return std::nullopt;
  return coach::SpeechTime{static_cast<double>(row->num(0).value_or(0)) / 1000,
                           static_cast<double>(row->num(1).value_or(0)) / 1000};
}

std::int64_t keep_live_start(Db& db, const std::string& user_id, const std::string& tracking_id, std::int64_t now_ms,
                             const std::string& language) {
  // Only the first call for a conversation stores anything; later ones are ignored, their language
  // included. A start at 1000 ms followed by a reconnect at 61000 ms returns 1000 both times.
  db.execute("INSERT OR IGNORE INTO live_starts (user_id, tracking_id, started_ms, language) VALUES (?, ?, ?, ?)",
             {user_id, tracking_id, now_ms, language});
  auto row = db.query_one("SELECT started_ms FROM live_starts WHERE user_id = ? AND tracking_id = ?", {user_id, tracking_id});
  return row ? row->num(0).value_or(now_ms) : now_ms;
}

// nullopt covers both a conversation that never started and a row from before the column existed,
// which holds NULL.
std::optional<std::string> live_language(Db& db, const std::string& user_id, const std::string& tracking_id) {
  auto row = db.query_one("SELECT language FROM live_starts WHERE user_id = ? AND tracking_id = ?", {user_id, tracking_id});
  return row ? row->str(0) : std::nullopt;
}

void append_live_tip(Db& db, const std::string& user_id, const std::string& tracking_id, const std::string& text,
                     std::int64_t at_seconds) {
  // A negative time is stored as 0.
  db.execute("INSERT INTO live_tips (user_id, tracking_id, text, at_seconds, created_at) VALUES (?, ?, ?, ?, ?)",
             {user_id, tracking_id, text, std::max<std::int64_t>(0, at_seconds), now_iso()});
}

// Tips are found through the session's tracking id. A session without one gets an empty list,
// since NULL equals nothing in the join.
std::vector<SessionTip> session_tips(Db& db, const std::string& user_id, const std::string& session_id) {
  std::vector<SessionTip> out;
  for (const auto& r : db.query(
           "SELECT t.text, t.at_seconds FROM live_tips t JOIN sessions s ON s.user_id = t.user_id AND "
           "s.tracking_id = t.tracking_id WHERE s.id = ? AND s.user_id = ? ORDER BY t.id",
           {session_id, user_id})) {
    out.push_back({*r.str(0), r.num(1).value_or(0)});
  }
  return out;
}

// Saves a finished stretch of practice, creating the session or extending the one with this
// tracking id: 30 seconds followed by 40 make 70. The transcript is rebuilt from all the live
// lines each time, so it is replaced rather than appended to.
std::string save_practice_session(Db& db, const std::string& user_id, const std::string& tracking_id,
                                  std::int64_t duration_seconds) {
  return db.transaction([&] {
    auto transcript = transcript_for(db, user_id, tracking_id);
    auto now = now_iso();
    auto row = db.query_one("SELECT id FROM sessions WHERE user_id = ? AND tracking_id = ?", {user_id, tracking_id});
    if (row) {
      // The new created_at moves a resumed session to the top of list_sessions. Raising the
      // revision makes finish_processing discard work loaded before this point. Type and status
      // stay as they were.
      db.execute(
          "UPDATE sessions SET created_at = ?, duration_seconds = COALESCE(duration_seconds, 0) + ?, "
          "transcript = ?, revision = revision + 1 WHERE id = ?",
          {now, duration_seconds, text_or_null(transcript), *row->str(0)});
      return *row->str(0);
    }
    auto id = new_uuid();
    // Stored as 'completed' at once, so sessions_in_processing and load_pending pass it over.
    db.execute(
        "INSERT INTO sessions (id, user_id, created_at, duration_seconds, session_type, status, tracking_id, "
        "transcript) VALUES (?, ?, ?, ?, 'practice', 'completed', ?, ?)",
        {id, user_id, now, duration_seconds, tracking_id, text_or_null(transcript)});
    return id;
  });
}

// An unknown user and a user without a resume both give nullopt.
std::optional<std::string> get_resume(Db& db, const std::string& user_id) {
  auto row = db.query_one("SELECT resume_text FROM users WHERE id = ?", {user_id});
  if (!row) return std::nullopt;
  return row->str(0);
}

// nullopt clears the stored resume.
void set_resume(Db& db, const std::string& user_id, const std::optional<std::string>& text) {
  db.execute("UPDATE users SET resume_text = ?, updated_at = ? WHERE id = ?", {text_or_null(text), now_iso(), user_id});
}

Insights get_insights(Db& db, const std::string& user_id) {
  Insights out;
  for (const auto& r : db.query("SELECT kind, text FROM insights WHERE user_id = ? ORDER BY id", {user_id})) {
    const auto& kind = *r.str(0);
    // The table's CHECK allows three kinds, so whatever is neither of the first two is a
    // 'pattern'. A kind added to the schema would end up among the patterns unless it is handled
    // here.
    auto& list = kind == "strength" ? out.strengths : kind == "improvement" ? out.improvements : out.patterns;
    list.push_back(*r.str(1));
  }
  return out;
}

// Looked up by session id alone. nullopt stands for no such session as well as for one stored
// without a context.
std::optional<std::string> session_context(Db& db, const std::string& session_id) {
  auto row = db.query_one("SELECT context FROM sessions WHERE id = ?", {session_id});
  return row ? row->str(0) : std::nullopt;
}

// One row per session: saving again replaces the whole row, so missing scores become NULL and
// earlier ones are not kept.
void save_session_signals(Db& db, const std::string& user_id, const std::string& session_id,
                          const std::string& signals, const std::optional<std::string>& scores) {
  db.execute("INSERT OR REPLACE INTO session_signals (session_id, user_id, signals, scores) VALUES (?, ?, ?, ?)",
             {session_id, user_id, signals, text_or_null(scores)});
}

// Newest first by when the session was created, not by when its signals were saved, with the same
// tie-break as list_sessions.
std::vector<StoredSignals> recent_session_signals(Db& db, const std::string& user_id, std::int64_t limit) {
  std::vector<StoredSignals> out;
  for (const auto& r : db.query(
           "SELECT g.signals, g.scores FROM session_signals g JOIN sessions s ON s.id = g.session_id "
           "WHERE g.user_id = ? ORDER BY s.created_at DESC, s.rowid DESC LIMIT ?",
           {user_id, limit})) {
    out.push_back({*r.str(0), r.str(1)});
  }
  return out;
}

}  // namespace parlowick::service
