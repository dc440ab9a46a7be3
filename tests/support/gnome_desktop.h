// A private GNOME Shell desktop for tests: the real compositor on its own buses, and its view of windows.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/session_bus.h"
#include "support/webdriver.h"

namespace parlowick::test {

struct GnomeDesktopOptions {
  // With Xwayland (the default desktop), or Wayland only (`--no-x11`).
  bool x11 = true;
  std::string monitor = "1280x800";
};

// One window as the compositor sees it.
struct CompositorWindow {
  enum class Client { Wayland, X11 };
  std::string title;
  pid_t pid = 0;
  bool above = false;
  bool skip_taskbar = false;
  Rect frame{};
  Client client = Client::Wayland;
  bool minimized = false;
  bool focused = false;
};

// GNOME Shell, headless, on Wayland with one virtual monitor, as a login would start it but
// privately: its own home, runtime directory, session bus and "system" bus (the shell stops
// without one; nothing else is on it), and, with X11, its own Xwayland display. The shell is
// in a test-only unsafe mode (a small extension turns it on) so that org.gnome.Shell.Eval and
// the screenshot interface answer. Everything is stopped by its pid when the object goes.
class GnomeDesktop {
 public:
  explicit GnomeDesktop(GnomeDesktopOptions options = {});
  ~GnomeDesktop();
  GnomeDesktop(const GnomeDesktop&) = delete;
  GnomeDesktop& operator=(const GnomeDesktop&) = delete;

  // What an application needs to run on this desktop: WAYLAND_DISPLAY, DISPLAY and XAUTHORITY
  // (unset without X11), the two bus addresses, XDG_RUNTIME_DIR, XDG_SESSION_TYPE,
  // XDG_CURRENT_DESKTOP and the desktop user's HOME; GDK_BACKEND unset, so GTK chooses.
  const std::map<std::string, std::string>& env() const { return env_; }
  // The public X display (":N"); empty without X11.
  const std::string& x_display() const { return x_display_; }

  // Evaluates JavaScript in the shell; returns the value as JSON text. Throws on a script error.
  std::string eval(const std::string& js);
  // Every window the compositor manages, its own helper windows included.
  std::vector<CompositorWindow> windows();
  // The window with this title belonging to process `pid` (any process when 0), if there is one.
  std::optional<CompositorWindow> window(const std::string& title, pid_t pid = 0);
  // A PNG of what the screen shows, composited, or of one area of it.
  void screenshot(const std::filesystem::path& path);
  void screenshot(const std::filesystem::path& path, const Rect& area);

 private:
  void stop();

  GnomeDesktopOptions options_;
  TempDir dir_{"parlowick-gnome"};
  // Two private buses: the shell's session bus, and one at DBUS_SYSTEM_BUS_ADDRESS where the
  // shell looks for its login manager and stops when there is no bus at all.
  SessionBus system_bus_;
  SessionBus session_bus_;
  std::optional<Child> shell_;
  std::string x_display_;
  std::vector<int> x_numbers_;
  std::map<std::string, std::string> env_;
};

}  // namespace parlowick::test
