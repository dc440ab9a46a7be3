#pragma once

// The diagnostic log (standard error, the page and a file per day) and its per-user directory.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace parlowick {

// Writes one message to standard error, to the page as "debug-log" and to the day
// file in the log directory. Never fails; every error inside is swallowed.
void emit_log(std::string_view message);

// Writes one line to standard error only: the capture's and the playback's own lines,
// which stay out of the diagnostic log and the page. Never fails.
void log_to_stderr(std::string_view message);

// The per-user log directory, resolved, created and cleaned on first use only.
std::filesystem::path log_dir();

// Deletes the legacy "parlowick.log" and day files last modified more than seven
// days before `now`.
void cleanup_old_logs(const std::filesystem::path& dir,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The three renderings of one logged instant, in local time.
std::string day_file_name(std::chrono::system_clock::time_point t);                  // parlowick-2026-03-09.log
std::string file_line(std::chrono::system_clock::time_point t, std::string_view m);  // [2026-03-09 14:03:27.512] m\n
std::string short_line(std::chrono::system_clock::time_point t, std::string_view m); // [14:03:27.512] m

}  // namespace parlowick
