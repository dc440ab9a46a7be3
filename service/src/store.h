#pragma once

// The service's data: accounts, auth sessions, coaching sessions, transcripts, analyses, profile.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coach/scoring.h"
#include "db.h"

namespace parlowick::service {

// Now, in UTC, as ISO 8601 with microseconds and a time zone ("2026-01-02T03:04:05.123456Z").
std::string now_iso();

// Opens (and creates or upgrades) the service's database.
std::unique_ptr<Db> open_store(const std::filesystem::path& file);

// ---- Accounts

struct User {
  std::string id;
  std::string email;
  std::string password_hash;
  std::string user_metadata;  // a JSON object as text
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> confirmation_sent_at;
  std::optional<std::string> email_confirmed_at;
  std::optional<std::string> last_sign_in_at;
};

std::optional<User> find_user_by_email(Db& db, const std::string& email);
std::optional<User> find_user_by_id(Db& db, const std::string& id);
// A new account; confirmed at once when `confirmation_token_hash` is empty.
User create_user(Db& db, const std::string& email, const std::string& password_hash, const std::string& user_metadata,
                 const std::string& confirmation_token_hash);
// A new sign-up of an account not yet confirmed: its password, data and confirmation token replace
// the earlier ones (whose link no longer confirms). False when the account is confirmed by now.
bool replace_unconfirmed_signup(Db& db, const std::string& user_id, const std::string& password_hash,
                                const std::string& user_metadata, const std::string& confirmation_token_hash);
// Confirms the account holding this (hashed) token; the token is spent.
std::optional<User> confirm_user(Db& db, const std::string& token_hash);

// A signed-in session of the auth service (one per sign-in), with its first refresh token.
std::string create_auth_session(Db& db, const std::string& user_id, const std::string& refresh_token_hash);
bool auth_session_exists(Db& db, const std::string& session_id, const std::string& user_id);

enum class RefreshOutcome { Rotated, NotFound, AlreadyUsed };
struct Refreshed {
  RefreshOutcome outcome;
  std::string session_id;
  std::string user_id;
};
// Spends `old_hash` and records `new_hash` for the same session.
Refreshed rotate_refresh_token(Db& db, const std::string& old_hash, const std::string& new_hash);

enum class SignOutScope { Global, Local, Others };
void sign_out(Db& db, const std::string& user_id, const std::string& session_id, SignOutScope scope);

// ---- Coaching sessions

struct SessionRecord {
  std::string id;
  std::string created_at;
  std::optional<std::int64_t> duration_seconds;
  std::string session_type;
  std::string status;
  std::optional<std::string> error_message;
  std::optional<std::string> summary;
  std::optional<std::string> scores;  // a JSON object as text
  std::optional<std::string> analysis;
  std::optional<std::string> transcript;
};

// Newest first; `limit` < 0 for all.
std::vector<SessionRecord> list_sessions(Db& db, const std::string& user_id, std::int64_t limit);
std::optional<SessionRecord> find_session(Db& db, const std::string& user_id, const std::string& id);

struct Upload {
  std::string user_id;
  std::int64_t duration_seconds = 0;
  std::string tracking_id;  // empty: a conversation of its own
  std::optional<std::string> context;
  std::string recording_id;
  std::string file_name;  // inside the recordings directory
  std::string content_type;
  std::int64_t size_bytes = 0;
};
// Stores an uploaded recording, joined to the session with the same tracking id if there is one;
// the session goes (back) to "transcribing". Returns the session's id.
std::string store_upload(Db& db, const Upload& upload);

// ---- Processing

struct PendingRecording {
  std::string file_name;
  std::int64_t declared_seconds = 0;  // the length its upload gave
};
struct Pending {
  std::string session_id;
  std::int64_t revision = 0;
  std::string user_id;
  std::string tracking_id;
  std::vector<PendingRecording> recordings;
};
std::vector<std::string> sessions_in_processing(Db& db);
std::optional<Pending> load_pending(Db& db, const std::string& session_id);
struct Analysis;
// Records the outcome unless a newer upload has joined the session meanwhile. A session that
// processed without error also takes `analysis` (the tests' fixed one) when given.
void finish_processing(Db& db, const Pending& pending, const std::optional<std::string>& error_message,
                       const Analysis* analysis = nullptr);

// The live session's final transcripts, filled by the coaching server. `speaker`: "You", "Them"
// or "Interviewer".
void append_live_transcript(Db& db, const std::string& user_id, const std::string& tracking_id,
                            const std::string& speaker, const std::string& text);
// "Speaker: text" lines in order, or nothing when there are none.
std::optional<std::string> transcript_for(Db& db, const std::string& user_id, const std::string& tracking_id);

// The live session's seconds of speech per side, as its transcribers heard them (the
// microphone's once the echo of the other side is out of it): each connection keeps its own
// running figure, and the session's is their sum, or nothing when none was kept.
void keep_live_speech_time(Db& db, const std::string& user_id, const std::string& tracking_id,
                           const std::string& connection_id, const coach::SpeechTime& time);
std::optional<coach::SpeechTime> live_speech_time(Db& db, const std::string& user_id, const std::string& tracking_id);

// When the live session of `tracking_id` began, in milliseconds since the epoch: the first call
// keeps `now_ms` (its first connection) and the `language` chosen for it (the coaching
// WebSocket's parameter, "multi" for each utterance's own), later ones (reconnections) get that
// same start.
std::int64_t keep_live_start(Db& db, const std::string& user_id, const std::string& tracking_id, std::int64_t now_ms,
                             const std::string& language);
// The language the live session of `tracking_id` was held in, as kept by keep_live_start; nothing
// when there was no such session, or it was kept before languages were.
std::optional<std::string> live_language(Db& db, const std::string& user_id, const std::string& tracking_id);
// A tip the coaching server finished, `at_seconds` into the live session.
void append_live_tip(Db& db, const std::string& user_id, const std::string& tracking_id, const std::string& text,
                     std::int64_t at_seconds);
struct SessionTip {
  std::string text;
  std::int64_t at_seconds = 0;
};
// The finished tips of a session (through its tracking id), in the order given; none without one.
std::vector<SessionTip> session_tips(Db& db, const std::string& user_id, const std::string& session_id);

// A finished practice interview, saved by the coaching server: its transcript is the live
// transcript of `tracking_id`, and `created_at` is now. Returns the session's id.
std::string save_practice_session(Db& db, const std::string& user_id, const std::string& tracking_id,
                                  std::int64_t duration_seconds);

// ---- Analysis

// A finished session's summary, scores and feedback, and the user's insights when given.
void save_analysis(Db& db, const std::string& user_id, const std::string& session_id, const Analysis& analysis);

std::optional<std::string> session_context(Db& db, const std::string& session_id);

// The measured signals of an analysed session (JSON objects as text), kept for the insights.
struct StoredSignals {
  std::string signals;
  std::optional<std::string> scores;
};
void save_session_signals(Db& db, const std::string& user_id, const std::string& session_id,
                          const std::string& signals, const std::optional<std::string>& scores);
// Newest session first.
std::vector<StoredSignals> recent_session_signals(Db& db, const std::string& user_id, std::int64_t limit);

// ---- Profile

std::optional<std::string> get_resume(Db& db, const std::string& user_id);
void set_resume(Db& db, const std::string& user_id, const std::optional<std::string>& text);

struct Insights {
  std::vector<std::string> strengths;
  std::vector<std::string> improvements;
  std::vector<std::string> patterns;
};
Insights get_insights(Db& db, const std::string& user_id);

}  // namespace parlowick::service
