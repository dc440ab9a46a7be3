// The application as tests drive it: identical to parlowick, except that
// WebKitWebDriver may automate its window, and that tests can reach the tray's
// handlers by signal where no tray host exists (SIGHUP: "Show", SIGUSR2: "Quit";
// SIGUSR1 belongs to the JavaScript engine's garbage collector).
#include <glib-unix.h>

#include <csignal>

#include "app.h"
#include "shell/window.h"

int main() {
  parlowick::shell::allow_automation();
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
