// Start-up of the real executable on a private Xvfb display, against a minimal
// WebKitGTK window measured in the same run:
//   startup_bench PARLOWICK MINIMAL_WEBVIEW [runs]
// Reports, for each, the median time from process start to the first painted
// pixel of the panel, the memory (PSS) of the process and of it with WebKit's helper
// processes once painted, and the executable's size. Figures only: nothing here passes or fails.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "support/process.h"
#include "support/xvfb.h"

using namespace parlowick::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace parlowick::bench;

namespace {

struct Sample {
  double paint_ms;
  long core_kib, whole_kib;
};

// True once the window's area shows the dark panel (an opaque window's default background,
// drawn before the page, does not count).
bool painted(Display* display) {
  // Points inside the panel, away from its rounded corners.
  const int points[][2] = {{220, 390}, {60, 200}, {380, 650}};
  Window root = DefaultRootWindow(display);
  for (auto [x, y] : points) {
    XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) continue;
    unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    const unsigned long r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
    if ((r | g | b) != 0 && r < 0x30 && g < 0x30 && b < 0x30) return true;
  }
  return false;
}

Sample measure(const std::string& program, const std::string& display_name) {
  TempDir home("parlowick-bench");
  std::filesystem::create_directories(home.path / "run");
  std::filesystem::permissions(home.path / "run", std::filesystem::perms::owner_all);
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) throw std::runtime_error("cannot open " + display_name);

  const auto start = Clock::now();
  Child child({program},
              {{"DISPLAY", display_name},
               {"HOME", home.path.string()},
               {"XDG_RUNTIME_DIR", (home.path / "run").string()},
               {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
               {"NO_AT_BRIDGE", "1"}},
              home.path / "out.log");
  bool shown = wait_until([&] { return painted(display); }, 30s);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::this_thread::sleep_for(500ms);  // let start-up settle before reading memory
  Sample s{shown ? ms : -1, pss_kib(child.pid()), ProcessGroup{child.pid(), {}}.pss_kib()};
  child.stop();
  // Wait until the screen is empty again before the next run.
  wait_until([&] { return !painted(display); }, 5s);
  XCloseDisplay(display);
  return s;
}

}  // namespace

int bench_main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: startup_bench PARLOWICK MINIMAL_WEBVIEW [runs]\n");
    return 2;
  }
  const std::string app = argv[1], baseline = argv[2];
  const int runs = argc > 3 ? std::stoi(argv[3]) : 7;
  Xvfb xvfb("1280x800x24");

  std::vector<double> app_ms, base_ms, app_core, base_core, app_whole, base_whole;
  // Alternate the two, so that a noisy moment of the machine hits both alike.
  for (int i = 0; i < runs; ++i) {
    Sample a = measure(app, xvfb.display());
    Sample b = measure(baseline, xvfb.display());
    app_ms.push_back(a.paint_ms);
    base_ms.push_back(b.paint_ms);
    app_core.push_back(static_cast<double>(a.core_kib));
    base_core.push_back(static_cast<double>(b.core_kib));
    app_whole.push_back(static_cast<double>(a.whole_kib));
    base_whole.push_back(static_cast<double>(b.whole_kib));
  }
  const double a = median(app_ms), b = median(base_ms);
  std::printf("%-34s %12s %12s %8s\n", "figure (median)", "parlowick", "baseline", "ratio");
  std::printf("%-34s %12.0f %12.0f %8.2f\n", "start to first paint (ms)", a, b, a / b);
  const double core = median(app_core), base_core_kib = median(base_core);
  const double whole = median(app_whole), base_whole_kib = median(base_whole);
  std::printf("%-34s %12.0f %12.0f %8.2f\n", "core PSS after start (KiB)", core, base_core_kib, core / base_core_kib);
  std::printf("%-34s %12.0f %12.0f %8.2f\n", "whole app PSS after start (KiB)", whole, base_whole_kib,
              whole / base_whole_kib);
  std::printf("%-34s %12ju %12ju %8.2f\n", "executable size (bytes)",
              static_cast<std::uintmax_t>(std::filesystem::file_size(app)),
              static_cast<std::uintmax_t>(std::filesystem::file_size(baseline)),
              double(std::filesystem::file_size(app)) / double(std::filesystem::file_size(baseline)));
  std::printf("(%d runs each, alternating; \"whole\" adds WebKit's helper processes)\n", runs);
  report_row("start to first paint of the sign-in view: app / minimal window (median)",
             format("%.0f / %.0f ms = %.2f×", a, b, a / b), "report; no avoidable work");
  const double added_mb = (core - base_core_kib) / 1024;
  report_row("core PSS after start (release build): app / minimal window",
             format("%.1f / %.1f MB = %+.1f MB", core / 1024, base_core_kib / 1024, added_mb), "≤ +20 MB",
             added_mb <= 20 ? "met" : "missed");
  report_row("whole app PSS after start (release build): app / minimal window",
             format("%.1f / %.1f MB", whole / 1024, base_whole_kib / 1024));
  return 0;
}

int main(int argc, char** argv) { return parlowick::bench::run_reporting(bench_main, argc, argv); }
