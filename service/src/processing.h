#pragma once

// The background processing of uploaded sessions: decode check, transcription, analysis, outcome.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "analysis.h"

namespace parlowick::service {

// Processes uploaded sessions one at a time on its own thread, with its own database connection:
// checks with ffmpeg that every recording decodes and holds no more audio than its declared
// length and its size allow, transcribes and analyses it, then marks the session "completed"
// with its transcript, summary, scores and feedback, or "error" (also when its processing fails).
// For tests: `analysis` is filled into every completed session, and while the file `gate` is
// named but absent, processing waits (so a session can be seen "transcribing").
class Processing {
 public:
  Processing(std::filesystem::path database, std::filesystem::path recordings_dir,
             std::optional<Analysis> analysis = std::nullopt, std::filesystem::path gate = {});
  ~Processing();  // stops
  Processing(const Processing&) = delete;
  Processing& operator=(const Processing&) = delete;

  // Starts the thread; sessions left "transcribing" by an earlier run are taken up again.
  void start();
  void enqueue(const std::string& session_id);
  // Kills a running ffmpeg and joins the thread, waiting at most `deadline`: false when the
  // thread has not ended by then (it is left running; the process must exit without it). A
  // session interrupted here stays "transcribing" and is processed on the next start.
  bool stop(std::chrono::milliseconds deadline = STOP_DEADLINE);

  static constexpr std::chrono::milliseconds STOP_DEADLINE{10000};

 private:
  void run();
  bool wait_for_gate();  // false when stopping
  // Checks, transcribes and analyses one session and records the outcome; false when stopping.
  bool process(Db& db, const Pending& pending);
  Analysis analyse(Db& db, const Pending& pending);
  std::optional<std::string> check_recording(const std::filesystem::path& file, std::int64_t max_seconds);

  std::filesystem::path database_;
  std::filesystem::path recordings_dir_;
  std::optional<Analysis> analysis_;
  std::filesystem::path gate_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  bool finished_ = false;  // the thread has left run()
  pid_t child_ = -1;       // the running ffmpeg (leading its own group), guarded by mutex_
  std::thread thread_;
};

}  // namespace parlowick::service
