#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/process.h"

namespace parlowick::audio {

// A value behind its own mutex, held only to swap the value in or out.
template <class T>
struct Guarded {
  T take() {
    std::lock_guard lock(mutex);
    return std::exchange(value, T{});
  }
  T replace(T next) {
    std::lock_guard lock(mutex);
    return std::exchange(value, std::move(next));
  }

  std::mutex mutex;
  T value{};
};

// A worker thread with the children it runs.
struct Worker {
  std::thread thread;
  std::shared_ptr<ChildList> children;
};

// A capture is running; the reader threads run while it is set.
extern std::atomic<bool> CAPTURING;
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
// cannot be completed.
std::optional<std::filesystem::path> stop_capture();

// Stops any running scan, then scans `names` continuously, one "scan-round" event
// per round. Returns at once.
void start_scan(std::vector<std::string> names);
// Stops the scan and joins its thread; harmless when none runs.
void stop_scan();

// Ends the workers' children, then joins the workers, in order.
void end_workers(std::vector<Worker> workers);

}  // namespace parlowick::audio
