// What a live session costs the desktop on GNOME Shell (headless, with Xwayland, PipeWire in the
// desktop's session, software rendering): the real app against the local service's offline
// coach, speech on both sides (LibriVox clips, each side its own order). Each figure is CPU time
// as a share of one core over one phase of quiet (nothing drives the app while it is measured):
//   - the overlay: the app (core process and WebKit's processes) plus what the compositor and
//     Xwayland spend above the idle desktop, in the main view and in the compact bar;
//   - the local service for two sides speaking, one side, and silence; the sound server.
//   - the floor: a native window showing the same changes (native_overlay.c), in the same views,
//     measured in turn with the app in interleaved rounds; the overlay's cost is given as a ratio
//     to it.
// Screenshots of each view go to the test artifacts, to compare what the user sees.
//   gnome_bench [seconds per phase, default 30] [NAME=VALUE for the app's environment...]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "figures.h"
#include "support/coach_app.h"
#include "support/gnome_desktop.h"
#include "wav_clips.h"
#include "window_damage.h"

namespace fs = std::filesystem;
using namespace parlowick::test;
using namespace parlowick::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Rounds of each view, the app's and the native window's in turn.
constexpr int ROUNDS = 3;
const char* const NATIVE_TITLE = "Parlowick native reference";

// Not the application: capture and compression children.
const std::vector<std::string> CHILD_TOOLS{"parec", "pactl", "ffmpeg"};

// This process's descendants with one of these command names.
std::vector<pid_t> named(const std::set<std::string>& names) {
  std::vector<pid_t> found;
  for (pid_t p : descendants(::getpid()))
    if (names.contains(command_name(p))) found.push_back(p);
  return found;
}

double cpu_of(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t p : pids) total += cpu_seconds(p);
  return total;
}

// CPU of each group of processes over `seconds`, as a share of one core.
std::map<std::string, double> measure(const std::map<std::string, std::vector<pid_t>>& groups, double seconds) {
  std::map<std::string, double> before;
  for (const auto& [name, pids] : groups) before[name] = cpu_of(pids);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::map<std::string, double> share;
  for (const auto& [name, pids] : groups) share[name] = 100 * (cpu_of(pids) - before[name]) / wall;
  return share;
}

// The LibriVox clips one after the other with a short pause, repeated to last `seconds`.
fs::path speech(const fs::path& dir, const std::string& name, bool reversed, double seconds) {
  auto clips = parlowick::service::coach::librivox_clips();
  if (reversed) std::reverse(clips.begin(), clips.end());
  std::vector<std::int16_t> samples;
  const std::vector<std::int16_t> pause(16000 / 2, 0);
  while (samples.size() < seconds * 16000) {
    for (const auto& clip : clips) {
      const auto audio = parlowick::service::coach::read_wav_16k_mono(clip.wav);
      samples.insert(samples.end(), audio.begin(), audio.end());
      samples.insert(samples.end(), pause.begin(), pause.end());
    }
  }
  const fs::path wav = dir / name;
  parlowick::service::coach::write_mono_wav(wav, samples, 16000);
  return wav;
}

std::string percent(double share) { return format("%.1f %%", share); }

