#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace parlowick::service {

// Processes uploaded sessions one at a time on its own thread, with its own database connection:
// checks with ffmpeg that every recording decodes, then marks the session "completed" with its
// transcript, or "error".
class Processing {
 public:
  Processing(std::filesystem::path database, std::filesystem::path recordings_dir);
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
  std::optional<std::string> decode_error(const std::filesystem::path& file);

  std::filesystem::path database_;
  std::filesystem::path recordings_dir_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  pid_t child_ = -1;  // the running ffmpeg, guarded by mutex_
  std::thread thread_;
};

}  // namespace parlowick::service
