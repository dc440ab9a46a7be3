/*
 * Runs child processes and reads what they print. spawn_piped connects the child's output to pipes
 * and returns the pid with the read ends, which the caller drains through read_all or a PipeReader
 * and closes itself. Neither reader closes its descriptor. ChildList keeps the pids that several
 * threads may want to end, and its end() relies on kill_and_reap.
 */
#include "audio/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace parlowick::audio {
namespace {

// Our environment with `extra` entries replacing same-named ones.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // The key keeps its '=', so an extra "PATH=x" replaces "PATH=..." but leaves "PATHEXT=..."
    // alone.
    auto key = entry.substr(0, entry.find('=') + 1);
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) { return x.starts_with(key); });
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The pointers lead into `strings`, which must outlive the result and stay unchanged. The closing
// null marks the end of the array for exec.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

PipedChild spawn_piped(const std::vector<std::string>& argv, ChildStdin in, const std::vector<std::string>& extra_env,
                       ChildStderr err_to) {
  PipedChild child;
  int fds[2];
  int err_fds[2] = {-1, -1};
  // Close-on-exec, so that a child started by another thread meanwhile does not
  // keep our pipe open and hide the end of the stream.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    child.error = errno;
    return child;
  }
  if (err_to == ChildStderr::pipe && pipe2(err_fds, O_CLOEXEC) != 0) {
    child.error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return child;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves the copy without close-on-exec, so the child keeps its output while the pipe's
  // original descriptors vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (err_fds[1] >= 0) posix_spawn_file_actions_adddup2(&actions, err_fds[1], STDERR_FILENO);
  else posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (in == ChildStdin::null) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Sockets are not close-on-exec: a child must not keep the coaching connection
  // or an upload open after we close it.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  std::vector<std::string> args = argv;
  auto c_argv = c_strings(args);
  int err;
  if (extra_env.empty()) {
    err = posix_spawnp(&child.pid, c_argv[0], &actions, nullptr, c_argv.data(), environ);
  } else {
    auto env = environment_with(extra_env);
    auto c_env = c_strings(env);
    err = posix_spawnp(&child.pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent gives up its write ends; while it held one, a read would never see the end of the
  // stream.
  if (err_fds[1] >= 0) ::close(err_fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    if (err_fds[0] >= 0) ::close(err_fds[0]);
    // posix_spawnp leaves the pid unspecified on failure; -1 makes kill_and_reap ignore it.
    child.pid = -1;
    child.error = err;
    return child;
  }
  child.out = fds[0];
  child.err = err_fds[0];
  return child;
}

std::string read_all(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop just as the end of the stream does, so the caller gets whatever
    // arrived before it.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void kill_and_reap(pid_t pid) {
  // kill() takes 0 as our own process group and -1 as every process we may signal, so neither may
  // reach it.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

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
    // Bytes left over serve the next call. If a read brings 5000 and `out` wants 3200, the next
    // 3200-byte call takes the remaining 1800 and reads again for 1400.
    std::size_t take = std::min(out.size() - filled, len_ - pos_);
    std::memcpy(out.data() + filled, buffer_.data() + pos_, take);
    pos_ += take;
    filled += take;
  }
  return true;
}

void ChildList::add(pid_t pid) {
  std::lock_guard lock(mutex_);
  pids_.push_back(pid);
}

void ChildList::end(pid_t pid) {
  std::lock_guard lock(mutex_);
  kill_and_reap(pid);
  std::erase(pids_, pid);
}

void ChildList::kill_all() {
  std::lock_guard lock(mutex_);
  for (pid_t pid : pids_) ::kill(pid, SIGKILL);
}

}  // namespace parlowick::audio
