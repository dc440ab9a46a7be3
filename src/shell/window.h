#pragma once

// The app's GTK windows with their web views: creation, lookup, minimize, focus, and the exit status.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <vector>

namespace parlowick::shell {

struct WindowSpec {
  const char* label;
  const char* title;
  const char* url;
  int width, height;  // inner size, logical pixels
  int x, y;           // logical pixels from the screen's top-left corner
  bool resizable;
  bool decorations;
  bool always_on_top;
  bool skip_taskbar;
  bool transparent;
};

// A window of the application with its web view. Lives until the window is destroyed.
struct AppWindow {
  std::string label;
  GtkWindow* window;
  WebKitWebView* view;
  bool skip_taskbar;
};

// Test build only: lets WebKitWebDriver drive the windows created afterwards.
void allow_automation();

// Test build only: runs `source` at document start, before the page's own scripts,
// in the windows created afterwards.
void add_startup_script(std::string source);

// Creates, shows and registers a window; throws std::runtime_error on failure.
AppWindow& create_window(const WindowSpec& spec);

// Main thread only.
AppWindow* find_window(std::string_view label);
std::vector<AppWindow*> all_windows();

// Whether the windowing system honours the window's keep-above, skip-taskbar and
// position requests: X11 does (Xwayland included); a Wayland compositor ignores them.
bool window_rules_hold(const AppWindow& window);

// Minimizes the window. One without a taskbar entry gets one while minimized: GNOME
// refuses to minimize a window that has none, and the user must find it again.
void minimize(AppWindow& window);

// Makes the window visible, then gives it the input focus.
void show_and_focus(AppWindow& window);

// Ends the event loop; run() then returns this status.
void request_exit(int status);
int exit_status();

}  // namespace parlowick::shell
