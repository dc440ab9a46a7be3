// The background processing of uploaded sessions: decode check, transcription, analysis, outcome.

#include "processing.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <limits>
#include <vector>

#include "coach/recording.h"
#include "coach/session_analysis.h"
#include "common/child_process.h"
#include "interviewer.h"
#include "log.h"
#include "speech_models.h"
#include "store.h"

namespace parlowick::service {
namespace {

// The least a real recording holds per second of audio: the app's Opus at 32 kbit/s takes about
// 230 bytes a second for silence. A header that makes a file hold more seconds than this is not
// believed (a WAV that claims 1 Hz makes 100 KB last a day).
constexpr std::uintmax_t MIN_BYTES_PER_SECOND = 100;
// A recording may run a little past its declared length, which counts the whole seconds of the
// client's timer.
constexpr std::int64_t DECLARED_SLACK_SECONDS = 60;
// The check decodes to mono at this rate, one byte a sample: enough to count seconds by.
constexpr std::int64_t CHECK_RATE = 1000;

const char* const FAILED_TEXT = "The session could not be processed";

// The most audio a recording may hold: a little more than its declared length, and no more than
// its size allows.
std::int64_t max_audio_seconds(std::int64_t declared_seconds, std::uintmax_t file_bytes) {
  const std::int64_t by_size = static_cast<std::int64_t>(file_bytes / MIN_BYTES_PER_SECOND);
  const std::int64_t by_declared = declared_seconds > std::numeric_limits<std::int64_t>::max() - DECLARED_SLACK_SECONDS
                                       ? std::numeric_limits<std::int64_t>::max()
                                       : declared_seconds + DECLARED_SLACK_SECONDS;
  return std::min(by_size, by_declared);
}

}  // namespace

Processing::Processing(std::filesystem::path database, std::filesystem::path recordings_dir,
                       SpeechModels* speech_models, std::optional<Analysis> analysis, std::filesystem::path gate,
                       std::filesystem::path analysis_gate)
    : database_(std::move(database)),
      recordings_dir_(std::move(recordings_dir)),
      speech_models_(speech_models),
      analysis_(std::move(analysis)),
      gate_(std::move(gate)),
      analysis_gate_(std::move(analysis_gate)) {}

Processing::~Processing() {
  if (!stop(STOP_DEADLINE) && thread_.joinable()) thread_.join();
}

void Processing::start() { thread_ = std::thread([this] { run(); }); }

void Processing::enqueue(const std::string& session_id) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(session_id);
  }
  wake_.notify_one();
}

bool Processing::stop(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  cancel_ = true;
  // Nothing of ffmpeg's is worth waiting for, and a SIGTERM waits for whatever it is doing.
  if (child_ > 0) ::kill(-child_, SIGKILL);
  wake_.notify_all();
  if (!thread_.joinable()) return true;
  if (!wake_.wait_for(lock, deadline, [&] { return finished_; })) return false;
  lock.unlock();
  thread_.join();
  return true;
}

void Processing::run() {
  struct Finished {
    Processing& p;
    ~Finished() {
      std::lock_guard lock(p.mutex_);
      p.finished_ = true;
      p.wake_.notify_all();
    }
  } finished{*this};
  std::unique_ptr<Db> db;
  try {
    db = open_store(database_);
    for (const auto& id : sessions_in_processing(*db)) enqueue(id);
  } catch (const std::exception& e) {
    log_failure("[processing] stopped: ", e.what());
    return;
  }
  for (;;) {
    std::string session_id;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      session_id = queue_.front();
      queue_.pop_front();
    }
    if (!wait_for(gate_)) return;
    // One session's failure (a full disk, say) is that session's: the ones after it go on.
    std::optional<Pending> pending;
    try {
      pending = load_pending(*db, session_id);
      if (pending && !process(*db, *pending)) return;
    } catch (const std::exception& e) {
      log_failure("[processing] session ", session_id, " failed: ", e.what());
      try {
        if (pending) finish_processing(*db, *pending, std::string(FAILED_TEXT));
      } catch (const std::exception& again) {
        log_failure("[processing] session ", session_id, " cannot be marked failed: ", again.what());
      }
    }
    // The decoders' memory goes back to the system between sessions.
    ::malloc_trim(0);
  }
}

bool Processing::process(Db& db, const Pending& pending) {
  const std::size_t recordings = pending.recordings.size();
  set_progress(pending.session_id, recordings, 0);
  std::optional<std::string> error;
  for (std::size_t i = 0; i < recordings && !error; ++i) {
    const auto file = recordings_dir_ / pending.recordings[i].file_name;
    std::error_code size_ec;
    const auto size = std::filesystem::file_size(file, size_ec);
    error = check_recording(file, max_audio_seconds(pending.recordings[i].declared_seconds, size_ec ? 0 : size));
    set_progress(pending.session_id, recordings, CHECKED * static_cast<double>(i + 1) / static_cast<double>(recordings));
  }
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;  // an interrupted check proves nothing; try again on the next start
  }
  std::optional<Analysis> analysed;
  if (!error && !analysis_) {
    analysed = analyse(db, pending);
    std::lock_guard lock(mutex_);
    if (stopping_) return false;  // an interrupted transcription is done again on the next start
  }
  if (!error) {
    set_progress(pending.session_id, recordings, TRANSCRIBED);
    if (!wait_for(analysis_gate_)) return false;
  }
  finish_processing(db, pending, error, analysis_ ? &*analysis_ : analysed ? &*analysed : nullptr);
  set_progress({}, 0, 0);
  log_line("[processing] session ", pending.session_id, ": ", (error ? "error" : "completed"));
  return true;
}

