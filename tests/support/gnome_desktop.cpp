// A private GNOME Shell desktop for tests: its buses, the shell, Xwayland, and the shell's D-Bus interfaces.
#include "support/gnome_desktop.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "common/json.h"

namespace parlowick::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* EXTENSION_UUID = "unsafe-mode@parlowick-tests";

// Turns on the unsafe mode in which org.gnome.Shell.Eval and the screenshot interface answer
// any caller.
constexpr const char* EXTENSION_JS = R"(function init() {
  return {enable() { global.context.unsafe_mode = true; }, disable() { global.context.unsafe_mode = false; }};
}
)";

// A process's start time (field 22 of its stat), so that a reused pid is not taken for it.
std::string start_time(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto end = stat.rfind(')');
  if (end == std::string::npos) return "";
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  for (int i = 3; i <= 22 && (fields >> field); ++i) {
  }
  return field;
}

bool alive(pid_t pid, const std::string& started) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto end = stat.rfind(')');
  if (end == std::string::npos || stat[end + 2] == 'Z') return false;
  return start_time(pid) == started;
}

// The processes whose parent is `parent`, with their start times.
std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    auto end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) {
      const pid_t pid = static_cast<pid_t>(std::stoi(name));
      out.emplace_back(pid, start_time(pid));
    }
  }
  return out;
}

struct Reply {
  GVariant* value = nullptr;
  std::string error;
  explicit operator bool() const { return value != nullptr; }
  ~Reply() {
    if (value) g_variant_unref(value);
  }
};

void call_shell(GDBusConnection* bus, Reply& reply, const char* name, const char* path, const char* interface,
                const char* method, GVariant* args, const char* type) {
  GError* error = nullptr;
  reply.value = g_dbus_connection_call_sync(bus, name, path, interface, method, args, G_VARIANT_TYPE(type),
                                            G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
  if (error) {
    reply.error = error->message;
    g_error_free(error);
  }
}

// Eval's answer: (success, JSON of the value or the error text).
bool try_eval(GDBusConnection* bus, const std::string& js, std::string& out) {
  Reply reply;
  call_shell(bus, reply, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
             g_variant_new("(s)", js.c_str()), "(bs)");
  if (!reply) {
    out = reply.error;
    return false;
  }
  gboolean ok = FALSE;
  const gchar* text = nullptr;
  g_variant_get(reply.value, "(b&s)", &ok, &text);
  out = text;
  return ok;
}

}  // namespace

