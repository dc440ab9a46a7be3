// The background processing of uploaded sessions: decode check, transcription, analysis, outcome.

#include "processing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <vector>

#include "coach/recording.h"
#include "coach/session_analysis.h"
#include "common/child_process.h"
#include "interviewer.h"
#include "log.h"
#include "store.h"

namespace parlowick::service {

Processing::Processing(std::filesystem::path database, std::filesystem::path recordings_dir,
                       std::optional<Analysis> analysis, std::filesystem::path gate,
                       std::filesystem::path analysis_gate)
    : database_(std::move(database)),
      recordings_dir_(std::move(recordings_dir)),
      analysis_(std::move(analysis)),
      gate_(std::move(gate)),
      analysis_gate_(std::move(analysis_gate)) {}

Processing::~Processing() { stop(); }

void Processing::start() { thread_ = std::thread([this] { run(); }); }

void Processing::enqueue(const std::string& session_id) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(session_id);
  }
  wake_.notify_one();
}

void Processing::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (child_ > 0) ::kill(child_, SIGTERM);
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Processing::run() {
  try {
    auto db = open_store(database_);
    for (const auto& id : sessions_in_processing(*db)) enqueue(id);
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
      auto pending = load_pending(*db, session_id);
      if (!pending) continue;  // already done, or queued twice
      const std::size_t recordings = pending->recording_files.size();
      set_progress(session_id, recordings, 0);
      std::optional<std::string> error;
      for (std::size_t i = 0; i < recordings && !error; ++i) {
        error = decode_error(recordings_dir_ / pending->recording_files[i]);
        set_progress(session_id, recordings, CHECKED * static_cast<double>(i + 1) / static_cast<double>(recordings));
      }
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;  // an interrupted check proves nothing; try again on the next start
      }
      std::optional<Analysis> analysed;
      if (!error && !analysis_) {
        analysed = analyse(*db, *pending);
        std::lock_guard lock(mutex_);
        if (stopping_) return;  // an interrupted transcription is done again on the next start
      }
      if (!error) {
        set_progress(session_id, recordings, TRANSCRIBED);
        if (!wait_for(analysis_gate_)) return;
      }
      finish_processing(*db, *pending, error, analysis_ ? &*analysis_ : analysed ? &*analysed : nullptr);
      set_progress({}, 0, 0);
      log_line("[processing] session ", session_id, ": ", (error ? "error" : "completed"));
    }
  } catch (const std::exception& e) {
    log_failure("[processing] stopped: ", e.what());
  }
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
  const auto their_topics = session_topics(context, "");
  for (std::size_t i = 0; i < pending.recording_files.size(); ++i) {
    try {
      auto heard = coach::transcribe_recording(recordings_dir_ / pending.recording_files[i], [this](pid_t pid) {
        std::lock_guard lock(mutex_);
        child_ = pid;
        return !stopping_;
      }, their_topics);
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
  // The live transcript's words are timed by the live speech time, which heard the user's
  // microphone without the other side's echo.
  if (live) {
    if (auto live_time = live_speech_time(db, pending.user_id, pending.tracking_id)) time = live_time;
  }
  const std::string transcript = live ? *live : coach::format_transcript(turns);
  return coach::analyse_session(db, pending.user_id, pending.session_id, "coaching", transcript, context, time);
}

// Decodes the whole file with ffmpeg; nothing when it decodes, else why not.
std::optional<std::string> Processing::decode_error(const std::filesystem::path& file) {
  Child child;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return std::string("cannot run ffmpeg: ") + std::strerror(ECANCELED);
    child = spawn_child({.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i", file.string(), "-f",
                                  "null", "-"},
                         .out = ChildOutput::null,
                         .err = ChildOutput::pipe,
                         .own_group = true});
    if (!child.error) child_ = child.pid;
  }
  if (child.error) return std::string("cannot run ffmpeg: ") + std::strerror(child.error);

  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(child.err, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Only the last lines matter; keep the tail of a long error stream.
    output.append(buf, static_cast<std::size_t>(n));
    if (output.size() > 16384) output.erase(0, output.size() - 8192);
  }
  ::close(child.err);
  const int status = reap_child(child.pid);
  {
    std::lock_guard lock(mutex_);
    child_ = -1;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;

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
