// The command table and its dispatch, and the shell's own small commands (file import, log folder).

#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "audio/commands.h"
#include "audio/unsent.h"
#include "bridge_catalogue.h"
#include "coach_text/commands.h"
#include "log.h"
#include "common/base64.h"
#include "shell/opener.h"
#include "common/os_error.h"
#include "shell/runtime.h"
#include "upload.h"

namespace parlowick {
namespace {

namespace command = catalogue::command;

constexpr Command COMMANDS[] = {
    {.name = command::read_file_bytes, .async = read_file_bytes},
    {.name = command::open_log_dir, .sync = open_log_dir},
    {.name = command::list_audio_devices, .sync = audio::list_audio_devices},
    {.name = command::start_capture, .sync = audio::start_capture_command},
    {.name = command::stop_capture, .sync = audio::stop_capture_command},
    {.name = command::start_device_scan, .sync = audio::start_device_scan},
    {.name = command::stop_device_scan, .sync = audio::stop_device_scan},
    {.name = command::scan_audio_devices, .sync = audio::scan_audio_devices},
    {.name = command::start_coaching, .async = coach_text::start_coaching},
    {.name = command::stop_coaching, .async = coach_text::stop_coaching},
    {.name = command::upload_session, .async = upload_session},
    {.name = command::list_unsent_recordings, .sync = audio::list_unsent_recordings_command},
    {.name = command::discard_recording, .sync = audio::discard_recording_command},
};

shell::RunningThreads& file_reads = *new shell::RunningThreads;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The import's own wording, so that a dropped file is refused as a chosen one is.
std::string too_large(std::uintmax_t size, std::uintmax_t max_bytes) {
  constexpr double MIB = 1024.0 * 1024.0;
  char text[96];
  if (max_bytes % (1024 * 1024) == 0) {
    std::snprintf(text, sizeof text, "File too large (%.1f MB, max %ju MB)", static_cast<double>(size) / MIB,
                  max_bytes / (1024 * 1024));
  } else {
    std::snprintf(text, sizeof text, "File too large (%.1f MB, max %.1f MB)", static_cast<double>(size) / MIB,
                  static_cast<double>(max_bytes) / MIB);
  }
  return text;
}

[[noreturn]] void refuse(const std::string& path, int err) {
  throw shell::CommandError("read " + path + ": " + os_error_text(err));
}

void check_importable(const std::string& path, const struct stat& st, std::uintmax_t max_bytes) {
  if (!S_ISREG(st.st_mode)) throw shell::CommandError("read " + path + ": not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) throw shell::CommandError(too_large(st.st_size, max_bytes));
}

// A regular file of at most max_bytes, checked before any byte is read. The open never
// waits: a FIFO or a device is refused instead of blocking the read's thread.
std::string read_import_file(const std::string& path, std::uintmax_t max_bytes) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) refuse(path, errno);
  check_importable(path, st, max_bytes);
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) refuse(path, errno);
  // The path may have been replaced since the stat.
  if (::fstat(file.fd, &st) != 0) refuse(path, errno);
  check_importable(path, st, max_bytes);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse(path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the same limit.
    if (out.size() > max_bytes) throw shell::CommandError(too_large(out.size(), max_bytes));
  }
  return out;
}

// Runs one handler and turns its outcome into the reply.
void run_and_reply(const Command& cmd, const shell::Args& args, const shell::Responder& responder) {
  try {
    if (cmd.sync) {
      responder.ok(cmd.sync(args));
    } else {
      cmd.async(args, responder);
    }
  } catch (const std::exception& e) {
    responder.error(e);
  } catch (...) {
    responder.error("unknown error");
  }
}

}  // namespace

std::span<const Command> command_table() { return COMMANDS; }

bool dispatch_command(std::span<const Command> table, std::string_view name, Json args, shell::Responder responder) {
  for (const Command& cmd : table) {
    if (cmd.name != name) continue;
    if (cmd.sync) {
      run_and_reply(cmd, shell::Args(std::string(name), std::move(args)), responder);
    } else {
      shell::spawn_task([&cmd, args = shell::Args(std::string(name), std::move(args)), responder] {
        run_and_reply(cmd, args, responder);
      });
    }
    return true;
  }
  return false;
}

void read_file_bytes(const shell::Args& args, const shell::Responder& responder) {
  namespace arg = catalogue::arg::read_file_bytes;
  auto path = args.required(arg::path);
  const auto max_bytes = args.required(arg::max_bytes);
  if (max_bytes < 0) {
    throw shell::CommandError("command " + std::string(catalogue::command::read_file_bytes) + ": " +
                              std::string(arg::max_bytes.name) + " must not be negative");
  }
  // A slow disk or a network mount holds up this thread only, never the window or the pool.
  shell::run_on_own_thread(file_reads, "file-read", [path = std::move(path), max_bytes, responder] {
    try {
      responder.ok(base64_encode(read_import_file(path, static_cast<std::uintmax_t>(max_bytes))));
    } catch (const std::exception& e) {
      responder.error(e.what());
    }
  });
}

bool file_reads_ended(std::chrono::milliseconds limit) { return file_reads.wait_ended(limit); }

Json open_log_dir(const shell::Args&) {
  const std::filesystem::path dir = log_dir();
  // Paths that are not valid UTF-8 are passed on with the bad bytes replaced.
  gchar* text = g_utf8_make_valid(dir.c_str(), -1);
  std::string path(text);
  g_free(text);
  shell::open_detached(path);
  return nullptr;
}

}  // namespace parlowick
