// The application as tests drive it: identical to parlowick, except that
// - WebKitWebDriver may automate its window;
// - tests can reach the tray's handlers by signal where no tray host exists
//   (SIGHUP: "Show", SIGUSR2: "Quit"; SIGUSR1 belongs to the JavaScript engine's
//   garbage collector);
// - tests can point the UI's build-time service settings at services on free ports:
//   PARLOWICK_TEST_UI_SETTINGS holds a JSON object such as
//   {"API_BASE_URL": "http://127.0.0.1:41234"}, handed to the page before its scripts run;
// - PARLOWICK_TEST_FOREIGN_ORIGIN names one more origin whose pages the window may show
//   (never call the core from), so tests can load a page of another origin;
// - PARLOWICK_TEST_EVENT_LOG names a file that receives every event emitted, one
//   "name payload" line each, for the secrets sweep;
// - PARLOWICK_TEST_EXIT_STATUS names a file that receives run()'s status when it returns,
//   or "crashed" when the process dies of a crash signal, even after that (an unjoined thread
//   aborts the exit), so that tests can tell a clean exit of a process WebKitWebDriver started.
#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>

#include "app.h"
#include "shell/bridge.h"
#include "shell/events.h"
#include "common/json.h"
#include "shell/window.h"

namespace {

const char* exit_status_file = nullptr;

void note_crash(int signal) {
  int fd = ::open(exit_status_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    constexpr char text[] = "crashed\n";
    [[maybe_unused]] auto written = ::write(fd, text, sizeof text - 1);
    ::close(fd);
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

int main() {
  exit_status_file = std::getenv("PARLOWICK_TEST_EXIT_STATUS");
  if (exit_status_file)
    for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(signal, note_crash);
  parlowick::shell::allow_automation();
  if (const char* settings = std::getenv("PARLOWICK_TEST_UI_SETTINGS")) {
    const parlowick::Json parsed = parlowick::Json::parse(settings, nullptr, false);
    if (!parsed.is_object()) {
      std::cerr << "PARLOWICK_TEST_UI_SETTINGS is not a JSON object\n";
      return 2;
    }
    parlowick::shell::add_startup_script("window.__PARLOWICK_TEST_SETTINGS__ = Object.freeze(" + parsed.dump() + ");");
  }
  if (const char* origin = std::getenv("PARLOWICK_TEST_FOREIGN_ORIGIN")) parlowick::shell::allow_test_origin(origin);
  if (const char* path = std::getenv("PARLOWICK_TEST_EVENT_LOG")) {
    // Never destroyed: worker threads may still emit while the process exits.
    static auto* mutex = new std::mutex;
    static auto* out = new std::ofstream(path, std::ios::app);
    parlowick::shell::set_event_tap([](const std::string& name, const std::string& payload) {
      std::lock_guard lock(*mutex);
      *out << name << ' ' << payload << std::endl;
    });
  }
  g_unix_signal_add(SIGHUP, [](gpointer) {
    parlowick::on_tray_menu("show");
    return gboolean(G_SOURCE_CONTINUE);
  }, nullptr);
  g_unix_signal_add(SIGUSR2, [](gpointer) {
    parlowick::on_tray_menu("quit");
    return gboolean(G_SOURCE_CONTINUE);
  }, nullptr);
  const int status = parlowick::run();
  if (exit_status_file) std::ofstream(exit_status_file) << status << '\n';
  return status;
}
