/*
 * Starts and ends the programs that tests run, and holds the small file, port and polling helpers
 * around them. Both the long-lived Child and the one-shot run_command go through spawn, which
 * merges the environment and turns a failed start into an exception. A Child owns its process
 * through pid_: a positive value means it is still to be reaped, and -1 means that status_ holds
 * what is known of its end.
 */
#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/child_process.h"

extern char** environ;

namespace parlowick::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
  // real path afterwards.
  std::string templ = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

namespace {

// Values in `extra` win over inherited ones, and an empty value removes the variable: {"DISPLAY",
// ""} starts the program with no DISPLAY at all. The marker is set last so that neither source can
// override it.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) {
    if (v.empty()) all.erase(k);
    else all[k] = v;
  }
  all[PROCESS_MARKER] = PROCESS_MARKER_VALUE;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

pid_t spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env, int out_fd, int fd3 = -1) {
  // Copied first because argv is moved away before the error message needs the name.
  const std::string program = argv.empty() ? std::string() : argv[0];
  const ChildOutput output = out_fd >= 0 ? ChildOutput::file : ChildOutput::inherit;
  parlowick::Child child = spawn_child({.argv = std::move(argv),
                                        .out = output,
                                        .err = output,
                                        .output_fd = out_fd,
                                        .fd3 = fd3,
                                        .environment = merged_environment(env)});
  if (child.error) throw std::runtime_error("cannot start " + program + ": " + std::strerror(child.error));
  return child.pid;
}

}  // namespace

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env, const fs::path& output,
             int fd3) {
  int fd = -1;
  if (!output.empty()) {
    // Appending keeps what an earlier process wrote to the same file.
    fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + output.string());
  }
  try {
    pid_ = spawn(std::move(argv), env, fd, fd3);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the descriptor is
    // closed here. fd3 is left to the caller.
    if (fd >= 0) ::close(fd);
    throw;
  }
  if (fd >= 0) ::close(fd);
}

// The source gives up its pid; otherwise its destructor would stop the process that the new object
// now owns.
Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

Child::~Child() {
  if (pid_ > 0) stop();
}

bool Child::running() {
  if (pid_ <= 0) return false;
  if (auto status = poll_child(pid_)) {
    status_ = *status;
    // Once the end has been collected the system may reuse the pid, so it is forgotten here and
    // later calls cannot hit a stranger.
    pid_ = -1;
    return false;
  }
  return true;
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    // A timeout leaves the child running and still owned, so the caller may wait again or stop it.
    // Since running() is checked first, a zero timeout still polls once.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

int Child::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  // pid_ is cleared before the child is ended, so a repeated stop, or the destructor, just finds
  // the stored state.
  status_ = end_child(std::exchange(pid_, -1), grace);
  return status_;
}

std::string run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid;
  try {
    pid = spawn(argv, env, fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  // The parent's write end must be closed by now, or the read would never see end of file. Reading
  // comes before reaping because a child that fills the pipe blocks until someone drains it.
  // Standard error arrives in the same text.
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  const int status = reap_child(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    throw std::runtime_error(cmd + " failed: " + out);
  }
  return out;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in the zeroed address is 0, which makes the kernel pick a free one; getsockname then
  // reads back its choice.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A file that cannot be opened gives an empty string, which callers polling a log or a process
// entry take as "nothing there yet" or "gone".
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string last_lines(const std::string& text, std::size_t lines) {
  if (text.empty()) return text;
  std::size_t at = text.size();
  for (std::size_t n = 0; at > 0 && n <= lines; ++n) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is tested before the clock, so it runs at least once even with a zero timeout.
    // A slow condition is not interrupted and can overrun the limit.
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace parlowick::test
