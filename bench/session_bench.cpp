// A live coaching session in the real application (the WebDriver test build on Xvfb), with
// both sources' levels moving on a private PulseAudio daemon, the recording on, the local service
// for sign-in and upload, and a scripted coaching server in this process that streams a tip
// piece every 250 ms carrying its send time. Measured from /proc while nothing drives the app:
//   - CPU of the core process (parec and WebKit's processes are separate processes), against
//     a naive forwarder (bench/naive_forwarder.py) over the same sources and server;
//   - CPU of the whole application (core + WebKit's processes), with and without WebKit's
//     compositing mode, idle before the session, and with the pulses and meters stopped;
//   - PSS of the core and of the whole application after start, during and after the session
//     (startup_bench compares the start with a minimal WebKitGTK window);
//   - in the page: server text frame sent -> the page's listener running.
//   session_bench [session minutes, default 2]

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <optional>
#include <sstream>
#include <thread>

#include "coach/ws_server.h"
#include "coach_text/protocol.h"
#include "figures.h"
#include "support/driven_app.h"
#include "support/local_service.h"
#include "support/pulse.h"

namespace asio = boost::asio;
namespace ct = parlowick::coach_text;
namespace fs = std::filesystem;
using namespace parlowick::test;
using namespace parlowick::bench;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using parlowick::Json;
using Clock = std::chrono::steady_clock;

namespace {

// Not counted as the application: capture and compression children.
const std::vector<std::string> CHILD_TOOLS{"parec", "pactl", "ffmpeg"};

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The coaching server: "ready", then a tip piece every 250 ms whose text is its send time
// (epoch milliseconds), while reading the audio.
Script tip_streamer() {
  return [](ScriptedConnection& c) -> asio::awaitable<void> {
    co_await c.read();
    co_await c.send_text(R"({"type":"ready","tracking_id":"bench"})");
    auto read_audio = [&]() -> asio::awaitable<void> {
      for (;;) {
        ServerFrame f = co_await c.read();
        if (f.kind == ServerFrame::Kind::closed) co_return;
      }
    };
    auto send_tips = [&]() -> asio::awaitable<void> {
      for (;;) {
        co_await c.sleep(250ms);
        std::string text = ct::encode_server_msg(ct::TipDelta{format("t%.3f", epoch_ms())});
        co_await c.send_text(std::move(text));
      }
    };
    co_await (read_audio() || send_tips());
  };
}

// The core's own threads, by the names it gives them; the rest of the process is the
// toolkit's: GTK's main thread drawing the web view, and WebKit's threads beside it.
const std::set<std::string> OWN_THREADS = {"capture-mic", "capture-system", "runtime", "upload", "speech",
                                           "speech-output", "device-scan"};

struct Usage {
  double core_cpu_share = 0, whole_cpu_share = 0;  // of one core
};

// CPU of the core and of the whole application over `seconds` of quiet.
Usage measure_cpu(pid_t app, double seconds) {
  ProcessGroup whole{app, CHILD_TOOLS};
  const double core0 = cpu_seconds(app), whole0 = whole.cpu_seconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return {(cpu_seconds(app) - core0) / wall, (whole.cpu_seconds() - whole0) / wall};
}

// CPU seconds of each thread name of the process (threads that share a name are summed).
std::map<std::string, double> thread_cpu(pid_t pid) {
  std::map<std::string, double> by_name;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; rest >> field;) f.push_back(field);
    if (f.size() < 13) continue;
    by_name[line.substr(open + 1, close - open - 1)] +=
        (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return by_name;
}

struct Memory {
  long core_kib, whole_kib;
};

Memory memory_of(pid_t pid) { return {pss_kib(pid), ProcessGroup{pid, CHILD_TOOLS}.pss_kib()}; }

std::string mib(long kib) { return format("%.1f MB", static_cast<double>(kib) / 1024); }

// The service, the coaching server and PulseAudio of the whole run.
struct Rig {
  TempDir dir{"parlowick-session-bench"};
  PulseServer pulse;
  // A gate that is never opened: the service keeps uploads unprocessed, so that its
  // transcription does not load the machine during the measurements.
  LocalService service{{"--auto-confirm", "--processing-gate", (dir.path / "never").string()}};
  ScriptedServer coach{tip_streamer()};
  Child mic_tone, speaker_tone;

  explicit Rig(double seconds)
      : mic_tone(pulse.play_tone(PulseServer::MIC_1, 440, 0.3, seconds, 0.7)),
        speaker_tone(pulse.play_tone(PulseServer::SPEAKER, 660, 0.3, seconds, 1.1)) {
    fs::create_directories(dir.path / "tmp");
  }

