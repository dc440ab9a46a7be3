#pragma once

// The background processing of uploaded sessions: decode check, transcription, analysis, outcome.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "analysis.h"

namespace parlowick::service {

class SpeechModels;

// Processes uploaded sessions one at a time on its own thread, with its own database connection:
// checks with ffmpeg that every recording decodes, transcribes and analyses it, then marks the
// session "completed" with its transcript, summary, scores and feedback, or "error".
// For tests: `analysis` is filled into every completed session, and while the file `gate` is
// named but absent, processing waits (so a session can be seen "transcribing").
class Processing {
 public:
  // Recordings are transcribed with `speech_models`' recording model (none: not transcribed).
  Processing(std::filesystem::path database, std::filesystem::path recordings_dir, SpeechModels* speech_models,
             std::optional<Analysis> analysis = std::nullopt, std::filesystem::path gate = {});
  ~Processing();  // stops
  Processing(const Processing&) = delete;
  Processing& operator=(const Processing&) = delete;

  // Starts the thread; sessions left "transcribing" by an earlier run are taken up again.
  void start();
  void enqueue(const std::string& session_id);
  // Ends a running ffmpeg and joins the thread. A session interrupted here stays "transcribing"
  // and is processed on the next start.
  void stop();

 private:
  void run();
  bool wait_for_gate();  // false when stopping
  Analysis analyse(Db& db, const Pending& pending);
  std::optional<std::string> decode_error(const std::filesystem::path& file);

  std::filesystem::path database_;
  std::filesystem::path recordings_dir_;
  SpeechModels* speech_models_;
  std::optional<Analysis> analysis_;
  std::filesystem::path gate_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::atomic<bool> cancel_ = false;  // stopping_, for a model download to see
  pid_t child_ = -1;  // the running ffmpeg, guarded by mutex_
  std::thread thread_;
};

}  // namespace parlowick::service
