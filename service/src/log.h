#pragma once

// The service's console: every line it prints goes through here, whole, from any thread.

#include <sstream>
#include <string>
#include <string_view>

namespace parlowick::service {

void write_console_line(bool failure, std::string_view line);

// What happens, on standard output ("[ws] session … ended after 12 s").
template <class... Parts>
void log_line(const Parts&... parts) {
  std::ostringstream line;
  (line << ... << parts);
  write_console_line(false, line.str());
}

// What failed, on standard error.
template <class... Parts>
void log_failure(const Parts&... parts) {
  std::ostringstream line;
  (line << ... << parts);
  write_console_line(true, line.str());
}

}  // namespace parlowick::service