  std::map<std::string, std::string> app_env(bool compositing) const {
    auto env = service.app_env();
    Json settings = Json::parse(env["PARLOWICK_TEST_UI_SETTINGS"]);
    settings["WS_URL"] = coach.url("/ws");
    env["PARLOWICK_TEST_UI_SETTINGS"] = settings.dump();
    for (const auto& [key, value] : pulse.env()) env[key] = value;
    env["TMPDIR"] = (dir.path / "tmp").string();
    if (!compositing) env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    return env;
  }
};

// Signs in and opens the Coach tab with the default devices (test_mic_1, test_speaker.monitor).
void open_coach_tab(Session& s, const std::string& email) {
  sign_up_and_in(s, email, "bench-secret-1");
  s.find_text("Audio Setup");
  s.click(s.find_text("Start Coaching →"));
  s.find_text("Press Start to begin coaching");
}

bool status_is(Session& s, const std::string& text, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] { return s.execute("return document.querySelector('.session-status-text')?.textContent") == text; },
      timeout);
}

void start_session(Session& s) {
  // Every tip piece's delay from its send time to a listener of the page running.
  s.execute(
      "window.__delays = [];"
      "window.__PARLOWICK__.listen('suggestion-delta', (text) => {"
      "  const now = performance.timeOrigin + performance.now();"
      "  if (typeof text === 'string' && text[0] === 't') window.__delays.push(now - Number(text.slice(1)));"
      "});");
  s.click(s.find_text("Start Coaching"));
  if (!status_is(s, "Listening", 30s)) throw std::runtime_error("the session did not start");
}

// A script that adds a style sheet to the page.
std::string add_style(const std::string& css) {
  return "const style = document.createElement('style'); style.textContent = " + Json(css).dump() +
         "; document.head.appendChild(style);";
}

void stop_session(Session& s) {
  s.click(s.find_css(".session-controls .btn-stop"));
  // Stopped, and the recording compressed and uploaded.
  if (!status_is(s, "Session saved", 120s)) std::fprintf(stderr, "the session's upload did not finish\n");
}

}  // namespace

