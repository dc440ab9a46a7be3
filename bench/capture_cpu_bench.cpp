// CPU time of the core process for a two-source capture with recording and both
// session queues drained, against a private PulseAudio daemon, scaled to one minute.
// The parec children are reported apart: they are separate processes.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "audio/linux.h"
#include "audio/state.h"
#include "figures.h"
#include "support/pulse.h"

namespace audio = parlowick::audio;
using parlowick::test::PulseServer;

namespace {

// Adds user and system time, with microseconds turned into fractions of a second. For RUSAGE_SELF
// this covers all threads of the process, so the draining thread below is part of the core figure.
double cpu_seconds(int who) {
  rusage r{};
  getrusage(who, &r);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(r.ru_utime) + secs(r.ru_stime);
}

}  // namespace

int bench_main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  parlowick::test::TempDir tmp;
  ::setenv("TMPDIR", tmp.path.c_str(), 1);
  PulseServer pulse;
  pulse.apply_to_this_process();
  // Both tones last five seconds longer than the capture, 25 s for the default 20, so the sources
  // do not fall silent before it stops.
  auto mic_tone = pulse.play_tone(PulseServer::MIC_1, 440, 0.5, seconds + 5);
  auto speaker_tone = pulse.play_tone(PulseServer::SPEAKER, 1000, 0.25, seconds + 5);

  auto queue = audio::make_frame_queue({0x00, 0x01}, 200);
  std::atomic<bool> draining{true};
  std::size_t chunks = 0;
  // Stands in for the session's sender, which takes every frame.
  std::thread drain([&] {
    while (draining) {
      while (queue.receiver.try_pop()) ++chunks;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  const double self_before = cpu_seconds(RUSAGE_SELF);
  const double children_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = std::chrono::steady_clock::now();
  audio::linux::start_capture(PulseServer::MIC_1, PulseServer::SPEAKER_MONITOR, std::move(queue.senders[0]),
                              std::move(queue.senders[1]), true);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // The capture stops before the second CPU readings because RUSAGE_CHILDREN counts only children
  // that have ended and been waited for; one still running would add nothing.
  auto path = audio::stop_capture();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double self = cpu_seconds(RUSAGE_SELF) - self_before;
  const double children = cpu_seconds(RUSAGE_CHILDREN) - children_before;
  // `chunks` is a plain integer that the draining thread writes, so it may be read only after the
  // join.
  draining = false;
  drain.join();

  // Scales to a minute by wall time: 0.2 s of CPU over 20 s gives a factor of 3, hence 600 ms per
  // minute, or 1.00% of one core.
  const double per_minute = 60.0 / wall;
  std::printf("capture of %.1f s, %zu chunks through the queues, recording %s\n", wall, chunks,
              path ? path->c_str() : "(none)");
  std::printf("core process CPU per minute of capture: %.0f ms (%.2f%% of one core)\n", self * per_minute * 1000,
              self / wall * 100);
  std::printf("parec children CPU per minute of capture: %.0f ms (%.2f%% of one core)\n",
              children * per_minute * 1000, children / wall * 100);
  parlowick::bench::report_row(
      "core CPU of the capture alone (two sources, recording, queues drained)",
      parlowick::bench::format("%.2f%% of one core; parec %.2f%%", self / wall * 100, children / wall * 100));
  return 0;
}

int main(int argc, char** argv) { return parlowick::bench::run_reporting(bench_main, argc, argv); }
