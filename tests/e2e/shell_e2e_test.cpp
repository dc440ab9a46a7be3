// The real application, driven through WebKitWebDriver on a private display.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/driven_app.h"
#include "support/session_bus.h"

using namespace parlowick::test;
using parlowick::Json;
using namespace std::chrono_literals;

TEST(Shell, OverlayWindowAndFirstView) {
  DrivenApp app(PARLOWICK_WEBDRIVER_BINARY);
  // Created 400 × 620; the UI then sizes it for its sign-in view.
  EXPECT_TRUE(wait_until([&] { return app.session().window_rect().height == 400; }, 10s));
  Rect r = app.session().window_rect();
  EXPECT_EQ(r.x, 20);
  EXPECT_EQ(r.y, 80);
  EXPECT_EQ(r.width, 400);
  EXPECT_EQ(app.session().url(), "parlowick://app/index.html");
  // The version label comes from the core through the bridge.
  app.session().find_text("v1.1.0");
  EXPECT_EQ(app.session().execute("return getComputedStyle(document.body).backgroundColor"), "rgba(0, 0, 0, 0)");
  app.session().screenshot("first-view");
}

TEST(Shell, CommandsThroughTheBridge) {
  DrivenApp app(PARLOWICK_WEBDRIVER_BINARY);
  Session& s = app.session();
  const auto file = app.home() / "abc.txt";
  std::ofstream(file) << "abc";
  EXPECT_EQ(s.call_core("read_file_bytes", {{"path", file.string()}, {"maxBytes", 1024}}), Json({{"ok", "YWJj"}}));
  EXPECT_EQ(s.call_core("read_file_bytes", Json::object()),
            Json({{"error", "command read_file_bytes missing required key path"}}));
  EXPECT_EQ(s.call_core("Read_File_Bytes", {{"path", file.string()}}),
            Json({{"error", "unknown command Read_File_Bytes"}}));

  // The log folder is created (with retention) on first use, then handed to the desktop's opener.
  EXPECT_EQ(s.call_core("open_log_dir"), Json({{"ok", nullptr}}));
  const auto logs = app.home() / "data" / "com.hollet.parlowick" / "logs";
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  EXPECT_TRUE(wait_until([&] { return !app.opened().empty(); }, 5s));
  EXPECT_EQ(app.opened(), std::vector<std::string>{logs.string()});
}

