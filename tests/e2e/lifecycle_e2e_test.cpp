// How the application ends: the tray's "Quit", the window manager's close, no display.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "support/process.h"
#include "support/xvfb.h"

// Last: Xlib's macros (None, Status...) would clash with the headers above.
#include <X11/Xlib.h>

using namespace parlowick::test;
using namespace std::chrono_literals;

namespace {

// The top-level window titled "Parlowick", or 0.
Window find_overlay(Display* display) {
  Window root = DefaultRootWindow(display), parent, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      if (std::string(name) == "Parlowick") found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

struct LaunchedApp {
  TempDir home{"parlowick-life"};
  Xvfb xvfb;
  Display* display = nullptr;
  std::optional<Child> app;
  Window overlay = 0;

  LaunchedApp() {
    std::filesystem::create_directories(home.path / "run");
    std::filesystem::permissions(home.path / "run", std::filesystem::perms::owner_all);
    app.emplace(std::vector<std::string>{PARLOWICK_WEBDRIVER_BINARY},
                std::map<std::string, std::string>{{"DISPLAY", xvfb.display()},
                                                   {"HOME", home.path.string()},
                                                   {"XDG_RUNTIME_DIR", (home.path / "run").string()},
                                                   {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                                   {"NO_AT_BRIDGE", "1"}},
                home.path / "app.log");
    display = XOpenDisplay(xvfb.display().c_str());
    if (!display) throw std::runtime_error("cannot open " + xvfb.display());
    // Windows come and go while the app starts; a lookup racing one is not fatal.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    wait_until([&] { return (overlay = find_overlay(display)) != 0; }, 20s);
  }
  ~LaunchedApp() {
    if (display) XCloseDisplay(display);
  }
};

}  // namespace

TEST(Lifecycle, TrayQuitExitsWithStatusZero) {
  LaunchedApp launched;
  ASSERT_NE(launched.overlay, 0u);
  ::kill(launched.app->pid(), SIGUSR2);  // the test build's way to the tray's "Quit"
  int status = launched.app->wait(10s);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Lifecycle, WindowManagerCloseEndsTheProcess) {
  LaunchedApp launched;
  ASSERT_NE(launched.overlay, 0u);
  // What a window manager sends when the user closes a window.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = launched.overlay;
  event.xclient.message_type = XInternAtom(launched.display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(launched.display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(launched.display, launched.overlay, False, NoEventMask, &event);
  XFlush(launched.display);
  int status = launched.app->wait(10s);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Lifecycle, NoDisplayFailsWithAMessage) {
  TempDir home{"parlowick-life"};
  Child app({PARLOWICK_WEBDRIVER_BINARY}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"HOME", home.path.string()}},
            home.path / "app.log");
  int status = app.wait(10s);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  std::ifstream log(home.path / "app.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Parlowick could not start: cannot open the display"), std::string::npos) << text;
}
