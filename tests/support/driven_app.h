#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/captures.h"
#include "support/process.h"
#include "support/webdriver.h"
#include "support/xvfb.h"

namespace parlowick::test {

// The environment of a desktop to run the app on instead of a private Xvfb, such as
// GnomeDesktop::env(). The app keeps its private home.
struct OnDesktop {
  std::map<std::string, std::string> env;
};

// The real application (the WebDriver test build) on a private display with a
// private home, driven through WebKitWebDriver. The desktop's opener is replaced
// by a recorder, so tests see what the app asked to open.
class DrivenApp {
 public:
  // `binary` is the WebDriver test build of the app.
  explicit DrivenApp(std::string binary, std::map<std::string, std::string> extra_env = {});
  DrivenApp(std::string binary, OnDesktop desktop, std::map<std::string, std::string> extra_env = {});
  ~DrivenApp();

  Session& session() { return *session_; }
  const std::filesystem::path& home() const { return home_.path; }
  const std::string& display() const { return display_; }
  // The environment the app runs with (display, private home, bus...), for a second launch.
  const std::map<std::string, std::string>& env() const { return env_; }

  // The app's own process (not WebKit's helpers); nothing when it has exited.
  std::optional<pid_t> app_pid() const;
  // Every process still running that was started with this app's private home, but
  // WebKitWebDriver itself: the app, WebKit's helpers, the children it started. As "pid comm".
  std::vector<std::string> processes() const;
  // Ends the session (and with it the app) and launches the app again, same home.
  void restart();
  // Stops the app and WebDriver, then the display; afterwards session() is gone.
  void stop();
  // What the app (and WebDriver) wrote to standard error so far, the log's lines included.
  std::string standard_error() const;
  // What the app handed to the desktop's opener, in order.
  std::vector<std::string> opened() const;
  // The X11 map state of the app's window ("IsViewable", "IsUnMapped"); empty when there is none.
  // WebDriver cannot script a hidden view, so visibility is checked on the display.
  std::string map_state() const;

 private:
  std::string binary_;
  TempDir home_{"parlowick-app"};
  // Standard error, day log files and events, kept after the test for the secrets sweep.
  std::filesystem::path capture_ = new_capture_dir("app");
  std::optional<Xvfb> xvfb_;
  std::string display_;
  std::map<std::string, std::string> env_;
  std::optional<WebDriver> driver_;
  std::optional<Session> session_;

  void start(const std::map<std::string, std::string>& desktop_env, const std::map<std::string, std::string>& extra_env);
};

}  // namespace parlowick::test