GnomeDesktop::GnomeDesktop(GnomeDesktopOptions options) : options_(std::move(options)) {
  try {
    const fs::path home = dir_.path / "home";
    const fs::path runtime = dir_.path / "run";
    const fs::path extension = home / ".local/share/gnome-shell/extensions" / EXTENSION_UUID;
    fs::create_directories(extension);
    fs::create_directories(home / ".config/glib-2.0/settings");
    fs::create_directories(home / ".cache");
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(extension / "metadata.json") << R"({"uuid": ")" << EXTENSION_UUID
                                               << R"(", "name": "Unsafe mode for tests", "description": "Lets tests )"
                                                  R"(read the compositor's state.", "shell-version": ["43"]})";
    std::ofstream(extension / "extension.js") << EXTENSION_JS;
    // The shell's settings in a plain file (GSETTINGS_BACKEND=keyfile): dconf would need its
    // service activated on the bus, with a home of its own to keep in step. No notification
    // banners: the shell announces unsafe mode and a session of root in banners that would
    // cover the windows under test.
    std::ofstream(home / ".config/glib-2.0/settings/keyfile")
        << "[org/gnome/shell]\nenabled-extensions=['" << EXTENSION_UUID << "']\n"
        << "[org/gnome/desktop/notifications]\nshow-banners=false\n";

    if (options_.x11) {
      // Xwayland puts its sockets there and refuses a directory that others cannot use.
      const fs::path x11_unix = "/tmp/.X11-unix";
      if (!fs::exists(x11_unix)) {
        ::mkdir(x11_unix.c_str(), 01777);
        ::chmod(x11_unix.c_str(), 01777);
      }
      struct stat st {};
      if (::stat(x11_unix.c_str(), &st) != 0 || (st.st_mode & 07777) != 01777)
        throw std::runtime_error("/tmp/.X11-unix must exist with mode 1777 for Xwayland");
    }

    env_ = {
        {"HOME", home.string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"XDG_SESSION_TYPE", "wayland"},
        {"XDG_CURRENT_DESKTOP", "GNOME"},
        {"WAYLAND_DISPLAY", "wayland-0"},
        {"DBUS_SESSION_BUS_ADDRESS", session_bus_.address()},
        {"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address()},
        {"DISPLAY", ""},
        {"XAUTHORITY", ""},
        {"GDK_BACKEND", ""},
    };
    // Everything the shell writes stays in its home (Mesa's cache otherwise follows the
    // passwd entry, not HOME).
    std::map<std::string, std::string> shell_env = env_;
    shell_env["WAYLAND_DISPLAY"] = "";
    shell_env["XDG_CONFIG_HOME"] = (home / ".config").string();
    shell_env["XDG_CACHE_HOME"] = (home / ".cache").string();
    shell_env["XDG_DATA_HOME"] = (home / ".local/share").string();
    shell_env["GSETTINGS_BACKEND"] = "keyfile";

    std::vector<std::string> argv = {"gnome-shell", "--headless", "--wayland", "--virtual-monitor", options_.monitor,
                                     "--wayland-display=" + env_["WAYLAND_DISPLAY"]};
    if (!options_.x11) argv.push_back("--no-x11");
    const fs::path log = dir_.path / "shell.log";
    shell_.emplace(argv, shell_env, log);

    auto fail = [&](const std::string& what) {
      throw std::runtime_error(what + "; the shell's last words:\n" + last_lines(read_file(log), 40));
    };
    if (!wait_until([&] { return session_bus_.has_owner("org.gnome.Shell") || !shell_->running(); }, 60s) ||
        !shell_->running())
      fail("GNOME Shell did not take its bus name");
    // Eval answers once the shell exports its object and the extension has turned on unsafe mode.
    std::string answer;
    GDBusConnection* bus = session_bus_.connection();
    if (!wait_until([&] { return try_eval(bus, "true", answer) || !shell_->running(); }, 90s) || !shell_->running())
      fail("GNOME Shell did not answer Eval (" + answer + ")");
    // A shell busy starting (Xwayland, a loaded machine) may let one call time out: not yet.
    auto evaluates_to = [&](const char* js, const char* value) { return try_eval(bus, js, answer) && answer == value; };
    if (!wait_until([&] { return evaluates_to("Main.layoutManager._startingUp", "false"); }, 60s))
      fail("GNOME Shell did not finish starting (" + answer + ")");
    // A session starts in the overview; tests look at the desktop with its windows.
    if (!wait_until([&] { return evaluates_to("Main.overview.visible ? (Main.overview.hide(), false) : !Main.overview.animationInProgress", "true"); }, 30s))
      fail("the overview did not close (" + answer + ")");

    if (options_.x11) {
      const std::regex announced("Using public X11 display :([0-9]+), \\(using :([0-9]+) for managed services\\)");
      std::smatch numbers;
      std::string text;
      if (!wait_until([&] { text = read_file(log); return std::regex_search(text, numbers, announced); }, 30s))
        fail("the shell did not start Xwayland");
      x_numbers_ = {std::stoi(numbers[1]), std::stoi(numbers[2])};
      x_display_ = ":" + numbers[1].str();
      fs::path auth;
      for (const auto& entry : fs::directory_iterator(runtime))
        if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth.")) auth = entry.path();
      if (auth.empty()) fail("no Xwayland authority file in " + runtime.string());
      env_["DISPLAY"] = x_display_;
      env_["XAUTHORITY"] = auth.string();
      // The display answers, with the shell as its window manager.
      const bool answers = wait_until(
          [&] {
            try {
              run_command({"xprop", "-root", "-display", x_display_, "_NET_SUPPORTING_WM_CHECK"},
                          {{"XAUTHORITY", auth.string()}});
              return true;
            } catch (const std::exception&) {
              return false;
            }
          },
          30s);
      if (!answers) fail("Xwayland on " + x_display_ + " does not answer");
    }
  } catch (...) {
    stop();
    throw;
  }
}