TEST(Shell, BuiltInOperationsFollowThePermissionSet) {
  DrivenApp app(PARLOWICK_WEBDRIVER_BINARY);
  Session& s = app.session();
  EXPECT_EQ(s.call_operation("app.version"), Json({{"ok", "1.1.0"}}));
  EXPECT_EQ(s.call_operation("app.name"), Json({{"ok", "Parlowick"}}));
  EXPECT_EQ(s.call_operation("window.close"), Json({{"error", "window.close not allowed on window overlay"}}));
  EXPECT_EQ(s.call_operation("window.set_always_on_bottom"),
            Json({{"error", "window.set_always_on_bottom not allowed on window overlay"}}));
  EXPECT_EQ(s.call_operation("opener.open_url", {{"url", "file:///etc/passwd"}}),
            Json({{"error", "not allowed to open file:///etc/passwd"}}));
  EXPECT_EQ(s.call_operation("opener.open_url", {{"url", "ftp://example.com/x"}}),
            Json({{"error", "not allowed to open ftp://example.com/x"}}));
  EXPECT_EQ(s.call_operation("opener.open_url", {{"url", "https://example.com/privacy"}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(s.call_operation("opener.open_url", {{"url", "mailto:help@example.com"}}), Json({{"ok", nullptr}}));
  EXPECT_TRUE(wait_until([&] { return app.opened().size() == 2; }, 5s));
  EXPECT_EQ(app.opened(), (std::vector<std::string>{"https://example.com/privacy", "mailto:help@example.com"}));

  // After the UI's own resize for its sign-in view.
  ASSERT_TRUE(s.window_becomes(400, 400));
  EXPECT_EQ(s.call_operation("window.set_size", {{"width", 880}, {"height", 620}}), Json({{"ok", nullptr}}));
  EXPECT_TRUE(s.window_becomes(880, 620));
  Json size = s.call_operation("window.inner_size");
  EXPECT_EQ(size["ok"]["width"], 880);
  EXPECT_EQ(size["ok"]["height"], 620);
  // The window stays where it was.
  EXPECT_EQ(s.window_rect().x, 20);
}

TEST(Shell, HiddenWindowComesBackThroughTheTrayShowItem) {
  DrivenApp app(PARLOWICK_WEBDRIVER_BINARY);
  Session& s = app.session();
  ASSERT_EQ(s.call_operation("window.hide"), Json({{"ok", nullptr}}));
  // WebDriver cannot script a hidden view, so the window is checked on the display.
  EXPECT_TRUE(wait_until([&] { return app.map_state() == "IsUnMapped"; }, 5s));
  auto pid = app.app_pid();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGHUP);  // the tray's "Show"
  EXPECT_TRUE(wait_until([&] { return app.map_state() == "IsViewable"; }, 5s));
  EXPECT_EQ(s.call_operation("window.is_visible"), Json({{"ok", true}}));
  EXPECT_EQ(s.window_rect().x, 20);
}

TEST(Shell, CloseButtonFollowsTheTrayHostAndASecondLaunchBringsTheWindowBack) {
  SessionBus bus;
  DrivenApp app(PARLOWICK_WEBDRIVER_BINARY, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  Session& s = app.session();
  // No tray host: a hidden window could not be reached again, so "×" minimizes.
  s.find_css("[title='Minimize']");
  EXPECT_EQ(s.call_operation("app.tray_available"), Json({{"ok", false}}));

  bus.own("org.kde.StatusNotifierWatcher");
  // Clicked from a script: a WebDriver click waits for the view to paint again, which a hidden one never does.
  s.find_css("[title='Hide to tray']");
  s.execute("document.querySelector(\"[title='Hide to tray']\").click()");
  EXPECT_TRUE(wait_until([&] { return app.map_state() == "IsUnMapped"; }, 5s));

  // A second launch hands over to the running app, which shows its window, and ends.
  auto env = app.env();
  Child second({PARLOWICK_WEBDRIVER_BINARY}, env, artifacts_dir() / "second-launch.log");
  const int status = second.wait(30s);
  ASSERT_NE(status, -1) << "the second launch is still running";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(wait_until([&] { return app.map_state() == "IsViewable"; }, 10s));
  EXPECT_TRUE(app.app_pid().has_value());

  bus.release("org.kde.StatusNotifierWatcher");
  s.find_css("[title='Minimize']");
}

// A tray host is there but the icon could not be made (the indicator library is missing or
// fails): no tray is reported, and "×" minimizes rather than hiding the only window.
TEST(Shell, ATrayHostWithoutTheIconIsNoTray) {
  SessionBus bus;
  bus.own("org.kde.StatusNotifierWatcher");
  DrivenApp app(PARLOWICK_WEBDRIVER_BINARY,
                {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"LD_LIBRARY_PATH", UNUSABLE_INDICATOR_DIR}});
  Session& s = app.session();
  s.find_css("[title='Minimize']");
  EXPECT_EQ(s.call_operation("app.tray_available"), Json({{"ok", false}}));
}

TEST(Shell, PageCannotNavigateAwayFromTheApp) {
  DrivenApp app(PARLOWICK_WEBDRIVER_BINARY);
  Session& s = app.session();
  for (const char* target : {"http://127.0.0.1:9/", "file:///etc/hostname", "data:text/html,<p>x</p>"}) {
    s.execute("window.location.href = arguments[0];", Json::array({target}));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.url(), "parlowick://app/index.html") << target;
  }
  // A script-opened window is refused too, and nothing was handed to the opener.
  EXPECT_EQ(s.execute("return window.open('https://example.com/') === null"), true);
  // An http link the user clicks opens in the system browser instead.
  s.execute(
      "const a = document.createElement('a'); a.href = 'https://example.com/terms'; a.textContent = 'Terms link';"
      "document.body.appendChild(a);");
  s.click(s.find_text("Terms link"));
  EXPECT_TRUE(wait_until([&] { return !app.opened().empty(); }, 5s));
  EXPECT_EQ(app.opened(), std::vector<std::string>{"https://example.com/terms"});
  EXPECT_EQ(s.url(), "parlowick://app/index.html");
  EXPECT_EQ(s.call_core("read_file_bytes", {{"path", "/nonexistent"}, {"maxBytes", 1024}}).contains("error"), true);
}

TEST(Shell, LocalStorageSurvivesARestart) {
  DrivenApp app(PARLOWICK_WEBDRIVER_BINARY);
  app.session().execute("localStorage.setItem('parlowick-devices', '{\"language\":\"de\"}')");
  app.restart();
  EXPECT_EQ(app.session().execute("return localStorage.getItem('parlowick-devices')"), "{\"language\":\"de\"}");
}
