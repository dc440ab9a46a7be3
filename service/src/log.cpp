// The console writer behind log_line and log_failure: one whole, flushed line at a time.

#include "log.h"

#include <cstdio>
#include <mutex>

namespace parlowick::service {

void write_console_line(bool failure, std::string_view line) {
  // Lines of several threads never interleave; each is flushed for whoever watches the console.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::FILE* stream = failure ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace parlowick::service
