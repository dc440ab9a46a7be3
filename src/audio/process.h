#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace parlowick::audio {

// A started child whose standard output is a pipe that we read.
struct PipedChild {
  pid_t pid = -1;
  int out = -1;
  int err = -1;   // its standard error, when that was asked for as a pipe
  int error = 0;  // errno when the child could not be started
};

enum class ChildStdin { inherit, null };
enum class ChildStderr { null, pipe };

// Starts argv[0], found through PATH, with `extra_env` ("KEY=value") on top of our
// environment. Standard error goes to /dev/null unless asked for as a pipe.
PipedChild spawn_piped(const std::vector<std::string>& argv, ChildStdin in, const std::vector<std::string>& extra_env = {},
                       ChildStderr err = ChildStderr::null);

// Reads the pipe to its end.
std::string read_all(int fd);

// Kills (errors ignored) and reaps a child.
void kill_and_reap(pid_t pid);

// A buffered reader over a pipe.
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  // Fills `out` completely; false when the stream ends or fails first.
  bool read_exact(std::span<std::uint8_t> out);

 private:
  int fd_;
  std::array<std::uint8_t, 8192> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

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

}  // namespace parlowick::audio