int bench_main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30;
  if (seconds <= 0) throw std::runtime_error("usage: gnome_bench [seconds per phase] [NAME=VALUE...]");
  GnomeDesktop desktop;
  const auto compositor = [] { return std::map<std::string, std::vector<pid_t>>{
                                   {"gnome-shell", named({"gnome-shell"})}, {"Xwayland", named({"Xwayland"})}}; };

  // The desktop alone first: what the compositor and Xwayland spend without the app.
  std::this_thread::sleep_for(5s);  // the shell's start-up animations settle
  const auto idle = measure(compositor(), seconds);
  std::printf("idle desktop: gnome-shell %.1f %%, Xwayland %.1f %%\n", idle.at("gnome-shell"), idle.at("Xwayland"));

  // NAME=VALUE arguments go into the app's environment, to compare WebKit's drawing modes.
  std::map<std::string, std::string> app_env;
  for (int i = 2; i < argc; ++i) {
    const std::string setting = argv[i];
    const auto equals = setting.find('=');
    if (equals == std::string::npos) throw std::runtime_error("not NAME=VALUE: " + setting);
    app_env[setting.substr(0, equals)] = setting.substr(equals + 1);
  }
  // The artifacts of a run with settings carry them in their names, so that runs side by side
  // keep theirs.
  std::string tag;
  for (const auto& [name, value] : app_env) tag += "-" + name + "=" + value;
  auto picture = [&](const std::string& what, const char* ext = ".png") {
    return artifacts_dir() / ("gnome-bench-" + what + tag + ext);
  };
  CoachApp coach(std::nullopt, {}, app_env, CoachDesktop{OnDesktop{desktop.env()}});
  Session& s = coach.session();
  const pid_t core = coach.app->app_pid().value();
  auto groups = [&] {
    auto g = compositor();
    std::vector<pid_t> web;
    for (pid_t p : ProcessGroup{core, CHILD_TOOLS}.members())
      if (p != core) web.push_back(p);
    g["app core"] = {core};
    g["app web"] = web;
    g["service"] = {coach.service->process.pid()};
    g["sound server"] = named({"pipewire", "wireplumber", "pipewire-pulse"});
    return g;
  };

  const double speaking = (6 * ROUNDS + 4) * seconds + 180;
  Child mic = coach.pulse.play_wav(PulseServer::MIC_1, speech(coach.dir.path, "mic.wav", false, speaking));
  Child other = coach.pulse.play_wav(PulseServer::SPEAKER, speech(coach.dir.path, "other.wav", true, speaking));
  s.click(s.find_text("Start Coaching"));
  if (!coach.status_is("Listening", 30s)) throw std::runtime_error("the session did not start");
  // The other side's words have been transcribed (the coach is analysing, or has a tip)
  // before anything is measured.
  const bool heard = wait_until(
      [&] {
        return s.execute("return document.body.textContent.includes('Analyzing conversation...') ||"
                         " document.querySelector('.suggestion') !== null") == true;
      },
      60s);
  if (!heard) throw std::runtime_error("nothing of the other side was transcribed within a minute");

  // The app's CPU over one phase, and what its window changed on the X server meanwhile.
  ::setenv("XAUTHORITY", desktop.env().at("XAUTHORITY").c_str(), 1);
  const std::string x_display = desktop.env().at("DISPLAY");
  auto measure_app = [&](DamageFigures& damage) {
    auto watching = std::async(std::launch::async, watch_window_damage, x_display, "Parlowick", seconds);
    auto cpu = measure(groups(), seconds);
    damage = watching.get();
    cpu["own"] = cpu.at("app core") + cpu.at("app web");
    return cpu;
  };
  // The native reference in one view, started for the phase and stopped after it. Through
  // Xwayland, as the app's window is.
  auto measure_native = [&](const char* view, bool minimized, DamageFigures& damage, const fs::path& shot) {
    std::map<std::string, std::string> env = desktop.env();
    env["GDK_BACKEND"] = "x11";
    std::vector<std::string> argv{NATIVE_OVERLAY_BINARY, view};
    if (minimized) argv.push_back("minimized");
    Child native(argv, env, picture("native", ".log"));
    if (!wait_for_window(x_display, NATIVE_TITLE, 10s)) throw std::runtime_error("the native reference window did not open");
    std::this_thread::sleep_for(2s);  // mapped and painted whole once
    auto g = compositor();
    g["native"] = {native.pid()};
    auto watching = std::async(std::launch::async, watch_window_damage, x_display, NATIVE_TITLE, seconds);
    auto cpu = measure(g, seconds);
    damage = watching.get();
    if (!shot.empty()) desktop.screenshot(shot);
    native.stop();
    cpu["own"] = cpu.at("native");
    return cpu;
  };
  auto overlay = [&](const std::map<std::string, double>& m) {
    return m.at("own") + (m.at("gnome-shell") - idle.at("gnome-shell")) + (m.at("Xwayland") - idle.at("Xwayland"));
  };
  auto minimize_app = [&] {
    s.execute("window.__PARLOWICK__.op('window.minimize')");
    if (!wait_until([&] { return s.execute("return document.visibilityState") == "hidden"; }, 10s))
      throw std::runtime_error("the page did not become hidden when the window was minimized");
  };
  auto restore_app = [&] {
    activate_window(x_display, "Parlowick");
    if (!wait_until([&] { return s.execute("return document.visibilityState") == "visible"; }, 10s))
      throw std::runtime_error("the window did not come back");
  };

  // Interleaved rounds, each view of the app beside the native window showing the same, so that
  // what else the machine does weighs on both alike. The app is minimized (it draws nothing)
  // while the native window is measured, which is gone while the app is.
  struct Phase {
    std::map<std::string, double> cpu;
    DamageFigures damage;
  };
  const char* const VIEWS[] = {"live", "compact bar", "minimized"};
  std::map<std::string, std::vector<Phase>> app_phases, native_phases;
  for (int round = 0; round < ROUNDS; ++round) {
    const bool first = round == 0;
    Phase p;
    p.cpu = measure_app(p.damage);
    app_phases["live"].push_back(p);
    if (first) desktop.screenshot(picture("live"));
    minimize_app();
    p.cpu = measure_app(p.damage);
    app_phases["minimized"].push_back(p);
    p.cpu = measure_native("live", false, p.damage, first ? picture("native-live") : fs::path());
    native_phases["live"].push_back(p);
    p.cpu = measure_native("live", true, p.damage, {});
    native_phases["minimized"].push_back(p);

    restore_app();
    s.click(s.find_css("[title='Compact mode']"));
    s.find_css(".session-compact");
    std::this_thread::sleep_for(2s);  // the resize is painted
    p.cpu = measure_app(p.damage);
    app_phases["compact bar"].push_back(p);
    if (first) desktop.screenshot(picture("compact"));
    minimize_app();
    p.cpu = measure_native("compact", false, p.damage,
                           first ? picture("native-compact") : fs::path());
    native_phases["compact bar"].push_back(p);
    restore_app();
    s.click(s.find_css("[title='Expand']"));
    s.find_css(".btn-stop");
    std::this_thread::sleep_for(2s);
  }

  DamageFigures one_side_damage, silence_damage;
  other.stop();
  const auto one_side = measure_app(one_side_damage);
  mic.stop();
  const auto silence = measure_app(silence_damage);

  for (const char* view : VIEWS)
    for (int round = 0; round < ROUNDS; ++round)
      for (auto* phases : {&app_phases, &native_phases}) {
        const Phase& p = (*phases)[view][round];
        std::printf("round %d, %-12s %-7s", round + 1, view, phases == &app_phases ? "app" : "native");
        for (const auto& [group, share] : p.cpu) std::printf("  %s %.1f %%", group.c_str(), share);
        std::printf("  overlay %.1f %%  | window: %.1f frames/s, %.0f px/frame\n", overlay(p.cpu),
                    p.damage.frames_per_second, p.damage.pixels_per_frame);
      }
  for (const auto& [name, cpu, damage] : {std::tuple{"live, one side", one_side, one_side_damage},
                                          std::tuple{"live, silence", silence, silence_damage}}) {
    std::printf("%-24s", name);
    for (const auto& [group, share] : cpu) std::printf("  %s %.1f %%", group.c_str(), share);
    std::printf("  | window: %.1f frames/s, %.0f px/frame\n", damage.frames_per_second, damage.pixels_per_frame);
  }

  // Median [lowest–highest] over the rounds.
  auto spread = [](std::vector<double> v, const char* unit) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return format("%.2f%s [%.2f–%.2f]", median(v), unit, *lo, *hi);
  };
  auto totals = [&](const std::vector<Phase>& phases) {
    std::vector<double> v;
    for (const auto& p : phases) v.push_back(overlay(p.cpu));
    return v;
  };
  auto of = [&](const std::vector<Phase>& phases, auto figure) {
    std::vector<double> v;
    for (const auto& p : phases) v.push_back(figure(p));
    return v;
  };
  std::map<std::string, double> ratio_median;
  std::string ratios;
  for (const char* view : VIEWS) {
    std::vector<double> r;
    for (int round = 0; round < ROUNDS; ++round) {
      const double native = overlay(native_phases[view][round].cpu);
      if (native > 0.5) r.push_back(overlay(app_phases[view][round].cpu) / native);
    }
    ratio_median[view] = r.empty() ? 0 : median(r);
    if (!ratios.empty()) ratios += " / ";
    ratios += r.empty() ? std::string("— (the native window costs nothing)") : spread(r, "×");
  }
  report_row("GNOME: the overlay ÷ a native window showing the same (C, GTK 3 + cairo), live / compact bar / minimized",
             ratios, "≤ 1.2× live and compact",
             ratio_median["live"] <= 1.2 && ratio_median["compact bar"] <= 1.2 ? "met" : "missed");
  for (const char* view : VIEWS) {
    const auto& a = app_phases[view];
    const auto& n = native_phases[view];
    auto part = [&](const char* group) {
      return of(a, [&](const Phase& p) { return p.cpu.at(group); });
    };
    report_row(format("GNOME: the overlay, %s (%% of a core: its own processes + gnome-shell and Xwayland above idle)", view),
               format("%s (app core %s, web processes %s, gnome-shell %s, Xwayland %s; native window %s, of it the "
                      "gnome-shell %s)",
                      spread(totals(a), " %").c_str(), spread(part("app core"), "").c_str(),
                      spread(part("app web"), "").c_str(),
                      spread(of(a, [&](const Phase& p) { return p.cpu.at("gnome-shell") - idle.at("gnome-shell"); }), "").c_str(),
                      spread(of(a, [&](const Phase& p) { return p.cpu.at("Xwayland") - idle.at("Xwayland"); }), "").c_str(),
                      spread(totals(n), " %").c_str(),
                      spread(of(n, [&](const Phase& p) { return p.cpu.at("gnome-shell") - idle.at("gnome-shell"); }), "").c_str()),
               std::string(view) == "live" ? "≤ 15 %" : std::string(view) == "compact bar" ? "≤ 5 %" : "—",
               std::string(view) == "minimized" ? "—"
               : median(totals(a)) <= (std::string(view) == "live" ? 15 : 5) ? "met" : "missed");
  }
  auto frames = [&](const std::vector<Phase>& phases) {
    return format("%.1f (%.0f)", median(of(phases, [](const Phase& p) { return p.damage.frames_per_second; })),
                  median(of(phases, [](const Phase& p) { return p.damage.pixels_per_frame; })));
  };
  report_row("GNOME: frames a second (pixels each) the window hands the X server: live / compact / one side / silence; "
             "the native window live / compact",
             format("%s / %s / %.1f (%.0f) / %.1f (%.0f); %s / %s", frames(app_phases["live"]).c_str(),
                    frames(app_phases["compact bar"]).c_str(), one_side_damage.frames_per_second,
                    one_side_damage.pixels_per_frame, silence_damage.frames_per_second, silence_damage.pixels_per_frame,
                    frames(native_phases["live"]).c_str(), frames(native_phases["compact bar"]).c_str()));
  // What one frame of a window costs the compositor: when this stays put while the pixels a
  // frame covers change, the compositor's cost is per frame, and fewer frames are what cuts it.
  auto shell_ms_per_frame = [&](const std::vector<Phase>& phases) {
    return median(of(phases, [&](const Phase& p) {
      return p.damage.frames_per_second > 0
                 ? 10 * (p.cpu.at("gnome-shell") - idle.at("gnome-shell")) / p.damage.frames_per_second
                 : 0.0;
    }));
  };
  report_row("GNOME: gnome-shell's CPU per frame (ms), the overlay live / compact; the native window live / compact",
             format("%.0f / %.0f; %.0f / %.0f", shell_ms_per_frame(app_phases["live"]),
                    shell_ms_per_frame(app_phases["compact bar"]), shell_ms_per_frame(native_phases["live"]),
                    shell_ms_per_frame(native_phases["compact bar"])));
  const auto& live0 = app_phases["live"];
  const double service_live = median(of(live0, [](const Phase& p) { return p.cpu.at("service"); }));
  report_row("GNOME: local service, two sides / one side / silence",
             format("%.1f %% / %.1f %% / %.1f %%", service_live, one_side.at("service"), silence.at("service")),
             "≤ 30 % for two sides", service_live <= 30 ? "met" : "missed");
  report_row("GNOME: sound server (pipewire, wireplumber, pipewire-pulse), live session",
             percent(median(of(live0, [](const Phase& p) { return p.cpu.at("sound server"); }))));
  report_row("GNOME: idle desktop, gnome-shell / Xwayland",
             format("%.1f %% / %.1f %%", idle.at("gnome-shell"), idle.at("Xwayland")));

  s.click(s.find_css(".btn-stop"));
  coach.status_is("Session saved", 60s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run_reporting(bench_main, argc, argv); }
