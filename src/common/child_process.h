#pragma once

// The one way the core, the service and the tests start a program: standard descriptors
// only, optionally its own process group, and reaping with a bounded wait.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace parlowick {

enum class ChildInput { null, inherit };
enum class ChildOutput { null, pipe, inherit, file };

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is found through PATH
  ChildInput in = ChildInput::null;
  ChildOutput out = ChildOutput::pipe;
  ChildOutput err = ChildOutput::null;
  int output_fd = -1;  // where ChildOutput::file goes
  int fd3 = -1;        // when set, handed on as descriptor 3 (a daemon's readiness pipe)
  // "KEY=value" entries replacing ours of the same name; or, when `environment` is set,
  // exactly that environment.
  std::vector<std::string> extra_env;
  std::optional<std::vector<std::string>> environment;
  // A group of its own, so that ending it also ends whatever it started.
  bool own_group = false;
};

// A started child. `out` and `err` are our ends of the pipes asked for (close-on-exec).
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int error = 0;  // errno when the child could not be started
};

// Nothing else of ours goes with the child: sockets are not close-on-exec, and a child
// holding one would keep a connection open that we closed.
Child spawn_child(const ChildSpec& spec);

// Waits for the child to end; its wait status.
int reap_child(pid_t pid);
// Waits for the child to end without reaping it: until reap_child, its pid stays taken (by a
// zombie), so that another thread may still signal it without reaching some other process.
void await_exit(pid_t pid);
// Its wait status once it has ended, none while it runs (never blocks).
std::optional<int> poll_child(pid_t pid);
// SIGTERM (to its group when it leads one), SIGKILL once `grace` has passed, then reaped.
// A zero grace kills at once. Returns the wait status.
int end_child(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(0));

// Reads the pipe to its end.
std::string read_all(int fd);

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

}  // namespace parlowick
