// What a live session costs the desktop on GNOME Shell (headless, with Xwayland, PipeWire in the
// desktop's session, software rendering): the real app against the local service's offline
// coach, speech on both sides (LibriVox clips, each side its own order). Each figure is CPU time
// as a share of one core over one phase of quiet (nothing drives the app while it is measured):
//   - the overlay: the app (core process and WebKit's processes) plus what the compositor and
//     Xwayland spend above the idle desktop, in the main view and in the compact bar;
//   - the local service for two sides speaking, one side, and silence; the sound server.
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

  const double speaking = 4 * seconds + 60;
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
    return cpu;
  };
  DamageFigures live_damage, compact_damage, minimized_damage, one_side_damage, silence_damage;

  auto overlay = [&](const std::map<std::string, double>& m) {
    return m.at("app core") + m.at("app web") + (m.at("gnome-shell") - idle.at("gnome-shell")) +
           (m.at("Xwayland") - idle.at("Xwayland"));
  };
  auto overlay_parts = [&](const std::map<std::string, double>& m) {
    return format("app core %.1f %%, web processes %.1f %%, gnome-shell %+.1f %%, Xwayland %+.1f %% above idle",
                  m.at("app core"), m.at("app web"), m.at("gnome-shell") - idle.at("gnome-shell"),
                  m.at("Xwayland") - idle.at("Xwayland"));
  };

  const auto live = measure_app(live_damage);
  desktop.screenshot(artifacts_dir() / "gnome-bench-live.png");
  s.click(s.find_css("[title='Compact mode']"));
  s.find_css(".session-compact");
  std::this_thread::sleep_for(2s);  // the resize is painted
  const auto compact = measure_app(compact_damage);
  desktop.screenshot(artifacts_dir() / "gnome-bench-compact.png");
  s.click(s.find_css("[title='Expand']"));

  // Minimized with the "×" (no tray on this desktop), both sides still speaking.
  s.click(s.find_css(".win-close"));
  const bool iconified = wait_until([&] { return s.execute("return document.visibilityState") == "hidden"; }, 10s);
  if (!iconified) throw std::runtime_error("the page did not become hidden when the window was minimized");
  const auto minimized = measure_app(minimized_damage);
  activate_window(x_display, "Parlowick");
  if (!wait_until([&] { return s.execute("return document.visibilityState") == "visible"; }, 10s))
    throw std::runtime_error("the window did not come back");

  other.stop();
  const auto one_side = measure_app(one_side_damage);
  mic.stop();
  const auto silence = measure_app(silence_damage);

  const struct {
    const char* name;
    const std::map<std::string, double>& cpu;
    const DamageFigures& damage;
  } phases[] = {{"live, both sides", live, live_damage},
                {"compact bar, both sides", compact, compact_damage},
                {"minimized, both sides", minimized, minimized_damage},
                {"live, one side", one_side, one_side_damage},
                {"live, silence", silence, silence_damage}};
  for (const auto& phase : phases) {
    std::printf("%-24s", phase.name);
    for (const auto& [group, share] : phase.cpu) std::printf("  %s %.1f %%", group.c_str(), share);
    std::printf("  | window: %.1f frames/s, %.0f px/frame\n", phase.damage.frames_per_second,
                phase.damage.pixels_per_frame);
  }
  report_row("GNOME: the overlay in a live session, both sides speaking",
             percent(overlay(live)) + " (" + overlay_parts(live) + ")", "≤ 15 %",
             overlay(live) <= 15 ? "met" : "missed");
  report_row("GNOME: the overlay as the compact bar, both sides speaking",
             percent(overlay(compact)) + " (" + overlay_parts(compact) + ")", "≤ 5 %",
             overlay(compact) <= 5 ? "met" : "missed");
  report_row("GNOME: the overlay's window, frames a second (pixels each): live / compact / one side / silence",
             format("%.1f (%.0f) / %.1f (%.0f) / %.1f (%.0f) / %.1f (%.0f)", live_damage.frames_per_second,
                    live_damage.pixels_per_frame, compact_damage.frames_per_second, compact_damage.pixels_per_frame,
                    one_side_damage.frames_per_second, one_side_damage.pixels_per_frame,
                    silence_damage.frames_per_second, silence_damage.pixels_per_frame));
  // What one frame of the window costs the compositor: when this stays put while the pixels a
  // frame covers change, the compositor's cost is per frame, and fewer frames are what cuts it.
  auto shell_ms_per_frame = [&](const std::map<std::string, double>& m, const DamageFigures& d) {
    return d.frames_per_second > 0 ? 10 * (m.at("gnome-shell") - idle.at("gnome-shell")) / d.frames_per_second : 0.0;
  };
  report_row("GNOME: gnome-shell's CPU per frame of the overlay's window (ms): live / compact / one side / silence",
             format("%.0f / %.0f / %.0f / %.0f", shell_ms_per_frame(live, live_damage),
                    shell_ms_per_frame(compact, compact_damage), shell_ms_per_frame(one_side, one_side_damage),
                    shell_ms_per_frame(silence, silence_damage)));
  report_row("GNOME: the overlay minimized, both sides speaking",
             percent(overlay(minimized)) + " (" + overlay_parts(minimized) + ")");
  report_row("GNOME: local service, two sides / one side / silence",
             format("%.1f %% / %.1f %% / %.1f %%", live.at("service"), one_side.at("service"), silence.at("service")),
             "≤ 30 % for two sides", live.at("service") <= 30 ? "met" : "missed");
  report_row("GNOME: sound server (pipewire, wireplumber, pipewire-pulse), live session",
             percent(live.at("sound server")));
  report_row("GNOME: idle desktop, gnome-shell / Xwayland",
             format("%.1f %% / %.1f %%", idle.at("gnome-shell"), idle.at("Xwayland")));

  s.click(s.find_css(".btn-stop"));
  coach.status_is("Session saved", 60s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run_reporting(bench_main, argc, argv); }
