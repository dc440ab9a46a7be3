// Start-up of the real executable on a private Xvfb display, against a minimal
// WebKitGTK window measured in the same run:
//   startup_bench PARLOWICK MINIMAL_WEBVIEW [runs]
// Reports, for each, the median time from process start to the first painted
// pixel of the panel, the resident memory of the process once painted, and the
// executable's size. Figures only: nothing here passes or fails.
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

#include "support/process.h"
#include "support/xvfb.h"

using namespace parlowick::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Sample {
  double paint_ms;
  long rss_kib;
};

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// True once the window's area shows something other than the empty screen.
bool painted(Display* display) {
  // Points inside the panel, away from its rounded corners.
  const int points[][2] = {{220, 390}, {60, 200}, {380, 650}};
  Window root = DefaultRootWindow(display);
  for (auto [x, y] : points) {
    XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) continue;
    unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    if ((pixel & 0xffffff) != 0) return true;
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
  Sample s{shown ? ms : -1, rss_kib(child.pid())};
  child.stop();
  // Wait until the screen is empty again before the next run.
  wait_until([&] { return !painted(display); }, 5s);
  XCloseDisplay(display);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: startup_bench PARLOWICK MINIMAL_WEBVIEW [runs]\n");
    return 2;
  }
  const std::string app = argv[1], baseline = argv[2];
  const int runs = argc > 3 ? std::stoi(argv[3]) : 7;
  Xvfb xvfb("1280x800x24");

  std::vector<double> app_ms, base_ms, app_rss, base_rss;
  // Alternate the two, so that a noisy moment of the machine hits both alike.
  for (int i = 0; i < runs; ++i) {
    Sample a = measure(app, xvfb.display());
    Sample b = measure(baseline, xvfb.display());
    app_ms.push_back(a.paint_ms);
    base_ms.push_back(b.paint_ms);
    app_rss.push_back(static_cast<double>(a.rss_kib));
    base_rss.push_back(static_cast<double>(b.rss_kib));
  }
  const double a = median(app_ms), b = median(base_ms);
  std::printf("%-34s %12s %12s %8s\n", "figure (median)", "parlowick", "baseline", "ratio");
  std::printf("%-34s %12.0f %12.0f %8.2f\n", "start to first paint (ms)", a, b, a / b);
  std::printf("%-34s %12.0f %12.0f %8.2f\n", "resident memory after start (KiB)", median(app_rss), median(base_rss),
              median(app_rss) / median(base_rss));
  std::printf("%-34s %12ju %12ju %8.2f\n", "executable size (bytes)",
              static_cast<std::uintmax_t>(std::filesystem::file_size(app)),
              static_cast<std::uintmax_t>(std::filesystem::file_size(baseline)),
              double(std::filesystem::file_size(app)) / double(std::filesystem::file_size(baseline)));
  std::printf("(%d runs each, alternating; memory is the core process alone, not WebKit's helper processes)\n", runs);
  return 0;
}
