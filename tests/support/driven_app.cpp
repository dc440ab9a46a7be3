/*
 * Launches the application through WebDriver in a private home and ends it again. A constructor
 * settles the display, then start() builds the home and environment, starts the driver with them
 * and opens a session on the binary. The app's processes are found by searching /proc for that
 * home, and stop() and restart() use this to wait for the app to be gone. Standard error and logs
 * are kept in a capture folder outside the home.
 */
#include "support/driven_app.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace parlowick::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

DrivenApp::DrivenApp(std::string binary, std::map<std::string, std::string> extra_env) : binary_(std::move(binary)) {
  xvfb_.emplace();
  start({{"DISPLAY", xvfb_->display()}}, extra_env);
}

DrivenApp::DrivenApp(std::string binary, OnDesktop desktop, std::map<std::string, std::string> extra_env)
    : binary_(std::move(binary)) {
  // start() lets the desktop's variables override its own, so a HOME left here would replace the
  // private one and processes_with_home() would no longer find the app.
  desktop.env.erase("HOME");
  start(desktop.env, extra_env);
}

void DrivenApp::start(const std::map<std::string, std::string>& desktop_env,
                      const std::map<std::string, std::string>& extra_env) {
  const fs::path bin = home_.path / "bin";
  const fs::path runtime = home_.path / "run";
  fs::create_directories(bin);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  // Stands in for the desktop's opener: records what it was asked to open.
  const fs::path opener = bin / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << (home_.path / "opened.txt").string() << "\"\n";
  fs::permissions(opener, fs::perms::owner_all);

  const char* path = std::getenv("PATH");
  env_ = {
      {"HOME", home_.path.string()},
      {"XDG_DATA_HOME", (home_.path / "data").string()},
      {"XDG_CACHE_HOME", (home_.path / "cache").string()},
      {"XDG_CONFIG_HOME", (home_.path / "config").string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
      // Keep the app off the developer's session bus and accessibility bus.
      {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
      {"NO_AT_BRIDGE", "1"},
      {"WAYLAND_DISPLAY", ""},
      {"PARLOWICK_TEST_EVENT_LOG", (capture_ / "events.log").string()},
  };
  // Later maps win: a desktop's session bus address replaces the disabled one, and extra_env
  // overrides both. DISPLAY is read only after the merge, so display_ names the display the app is
  // really given.
  for (auto& [k, v] : desktop_env) env_[k] = v;
  for (auto& [k, v] : extra_env) env_[k] = v;
  display_ = env_.contains("DISPLAY") ? env_["DISPLAY"] : "";
  // The app inherits WebKitWebDriver's output: this is its standard error too.
  driver_.emplace(env_, capture_ / "stderr.log");
  session_.emplace(*driver_, binary_);
}

DrivenApp::~DrivenApp() { stop(); }

std::string DrivenApp::standard_error() const { return read_file(capture_ / "stderr.log"); }

// The destructor calls this too, so it must bear a second call: the session and driver are then
// already gone, and the logs overwrite the first copy.
void DrivenApp::stop() {
  session_.reset();
  // The app may outlive the session's end by a moment; then WebDriver goes.
  wait_until([&] { return !app_pid(); }, 5s);
  if (auto pid = app_pid()) ::kill(*pid, SIGKILL);
  driver_.reset();
  // A run elsewhere keeps only what the test printed: show what the app said before it failed.
  if (::testing::Test::HasFailure()) {
    std::cout << "--- the app's standard error, last lines ---\n" << last_lines(read_file(capture_ / "stderr.log"), 60) << std::flush;
  }
  // The error code keeps a missing logs folder from throwing, which matters inside a destructor.
  std::error_code ec;
  fs::copy(home_.path / "data" / "com.hollet.parlowick" / "logs", capture_ / "logs",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
}

void DrivenApp::restart() {
  session_.reset();
  wait_until([&] { return !app_pid(); }, 10s);
  session_.emplace(*driver_, binary_);
}

namespace {

// Live processes whose environment holds HOME=home, with their executable and command name.
struct HomeProcess {
  pid_t pid;
  fs::path exe;
  std::string comm;
};

std::vector<HomeProcess> processes_with_home(const fs::path& home) {
  std::vector<HomeProcess> found;
  const std::string home_marker = "HOME=" + home.string();
  const std::string nul(1, '\0');
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Several apps may run at once: only this fixture's.
    std::string environ = read_file(entry.path() / "environ");
    // Entries in environ end with a zero byte. Framing the marker with them, and adding one in
    // front for the first entry, makes the match exact: HOME=/tmp/a matches neither HOME=/tmp/ab
    // nor OLDHOME=/tmp/a.
    if ((nul + environ).find(nul + home_marker + nul) == std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    // For "42 (parlowick) S 1", open is 2 and state is 13, so stat[15] is the process state and
    // the name is the 9 characters from 4. Z marks a process that has exited but is not yet
    // reaped; it counts as gone.
    auto state = stat.find(") ");
    if (state == std::string::npos || stat[state + 2] == 'Z') continue;
    std::error_code ec;
    auto open = stat.find(" (");
    found.push_back({static_cast<pid_t>(std::stoi(name)), fs::read_symlink(entry.path() / "exe", ec),
                     stat.substr(open + 2, state - open - 2)});
  }
  return found;
}

}  // namespace

std::optional<pid_t> DrivenApp::app_pid() const {
  // /proc gives the executable with links resolved, so the wanted path must be resolved too.
  const fs::path wanted = fs::canonical(binary_);
  for (const HomeProcess& p : processes_with_home(home_.path))
    if (p.exe == wanted) return p.pid;
  return std::nullopt;
}

std::vector<std::string> DrivenApp::processes() const {
  std::vector<std::string> out;
  // The kernel cuts command names to 15 characters, which WebKitWebDriver just fits.
  for (const HomeProcess& p : processes_with_home(home_.path))
    if (p.comm != "WebKitWebDriver") out.push_back(std::to_string(p.pid) + " " + p.comm);
  return out;
}

std::string DrivenApp::map_state() const {
  const std::map<std::string, std::string> x_env = {{"XAUTHORITY", env_.contains("XAUTHORITY") ? env_.at("XAUTHORITY") : ""}};
  std::string tree = run_command({"xwininfo", "-display", display(), "-root", "-tree"}, x_env);
  // xwininfo prints a window's id before its quoted title, so the id runs from the line's first
  // non-blank to this match.
  auto named = tree.find(" \"Parlowick\": ");
  if (named == std::string::npos) return "";
  auto line = tree.rfind('\n', named) + 1;
  auto start = tree.find_first_not_of(' ', line);
  std::string id = tree.substr(start, named - start);
  std::string info = run_command({"xwininfo", "-display", display(), "-id", id}, x_env);
  auto at = info.find("Map State: ");
  return at == std::string::npos ? "" : info.substr(at + 11, info.find('\n', at) - at - 11);
}

std::vector<std::string> DrivenApp::opened() const {
  std::vector<std::string> out;
  std::ifstream in(home_.path / "opened.txt");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace parlowick::test
