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
// named but absent, processing waits (so a session can be seen "transcribing"); while
// `analysis_gate` is named but absent, each session waits before its analysis (seen part way).
class Processing {
 public:
  Processing(std::filesystem::path database, std::filesystem::path recordings_dir,
             std::optional<Analysis> analysis = std::nullopt, std::filesystem::path gate = {},
             std::filesystem::path analysis_gate = {});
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

  // How far the processing of a "transcribing" session is, 0 (waiting) to 1: the check that its
  // recordings decode (to CHECKED), their transcription (to TRANSCRIBED), then the analysis.
  static constexpr double CHECKED = 0.1;
  static constexpr double TRANSCRIBED = 0.9;
  double progress(const std::string& session_id);
  // The transcription of the session being processed has got through `fraction` (0 to 1) of
  // recording `index` (in the session's order): the recogniser reports its progress here.
  void report_transcription(std::size_t index, double fraction);

 private:
  void run();
  bool wait_for(const std::filesystem::path& gate);  // false when stopping
  void set_progress(const std::string& session_id, std::size_t recordings, double fraction);
  // Checks, transcribes and analyses one session and records the outcome; false when stopping.
  bool process(Db& db, const Pending& pending);
  Analysis analyse(Db& db, const Pending& pending);
  std::optional<std::string> check_recording(const std::filesystem::path& file, std::int64_t max_seconds);

  std::filesystem::path database_;
  std::filesystem::path recordings_dir_;
  std::optional<Analysis> analysis_;
  std::filesystem::path gate_;
  std::filesystem::path analysis_gate_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  bool finished_ = false;  // the thread has left run()
  pid_t child_ = -1;       // the running ffmpeg (leading its own group), guarded by mutex_
  // The session being processed and how far it is, guarded by mutex_.
  std::string current_;
  std::size_t current_recordings_ = 0;
  double current_progress_ = 0;
  std::thread thread_;
};

}  // namespace parlowick::service
