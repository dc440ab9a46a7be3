#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace parlowick::test {

// Sets an environment variable for the scope; the old value comes back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A private temporary directory, removed with everything in it.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& prefix = "parlowick-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Set in the environment of every process a test starts (and so of everything
// those start in turn), so that the run can check that none outlives it.
// The value is the build directory, so that runs of other build trees on the same
// machine do not count as strays of this one.
inline constexpr const char* PROCESS_MARKER = "PARLOWICK_TEST_PROCESS";
inline constexpr const char* PROCESS_MARKER_VALUE = PARLOWICK_TEST_RUN;

// A child process started by a test, stopped and reaped by the pid it was given.
// The environment is the test's own plus `env` (an empty value unsets a variable).
// Its output goes to `output` when given; `fd3`, when given, becomes its descriptor 3.
class Child {
 public:
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
        const std::filesystem::path& output = {}, int fd3 = -1);
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // SIGTERM, then SIGKILL after `grace`; returns the wait status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Waits for the child to exit; returns its wait status, or -1 on timeout.
  int wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs a command to completion; returns its standard output. Throws when it fails.
std::string run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// A TCP port that was free on 127.0.0.1 a moment ago.
int free_port();

// A file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// The last `lines` lines of a text, for a failure report.
std::string last_lines(const std::string& text, std::size_t lines);

// Polls `ready` until it is true or `timeout` passes.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

}  // namespace parlowick::test
