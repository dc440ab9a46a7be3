#include "commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include <exception>

#include "audio/commands.h"
#include "coach_text/commands.h"
#include "log.h"
#include "shell/base64.h"
#include "shell/opener.h"
#include "shell/os_error.h"
#include "shell/runtime.h"
#include "upload.h"

namespace parlowick {
namespace {

constexpr Command COMMANDS[] = {
    {.name = "read_file_bytes", .sync = read_file_bytes},
    {.name = "open_log_dir", .sync = open_log_dir},
    {.name = "list_audio_devices", .sync = audio::list_audio_devices},
    {.name = "start_capture", .sync = audio::start_capture_command},
    {.name = "stop_capture", .sync = audio::stop_capture_command},
    {.name = "start_device_scan", .sync = audio::start_device_scan},
    {.name = "stop_device_scan", .sync = audio::stop_device_scan},
    {.name = "scan_audio_devices", .sync = audio::scan_audio_devices},
    {.name = "start_coaching", .async = coach_text::start_coaching},
    {.name = "stop_coaching", .async = coach_text::stop_coaching},
    {.name = "upload_session", .async = upload_session},
};

// Reads a whole file; on failure returns errno and leaves `out` partial.
int read_whole_file(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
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
    responder.error(e.what());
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

Json read_file_bytes(const shell::Args& args) {
  const auto path = args.required<std::string>("path");
  std::string bytes;
  if (int err = read_whole_file(path, bytes)) throw shell::CommandError("read " + path + ": " + os_error_text(err));
  return shell::base64_encode(bytes);
}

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