int bench_main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 2;
  const double short_window = std::min(minutes, 1.0) * 60;
  // Tones long enough for everything below.
  Rig rig(minutes * 60 + 2 * short_window + 300);

  // The naive forwarder first, on the same sources and server.
  double naive_share = 0;
  {
    // Debian's Python, with Debian's python3-websockets.
    Child naive({"/usr/bin/python3", BENCH_SOURCE_DIR "/naive_forwarder.py", rig.coach.url("/ws"), PulseServer::MIC_1,
                 PulseServer::SPEAKER_MONITOR, (rig.dir.path / "naive.raw").string()},
                rig.pulse.env(), rig.dir.path / "naive.log");
    std::this_thread::sleep_for(3s);
    const double before = cpu_seconds(naive.pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(short_window));
    naive_share = (cpu_seconds(naive.pid()) - before) / std::chrono::duration<double>(Clock::now() - start).count();
    std::error_code ec;
    const auto recorded = fs::file_size(rig.dir.path / "naive.raw", ec);
    naive.stop();
    if (ec) {
      std::ifstream log(rig.dir.path / "naive.log");
      std::fprintf(stderr, "the naive forwarder failed:\n%s\n", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
    }
    std::printf("naive forwarder: %.2f%% of one core, %ju bytes recorded\n", naive_share * 100,
                static_cast<std::uintmax_t>(recorded));
  }

  DrivenApp app(PARLOWICK_WEBDRIVER_BINARY, rig.app_env(true));

  Session& s = app.session();
  open_coach_tab(s, "bench@example.com");
  std::this_thread::sleep_for(3s);
  const pid_t pid = app.app_pid().value();
  const Memory started = memory_of(pid);
  std::printf("after start: core %s, whole %s\n", mib(started.core_kib).c_str(), mib(started.whole_kib).c_str());
  const Usage idle = measure_cpu(pid, 10);

  start_session(s);
  std::this_thread::sleep_for(5s);
  // Nothing drives the app while it is measured: WebDriver calls cost the app CPU too.
  ProcessGroup whole{pid, CHILD_TOOLS};
  const double core0 = cpu_seconds(pid), whole0 = whole.cpu_seconds();
  const auto threads0 = thread_cpu(pid);
  const auto start = Clock::now();
  std::vector<double> at_minute, core_pss, whole_pss;
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
  for (auto next = start; next < end; next += 15s) {
    std::this_thread::sleep_until(next);
    at_minute.push_back(std::chrono::duration<double>(Clock::now() - start).count() / 60);
    core_pss.push_back(static_cast<double>(pss_kib(pid)));
    whole_pss.push_back(static_cast<double>(whole.pss_kib()));
  }
  std::this_thread::sleep_until(end);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const Usage live{(cpu_seconds(pid) - core0) / wall, (whole.cpu_seconds() - whole0) / wall};
  // Where the core's time went, by thread, and which helper processes took the rest.
  double own_seconds = 0;
  for (const auto& [name, seconds] : thread_cpu(pid)) {
    const auto before = threads0.find(name);
    const double used = seconds - (before == threads0.end() ? 0 : before->second);
    if (OWN_THREADS.count(name)) own_seconds += used;
    if (used > 0) std::printf("core thread %-16s %6.2f%% of one core\n", name.c_str(), used / wall * 100);
  }
  const double own_share = own_seconds / wall;
  for (pid_t p : whole.members()) std::printf("app process %d %s\n", p, command_name(p).c_str());
  Json delays = s.execute("return window.__delays");
  // What the moving parts of the screen cost: the pulses stopped (their opacity held, and any
  // animation), then the meters hidden too.
  s.execute(add_style("[style*='opacity'] { opacity: 1 !important; }"
                      " *, *::before, *::after { animation: none !important; }"));
  const Usage no_pulses = measure_cpu(pid, short_window / 3);
  s.execute(add_style(".session-level { display: none !important; }"));
  const Usage no_meters = measure_cpu(pid, short_window / 3);
  stop_session(s);
  std::this_thread::sleep_for(5s);
  const Memory after = memory_of(pid);
  app.stop();

  // The same with WebKit's compositing mode off: CPU only.
  Usage flat{};
  {
    DrivenApp second(PARLOWICK_WEBDRIVER_BINARY, rig.app_env(false));
    open_coach_tab(second.session(), "bench-flat@example.com");
    start_session(second.session());
    std::this_thread::sleep_for(5s);
    flat = measure_cpu(second.app_pid().value(), short_window);
    stop_session(second.session());
    second.stop();
  }

  std::vector<double> page_ms;
  for (const auto& d : delays) page_ms.push_back(d.get<double>());
  std::printf("in the page: n=%zu median=%.1f ms p99=%.1f ms\n", page_ms.size(), median(page_ms),
              quantile(page_ms, 0.99));
  report_row("server text frame → the page's listener, p50 / p99 (real app)",
             format("%.1f / %.1f ms (n=%zu)", median(page_ms), quantile(page_ms, 0.99), page_ms.size()), "p99 ≤ 20 ms",
             page_ms.empty() ? "failed" : quantile(page_ms, 0.99) <= 20 ? "met" : "missed");
  const double ratio = own_share > 0 ? naive_share / own_share : 0;
  report_row("core's own threads (capture, socket, recorder), live session / naive forwarder",
             format("%.2f%% / %.2f%% of one core = %.1f× below", own_share * 100, naive_share * 100, ratio),
             "≤ 0.5 %, ≥ 5× below", own_share <= 0.005 && ratio >= 5 ? "met" : "missed");
  report_row("core process in all, with GTK's main thread drawing the web view",
             format("%.2f%% of one core", live.core_cpu_share * 100), "≤ 0.5 %",
             live.core_cpu_share <= 0.005 ? "met" : "missed");
  report_row("app CPU, meters moving, compositing on / off: whole app; core",
             format("%.1f%% / %.1f%%; %.2f%% / %.2f%% of one core", live.whole_cpu_share * 100,
                    flat.whole_cpu_share * 100, live.core_cpu_share * 100, flat.core_cpu_share * 100));
  report_row("whole app: idle on the Coach tab; session as is / without the pulses / without pulses and meters",
             format("%.1f%%; %.1f%% / %.1f%% / %.1f%% of one core", idle.whole_cpu_share * 100,
                    live.whole_cpu_share * 100, no_pulses.whole_cpu_share * 100, no_meters.whole_cpu_share * 100));
  // Samples from the second on: the first still holds the session's start-up.
  const std::vector<double> x(at_minute.begin() + (at_minute.size() > 2), at_minute.end());
  const std::vector<double> core_y(core_pss.begin() + (core_pss.size() > 2), core_pss.end());
  const std::vector<double> whole_y(whole_pss.begin() + (whole_pss.size() > 2), whole_pss.end());
  const double core_growth = slope(x, core_y), whole_growth = slope(x, whole_y);
  report_row(format("PSS growth per minute over a %.0f-minute session: core / whole app", minutes),
             format("%+.0f / %+.0f KB/min", core_growth, whole_growth), "no growth (≈ 0)",
             core_growth < 100 ? "met" : "missed");
  report_row("PSS after start → after the session: core / whole app",
             format("%s → %s / %s → %s", mib(started.core_kib).c_str(), mib(after.core_kib).c_str(),
                    mib(started.whole_kib).c_str(), mib(after.whole_kib).c_str()));
  return 0;
}

int main(int argc, char** argv) { return parlowick::bench::run_reporting(bench_main, argc, argv); }
