// The diagnostic log's writers, its per-user directory and the clean-up of old day files.

#include "log.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

#include "bridge_catalogue.h"
#include "shell/app_info.h"
#include "shell/events.h"

namespace parlowick {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// Sends each message to standard error, the page and a day file, in that order, with all
// renderings made from one instant. The first call that needs the directory resolves and creates
// it and removes old day files; later calls reuse the stored path. Failures on the way are
// dropped, since logging must not disturb its caller.
constexpr auto RETENTION = std::chrono::seconds(604'800);
struct LogDirSlot {
  std::once_flag once;
  fs::path path;
};
// Never destroyed: a thread that a quit stopped waiting for (an upload still sending) may
// log while the process exits.
LogDirSlot& LOG_DIR = *new LogDirSlot;

// Flooring keeps the fraction positive even before the epoch: -0.25 s becomes second -1 plus 750
// ms. localtime_r fills our own tm, where localtime would share one between threads.
std::string local_format(Clock::time_point t, const char* pattern, bool millis) {
  // Seconds from the floor, so that they and the milliseconds describe one instant.
  auto since = t.time_since_epoch();
  auto floor_secs = std::chrono::floor<std::chrono::seconds>(since);
  std::time_t secs = static_cast<std::time_t>(floor_secs.count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  std::string out(buf, n);
  if (millis) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - floor_secs).count();
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
    out += frac;
  }
  return out;
}

// write may take only part of the data, so the rest is offered again. Any error but an
// interruption gives up silently.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

fs::path resolve_log_dir() {
  const char* data_home = g_get_user_data_dir();
  if (data_home && *data_home) return fs::path(data_home) / APP_IDENTIFIER / "logs";
  return fs::path(g_get_tmp_dir()) / "Parlowick";
}

}  // namespace

std::string day_file_name(Clock::time_point t) { return "parlowick-" + local_format(t, "%Y-%m-%d", false) + ".log"; }

std::string file_line(Clock::time_point t, std::string_view m) {
  return "[" + local_format(t, "%Y-%m-%d %H:%M:%S", true) + "] " + std::string(m) + "\n";
}

std::string short_line(Clock::time_point t, std::string_view m) {
  return "[" + local_format(t, "%H:%M:%S", true) + "] " + std::string(m);
}

void cleanup_old_logs(const fs::path& dir, Clock::time_point now) {
  std::error_code ec;
  fs::remove(dir / "parlowick.log", ec);

  // A file modified exactly RETENTION ago is kept, as the test below is strictly "older than".
  const auto cutoff = now - RETENTION;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Other files in the directory are left alone, whatever their age.
    if (!name.starts_with("parlowick-") || !name.ends_with(".log")) continue;
    struct stat st{};
    // lstat judges a symbolic link by its own time, matching unlink, which removes the link and
    // not its target.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    auto modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified < cutoff) ::unlink(it->path().c_str());
  }
}

fs::path log_dir() {
  // Concurrent first callers wait here until the one initialisation, clean-up included, is done.
  std::call_once(LOG_DIR.once, [] {
    fs::path dir = resolve_log_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Nothing called from here may use emit_log or log_dir: entering call_once again on the same
    // flag from inside it would deadlock.
    cleanup_old_logs(dir);
    // Set even when the directory could not be created; opening the day file then fails and
    // emit_log returns.
    LOG_DIR.path = dir;
  });
  return LOG_DIR.path;
}

void emit_log(std::string_view message) {
  try {
    // Read once, so that a message logged at midnight cannot get a time from one day and a file
    // name from the next.
    const auto now = Clock::now();
    const std::string line = short_line(now, message);
    write_all(STDERR_FILENO, line + "\n");
    shell::emit_event(catalogue::event::debug_log, line);

    const fs::path file = log_dir() / day_file_name(now);
    // Opened anew for each message, so the file changes with the date. O_APPEND puts each write at
    // the current end, so that threads logging together do not overwrite one another.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    write_all(fd, file_line(now, message));
    ::close(fd);
  } catch (...) {
  }
}

void log_to_stderr(std::string_view message) {
  try {
    // Text and line break go out as one buffer, which makes it less likely that another thread's
    // output lands between them.
    write_all(STDERR_FILENO, std::string(message) + "\n");
  } catch (...) {
  }
}

}  // namespace parlowick