GnomeDesktop::~GnomeDesktop() { stop(); }

void GnomeDesktop::stop() {
  if (shell_) {
    const pid_t shell_pid = shell_->pid();
    // Xwayland is the shell's child, not ours: it goes with the shell, or we end it.
    auto helpers = shell_pid > 0 ? children_of(shell_pid) : decltype(children_of(0)){};
    shell_->stop(10s);
    for (const auto& helper : helpers) {
      if (!wait_until([&] { return !alive(helper.first, helper.second); }, 5s)) ::kill(helper.first, SIGKILL);
    }
    // Locks and sockets of displays that the shell held, left behind only if it was killed.
    for (int n : x_numbers_) {
      const fs::path lock = "/tmp/.X" + std::to_string(n) + "-lock";
      std::string holder = read_file(lock);
      holder.erase(0, holder.find_first_not_of(' '));
      if (!holder.empty() && std::atoi(holder.c_str()) == shell_pid) {
        std::error_code ec;
        fs::remove(lock, ec);
        fs::remove("/tmp/.X11-unix/X" + std::to_string(n), ec);
      }
    }
    std::error_code ec;
    fs::copy_file(dir_.path / "shell.log",
                  artifacts_dir() / (options_.x11 ? "gnome-shell.log" : "gnome-shell-no-x11.log"),
                  fs::copy_options::overwrite_existing, ec);
    shell_.reset();
  }
}

std::string GnomeDesktop::eval(const std::string& js) {
  std::string out;
  if (!try_eval(session_bus_.connection(), js, out)) throw std::runtime_error("Eval failed: " + out);
  return out;
}

std::vector<CompositorWindow> GnomeDesktop::windows() {
  const Json list = Json::parse(eval(R"(global.get_window_actors().map((actor) => {
    const w = actor.meta_window;
    const r = w.get_frame_rect();
    return {
      title: w.get_title() ?? '', pid: w.get_pid(), above: w.is_above(), skip_taskbar: w.is_skip_taskbar(),
      x: r.x, y: r.y, width: r.width, height: r.height,
      x11: w.get_client_type() === imports.gi.Meta.WindowClientType.X11,
      minimized: w.minimized, focused: w.has_focus(),
    };
  }))"));
  std::vector<CompositorWindow> out;
  for (const Json& w : list) {
    CompositorWindow window;
    window.title = w["title"];
    window.pid = w["pid"];
    window.above = w["above"];
    window.skip_taskbar = w["skip_taskbar"];
    window.frame = {w["x"], w["y"], w["width"], w["height"]};
    window.client = w["x11"] == true ? CompositorWindow::Client::X11 : CompositorWindow::Client::Wayland;
    window.minimized = w["minimized"];
    window.focused = w["focused"];
    out.push_back(window);
  }
  return out;
}

std::optional<CompositorWindow> GnomeDesktop::window(const std::string& title, pid_t pid) {
  for (const auto& w : windows())
    if (w.title == title && (pid == 0 || w.pid == pid)) return w;
  return std::nullopt;
}

void GnomeDesktop::screenshot(const fs::path& path) {
  Reply reply;
  call_shell(session_bus_.connection(), reply, "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot",
             "Screenshot", g_variant_new("(bbs)", FALSE, FALSE, fs::absolute(path).c_str()), "(bs)");
  gboolean ok = FALSE;
  if (reply) g_variant_get(reply.value, "(bs)", &ok, nullptr);
  if (!ok) throw std::runtime_error("the shell took no screenshot: " + reply.error);
}

void GnomeDesktop::screenshot(const fs::path& path, const Rect& area) {
  Reply reply;
  call_shell(session_bus_.connection(), reply, "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot",
             "ScreenshotArea",
             g_variant_new("(iiiibs)", area.x, area.y, area.width, area.height, FALSE, fs::absolute(path).c_str()),
             "(bs)");
  gboolean ok = FALSE;
  if (reply) g_variant_get(reply.value, "(bs)", &ok, nullptr);
  if (!ok) throw std::runtime_error("the shell took no screenshot: " + reply.error);
}

}  // namespace parlowick::test
