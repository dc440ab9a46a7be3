// The console writer behind log_line and log_failure: one whole, flushed line at a time, and the
// status line that updates in place on a terminal.

#include "log.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace parlowick::service {
namespace {

// Lines of several threads never interleave; each is flushed for whoever watches the console.
std::mutex console_mutex;
std::string status_line;  // shown at the bottom of the terminal; empty for none

// Clears the terminal's line: the cursor back to its start, the rest erased.
constexpr std::string_view CLEAR_LINE = "\r\x1b[K";

void show_status() {
  std::fwrite(CLEAR_LINE.data(), 1, CLEAR_LINE.size(), stdout);
  std::fwrite(status_line.data(), 1, status_line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void write_console_line(bool failure, std::string_view line) {
  std::lock_guard lock(console_mutex);
  if (!status_line.empty()) {
    std::fwrite(CLEAR_LINE.data(), 1, CLEAR_LINE.size(), stdout);
    std::fflush(stdout);
  }
  std::FILE* stream = failure ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
  if (!status_line.empty()) show_status();
}

bool console_is_terminal() {
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  return terminal;
}

void write_console_status(std::string_view line, bool last) {
  if (!console_is_terminal()) return;
  std::lock_guard lock(console_mutex);
  status_line = line;
  show_status();
  if (last) {
    std::fputc('\n', stdout);
    std::fflush(stdout);
    status_line.clear();
  }
}

}  // namespace parlowick::service
