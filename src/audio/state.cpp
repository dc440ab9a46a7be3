// The process-wide capture and scan slots, and the stops that end their worker threads.

#include "audio/state.h"

#include <signal.h>

#include "audio/linux.h"
#include "audio/recorder.h"
#include "common/child_process.h"

namespace parlowick::audio {

std::atomic<bool> CAPTURING{false};
std::mutex CAPTURE_LIFECYCLE;
CaptureId CAPTURE_ID = 0;
Guarded<std::vector<Worker>> STREAM_HANDLES;
Guarded<std::optional<std::filesystem::path>> RECORDING_PATH;
std::atomic<bool> SCANNING{false};
Guarded<std::vector<Worker>> SCAN_HANDLES;

// Every worker's children are killed before the first join, so no join waits on a child whose turn
// has not come.
void end_workers(std::vector<Worker> workers) {
  for (auto& w : workers) w.children->kill_all();
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

std::optional<std::filesystem::path> stop_capture(std::optional<CaptureId> only) {
  std::lock_guard lifecycle(CAPTURE_LIFECYCLE);
  // Checked under the lifecycle lock, so the id cannot change before the stop: a stop for capture
  // 3 while 4 runs returns here.
  if (only && (*only != CAPTURE_ID || !CAPTURING)) return std::nullopt;
  CAPTURING = false;
  end_workers(STREAM_HANDLES.take());
  // The readers are gone, so the recorder has been dropped and its file closed.
  auto path = RECORDING_PATH.take();
  if (!path) return std::nullopt;
  // Reopens the file by path and takes the sizes from its length, so it has to come after the
  // readers' last write.
  finish_recording(*path);
  return path;
}

void start_scan(std::vector<std::string> names) {
  stop_scan();
  // Set after stop_scan, which clears it, and before the thread starts, since run_scan goes on
  // only while it is set.
  SCANNING = true;
  // Shared by the thread and its Worker entry, so a stop can kill the children while the scan is
  // still using the list.
  auto children = std::make_shared<ChildList>();
  std::thread thread;
  try {
    thread = std::thread([names = std::move(names), children] { linux::run_scan(names, *children); });
  } catch (const std::system_error&) {
    SCANNING = false;
    throw std::runtime_error("failed to spawn thread");
  }
  std::lock_guard lock(SCAN_HANDLES.mutex);
  SCAN_HANDLES.value.push_back({std::move(thread), std::move(children)});
}

void stop_scan() {
  SCANNING = false;
  end_workers(SCAN_HANDLES.take());
}

void ChildList::add(pid_t pid) {
  std::lock_guard lock(mutex_);
  pids_.push_back(pid);
}

void ChildList::end(pid_t pid) {
  std::lock_guard lock(mutex_);
  // The pid leaves the list under the same lock that covered the reaping, so kill_all cannot find
  // it in between.
  end_child(pid);
  std::erase(pids_, pid);
}

void ChildList::kill_all() {
  std::lock_guard lock(mutex_);
  for (pid_t pid : pids_) ::kill(pid, SIGKILL);
}

}  // namespace parlowick::audio
