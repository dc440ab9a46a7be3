// The application as tests drive it: identical to parlowick, except that
// - WebKitWebDriver may automate its window;
// - tests can reach the tray's handlers by signal where no tray host exists
//   (SIGHUP: "Show", SIGUSR2: "Quit"; SIGUSR1 belongs to the JavaScript engine's
//   garbage collector);
// - tests can point the UI's build-time service settings at services on free ports:
//   PARLOWICK_TEST_UI_SETTINGS holds a JSON object such as
//   {"API_BASE_URL": "http://127.0.0.1:41234"}, handed to the page before its scripts run.
#include <glib-unix.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "app.h"
#include "shell/json.h"
#include "shell/window.h"

int main() {
  parlowick::shell::allow_automation();
  if (const char* settings = std::getenv("PARLOWICK_TEST_UI_SETTINGS")) {
    const parlowick::Json parsed = parlowick::Json::parse(settings, nullptr, false);
    if (!parsed.is_object()) {
      std::cerr << "PARLOWICK_TEST_UI_SETTINGS is not a JSON object\n";
      return 2;
    }
    parlowick::shell::add_startup_script("window.__PARLOWICK_TEST_SETTINGS__ = Object.freeze(" + parsed.dump() + ");");
  }
  g_unix_signal_add(SIGHUP, [](gpointer) {
    parlowick::on_tray_menu("show");
    return gboolean(G_SOURCE_CONTINUE);
  }, nullptr);
  g_unix_signal_add(SIGUSR2, [](gpointer) {
    parlowick::on_tray_menu("quit");
    return gboolean(G_SOURCE_CONTINUE);
  }, nullptr);
  return parlowick::run();
}
