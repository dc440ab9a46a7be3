#pragma once

// The process-wide capture and scan state, and the worker threads with the children they run.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/guarded.h"

namespace parlowick::audio {

// The children a worker thread runs. A stop ends them before joining, so that a
// child that stopped delivering without exiting cannot keep the join waiting.
// Killing and reaping happen under one lock, so a reaped pid is never signalled.
class ChildList {
 public:
  void add(pid_t pid);
  // Kills, reaps and forgets one child (the owning thread's last step).
  void end(pid_t pid);
  // Kills every child still listed; their owner reaps them.
  void kill_all();

 private:
  std::mutex mutex_;
  std::vector<pid_t> pids_;
};

// A worker thread with the children it runs.
struct Worker {
  std::thread thread;
  std::shared_ptr<ChildList> children;
};

// A capture is running; the reader threads run while it is set.
extern std::atomic<bool> CAPTURING;
// Which capture is (or was last) running: every start takes the next number.
using CaptureId = std::uint64_t;
// Starts and stops happen one at a time, so that "stop capture N" cannot stop a
// capture that started in between.
extern std::mutex CAPTURE_LIFECYCLE;
extern CaptureId CAPTURE_ID;  // guarded by CAPTURE_LIFECYCLE
// The reader threads of the current capture.
extern Guarded<std::vector<Worker>> STREAM_HANDLES;
// The WAV file of the current recording.
extern Guarded<std::optional<std::filesystem::path>> RECORDING_PATH;

// A continuous scan is running.
extern std::atomic<bool> SCANNING;
extern Guarded<std::vector<Worker>> SCAN_HANDLES;

// Ends the capture: the readers' children first (a stalled one cannot hold the join
// up), then the joins, then the recording's header. Returns the recording's path,
// or none when nothing was recorded. Throws std::runtime_error when the header
// cannot be completed. With `only`, a capture other than that one is left running
// (and none is returned).
std::optional<std::filesystem::path> stop_capture(std::optional<CaptureId> only = std::nullopt);

// Stops any running scan, then scans `names` continuously, one "scan-round" event
// per round. Returns at once.
void start_scan(std::vector<std::string> names);
// Stops the scan and joins its thread; harmless when none runs.
void stop_scan();

// Ends the workers' children, then joins the workers, in order.
void end_workers(std::vector<Worker> workers);

}  // namespace parlowick::audio
