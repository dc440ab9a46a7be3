#pragma once

// The service's console: every line it prints goes through here, whole, from any thread.

#include <sstream>
#include <string>
#include <string_view>

namespace parlowick::service {

void write_console_line(bool failure, std::string_view line);

// Whether standard output is a terminal, where a status line can update in place.
bool console_is_terminal();

// On a terminal, a line that each call rewrites in place (a progress bar); whole lines printed
// meanwhile appear above it. `last` leaves it on the screen as a whole line. Prints nothing
// elsewhere: off a terminal the caller prints whole lines instead.
void write_console_status(std::string_view line, bool last);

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
