// posix_spawn with piped or redirected descriptors, and the waits that reap children.

#include "common/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

// Turns a ChildSpec into a running program and later collects its end. spawn_child builds the
// pipes, file actions and argument arrays; the Child it returns holds read ends for read_all or
// PipeReader and a pid for the waiting functions. The caller owns both: the readers do not close
// descriptors, and an ended child stays a zombie until reap_child, poll_child or end_child takes
// its status, which works only once.
extern char** environ;

namespace parlowick {
namespace {

// Our environment with `extra` entries replacing same-named ones.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // The key keeps its "=", so an extra "PATH=/x" replaces "PATH=/bin" but leaves "PATH_INFO=1"
    // alone.
    auto key = entry.substr(0, entry.find('=') + 1);
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) { return x.starts_with(key); });
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The pointers lead into the strings' own buffers, so `strings` must outlive the result and stay
// unchanged. The closing nullptr is the end mark that exec-style calls look for.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // With -1 left behind, a second call does nothing rather than closing a number that may since
  // have been reused.
  fd = -1;
}

// One pipe per piped stream; close-on-exec, so that a child started by another thread
// meanwhile does not keep it open and hide the end of the stream.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

// The duplicate made by dup2 is not close-on-exec, so the child keeps `target` while the original
// pipe end goes away.
void direct(posix_spawn_file_actions_t& actions, ChildOutput how, int target, int pipe_end, int file) {
  switch (how) {
    case ChildOutput::null: posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0); break;
    case ChildOutput::pipe: posix_spawn_file_actions_adddup2(&actions, pipe_end, target); break;
    case ChildOutput::file: posix_spawn_file_actions_adddup2(&actions, file, target); break;
    case ChildOutput::inherit: break;
  }
}

}  // namespace

Child spawn_child(const ChildSpec& spec) {
  Child child;
  Pipe out, err;
  for (auto [how, pipe] : {std::pair{spec.out, &out}, std::pair{spec.err, &err}}) {
    if (how != ChildOutput::pipe) continue;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      child.error = errno;
      return child;
    }
    pipe->read = fds[0];
    pipe->write = fds[1];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.in == ChildInput::null) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  direct(actions, spec.out, STDOUT_FILENO, out.write, spec.output_fd);
  direct(actions, spec.err, STDERR_FILENO, err.write, spec.output_fd);
  if (spec.fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, spec.fd3, 3);
  // File actions run in the order added, so this comes after the duplicates. Closing starts at 3,
  // or at 4 when descriptor 3 was just handed on.
  posix_spawn_file_actions_addclosefrom_np(&actions, spec.fd3 >= 0 ? 4 : STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (spec.own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's own pid its group id, which is what end_child tests before it
    // signals a group.
    posix_spawnattr_setpgroup(&attributes, 0);
  }

  std::vector<std::string> args = spec.argv;
  std::vector<std::string> env = spec.environment ? *spec.environment : environment_with(spec.extra_env);
  auto c_argv = c_strings(args);
  auto c_env = c_strings(env);
  // posix_spawnp returns its error number instead of setting errno. An empty argv is caught first,
  // as c_argv[0] would then be the null terminator.
  child.error = args.empty() ? EINVAL
                             : posix_spawnp(&child.pid, c_argv[0], &actions, &attributes, c_argv.data(), c_env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (child.error != 0) {
    child.pid = -1;
    return child;
  }
  // Leaves -1 in each Pipe, so that the destructors close only our write ends. If one stayed open
  // here, the reader would not see the end of the stream after the child exits.
  child.out = std::exchange(out.read, -1);
  child.err = std::exchange(err.read, -1);
  return child;
}

int reap_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void await_exit(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT reports the exit but leaves the status for a later reap.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

std::optional<int> poll_child(pid_t pid) {
  int status = 0;
  // waitpid gives 0 while the child runs and -1 on error, such as a child already reaped; both
  // come back as no status.
  if (::waitpid(pid, &status, WNOHANG) == pid) return status;
  return std::nullopt;
}

int end_child(pid_t pid, std::chrono::milliseconds grace) {
  // Covers a child that did not start, whose pid is -1. Passed to kill, 0 would mean our own group
  // and -1 every process we may signal.
  if (pid <= 0) return 0;
  // Only a child that leads its own group is signalled as a group.
  const pid_t target = ::getpgid(pid) == pid ? -pid : pid;
  if (grace.count() > 0) {
    ::kill(target, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // Polls at least once, then about every 10 ms: a grace of 25 ms gives looks near 0, 10 and 20
    // ms before SIGKILL.
    do {
      if (auto status = poll_child(pid)) return *status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
  }
  ::kill(target, SIGKILL);
  return reap_child(pid);
}

std::string read_all(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An error ends the loop just as the end of the stream does, and what was read so far is
    // returned.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Serves from the buffer first and refills it only when empty: with 100 bytes left and 300 wanted,
// it copies 100, reads again, then copies 200. Reads may run ahead of the request, so other
// readers of the same descriptor would miss bytes. After false, `out` may be partly filled.
bool PipeReader::read_exact(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    if (pos_ == len_) {
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    std::size_t take = std::min(out.size() - filled, len_ - pos_);
    std::memcpy(out.data() + filled, buffer_.data() + pos_, take);
    pos_ += take;
    filled += take;
  }
  return true;
}

}  // namespace parlowick
