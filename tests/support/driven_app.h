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

// The real application (the WebDriver test build) on a private display with a
// private home, driven through WebKitWebDriver. The desktop's opener is replaced
// by a recorder, so tests see what the app asked to open.
class DrivenApp {
 public:
  // `binary` is the WebDriver test build of the app.
  explicit DrivenApp(std::string binary, std::map<std::string, std::string> extra_env = {});
  ~DrivenApp();

  Session& session() { return *session_; }
  const std::filesystem::path& home() const { return home_.path; }
  const std::string& display() const { return xvfb_.display(); }

  // The app's own process (not WebKit's helpers); nothing when it has exited.
  std::optional<pid_t> app_pid() const;
  // Ends the session (and with it the app) and launches the app again, same home.
  void restart();
  // Stops the app and WebDriver, then the display; afterwards session() is gone.
  void stop();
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
  Xvfb xvfb_;
  std::map<std::string, std::string> env_;
  std::optional<WebDriver> driver_;
  std::optional<Session> session_;
};

}  // namespace parlowick::test