bool Processing::wait_for(const std::filesystem::path& gate) {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::error_code ec;
    if (gate.empty() || std::filesystem::exists(gate, ec)) return true;
    wake_.wait_for(lock, std::chrono::milliseconds(100));
  }
  return false;
}

void Processing::set_progress(const std::string& session_id, std::size_t recordings, double fraction) {
  std::lock_guard lock(mutex_);
  current_ = session_id;
  current_recordings_ = recordings;
  current_progress_ = fraction;
}

double Processing::progress(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  return session_id == current_ ? current_progress_ : 0;
}

void Processing::report_transcription(std::size_t index, double fraction) {
  std::lock_guard lock(mutex_);
  if (current_.empty() || current_recordings_ == 0 || index >= current_recordings_) return;
  const double done = (static_cast<double>(index) + std::clamp(fraction, 0.0, 1.0)) / static_cast<double>(current_recordings_);
  // Never backwards: each channel reports on its own.
  current_progress_ = std::max(current_progress_, CHECKED + (TRANSCRIBED - CHECKED) * done);
}

// The session's transcript (the live one where the coaching server kept it, else the recordings
// transcribed offline) and its analysis.
Analysis Processing::analyse(Db& db, const Pending& pending) {
  std::vector<coach::Turn> turns;
  std::optional<coach::SpeechTime> time;
  const std::string context = session_context(db, pending.session_id).value_or("");
  // Heard in the language chosen for the live session it recorded; in each utterance's own
  // without one (no live session, "multi", one kept before languages were, one Whisper lacks).
  std::optional<std::string> chosen;
  if (!pending.tracking_id.empty()) chosen = live_language(db, pending.user_id, pending.tracking_id);
  const std::string language = coach::whisper_language(chosen.value_or("multi")).value_or("auto");
  if (language != "auto") {
    log_line("[processing] session ", pending.session_id, ": recording transcribed in ", coach::language_name(language));
  }
  for (std::size_t i = 0; i < pending.recordings.size(); ++i) {
    try {
      if (!speech_models_) break;
      auto model = speech_models_->recording(cancel_);
      if (!model) break;  // stopping
      auto heard = coach::transcribe_recording(recordings_dir_ / pending.recordings[i].file_name, [this](pid_t pid) {
        std::lock_guard lock(mutex_);
        child_ = pid;
        return !stopping_;
      }, std::move(model), language);
      turns.insert(turns.end(), heard.turns.begin(), heard.turns.end());
      report_transcription(i, 1.0);
      if (!time) time.emplace();
      time->you += heard.time.you;
      time->others += heard.time.others;
    } catch (const std::exception& e) {
      log_failure("[processing] session ", pending.session_id, ": no offline transcript: ", e.what());
    }
  }
  std::optional<std::string> live;
  if (!pending.tracking_id.empty()) live = transcript_for(db, pending.user_id, pending.tracking_id);
  // The speech is timed by the live session where there was one: it heard the user's microphone
  // without the other side's echo.
  if (live) {
    if (auto live_time = live_speech_time(db, pending.user_id, pending.tracking_id)) time = live_time;
  }
  // The recording heard whole by the larger model, each utterance in its own language, is read
  // after the meeting: it is the transcript, unless nothing came of it.
  const std::string transcript = !turns.empty() || !live ? coach::format_transcript(turns) : *live;
  return coach::analyse_session(db, pending.user_id, pending.session_id, "coaching", transcript, context, time);
}

// Decodes the file with ffmpeg, up to a second past `max_seconds`; nothing when it decodes within
// them, else why not.
std::optional<std::string> Processing::check_recording(const std::filesystem::path& file, std::int64_t max_seconds) {
  Child child;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return std::string("cannot run ffmpeg: ") + std::strerror(ECANCELED);
    child = spawn_child({.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i", file.string(), "-t",
                                  std::to_string(max_seconds + 1), "-ac", "1", "-ar", std::to_string(CHECK_RATE), "-f",
                                  "u8", "-"},
                         .out = ChildOutput::pipe,
                         .err = ChildOutput::pipe,
                         .own_group = true});
    if (!child.error) child_ = child.pid;
  }
  if (child.error) return std::string("cannot run ffmpeg: ") + std::strerror(child.error);

  // The audio is counted and the errors kept, from both pipes as they come.
  std::uint64_t samples = 0;
  std::string output;
  char buf[4096];
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open;
      } else if (p.fd == child.out) {
        samples += static_cast<std::uint64_t>(n);
      } else {
        // Only the last lines matter; keep the tail of a long error stream.
        output.append(buf, static_cast<std::size_t>(n));
        if (output.size() > 16384) output.erase(0, output.size() - 8192);
      }
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  // Its pid is given up only once it has ended, and only then is it reaped: stop() never
  // signals a pid that may be someone else's by now.
  await_exit(child.pid);
  {
    std::lock_guard lock(mutex_);
    child_ = -1;
  }
  const int status = reap_child(child.pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (samples <= static_cast<std::uint64_t>(max_seconds) * CHECK_RATE) return std::nullopt;
    return "The recording holds more audio than its declared length or its size allows (at most " +
           std::to_string(max_seconds) + " s)";
  }

  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  auto last_line = output.substr(output.find_last_of('\n') == std::string::npos ? 0 : output.find_last_of('\n') + 1);
  // ffmpeg names the file by its path on this machine, which is nobody else's business.
  for (auto at = last_line.find(file.string()); at != std::string::npos; at = last_line.find(file.string())) {
    last_line.replace(at, file.string().size(), "recording");
  }
  std::string reason = last_line.empty() ? "ffmpeg failed" : last_line;
  return "The recording could not be decoded: " + reason;
}

}  // namespace parlowick::service
