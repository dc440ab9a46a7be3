// A coaching server that stalls: it stops reading for a while (still pinging, so the
// session stays up and its writes back up), then reads again. The real start_coaching /
// stop_coaching commands run a two-source capture with recording on a private PulseAudio
// daemon. The same session without the stall, in the same run, is the baseline for the
// recording's length; the process's PSS is sampled every second of the stall.
//   stall_bench [stall seconds, default 20]

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "commands.h"
#include "coach/ws_server.h"
#include "figures.h"
#include "shell/events.h"
#include "shell/runtime.h"
#include "support/pulse.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace parlowick::test;
using namespace parlowick::bench;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using parlowick::Json;
using Reply = parlowick::shell::Responder::Reply;

namespace {

Reply call(const std::string& name, Json args = Json::object()) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  parlowick::shell::Responder responder([promise](Reply r) { promise->set_value(std::move(r)); });
  if (!parlowick::dispatch_command(name, std::move(args), std::move(responder))) return {false, nullptr, "unknown"};
  return future.get();
}

// The session's queues hold 100 chunks of 3,200 bytes per source.
constexpr long QUEUES_KIB = 2 * 100 * 3200 / 1024;

struct Outcome {
  double recorded_s = 0;  // stereo frames in the recording, in seconds
  double captured_s = 0;  // start_coaching to stop_coaching
  long pss_before_kib = 0, pss_max_kib = 0;
};

Outcome run(double stall_seconds) {
  std::atomic<bool> stalled{false};
  ScriptedServer server(
      [&](ScriptedConnection& c) -> asio::awaitable<void> {
        co_await c.read();
        co_await c.send_text(R"({"type":"ready"})");
        auto read_audio = [&]() -> asio::awaitable<void> {
          for (;;) {
            if (stalled) {
              co_await c.sleep(100ms);
              continue;
            }
            ServerFrame f = co_await c.read();
            if (f.kind == ServerFrame::Kind::closed) co_return;
          }
        };
        auto keep_alive = [&]() -> asio::awaitable<void> {
          for (;;) {
            co_await c.sleep(3s);
            co_await c.ping();
          }
        };
        co_await (read_audio() || keep_alive());
      },
      {.receive_buffer = 4096});

  Outcome out;
  const auto start = std::chrono::steady_clock::now();
  Reply started = call("start_coaching", {{"micDevice", PulseServer::MIC_1},
                                          {"speakerDevice", PulseServer::SPEAKER_MONITOR},
                                          {"serverUrl", server.url("/ws?token=bench&mode=coaching&language=multi")},
                                          {"mode", "coaching"}});
  if (!started.ok) throw std::runtime_error("start_coaching: " + started.error);
  std::this_thread::sleep_for(5s);
  out.pss_before_kib = out.pss_max_kib = pss_kib(::getpid());
  stalled = true;
  for (int i = 0; i < static_cast<int>(stall_seconds); ++i) {
    std::this_thread::sleep_for(1s);
    out.pss_max_kib = std::max(out.pss_max_kib, pss_kib(::getpid()));
  }
  stalled = false;
  std::this_thread::sleep_for(5s);
  Reply stopped = call("stop_coaching");
  out.captured_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (stopped.ok && stopped.value.is_string()) {
    const fs::path wav = stopped.value.get<std::string>();
    std::error_code ec;
    out.recorded_s = static_cast<double>(fs::file_size(wav, ec) - 44) / 4 / 16000;
    fs::remove(wav, ec);
  }
  std::this_thread::sleep_for(1s);
  return out;
}

}  // namespace

int bench_main(int argc, char** argv) {
  const double stall = argc > 1 ? std::atof(argv[1]) : 20;
  TempDir tmp("parlowick-stall-bench");
  ::setenv("TMPDIR", tmp.path.c_str(), 1);
  ::setenv("XDG_DATA_HOME", tmp.path.c_str(), 1);
  PulseServer pulse;
  pulse.apply_to_this_process();
  parlowick::shell::set_event_sink([](const std::string&, const std::string&) {});
  Child mic = pulse.play_tone(PulseServer::MIC_1, 440, 0.3, 2 * stall + 80);
  Child speaker = pulse.play_tone(PulseServer::SPEAKER, 660, 0.3, 2 * stall + 80);

  run(0);  // warms PulseAudio up: parec's first start is slower than the later ones
  const Outcome steady = run(0);
  const Outcome stalled = run(stall);
  std::printf("steady: %.2f s recorded of %.2f s; stalled %.0f s: %.2f s recorded of %.2f s\n", steady.recorded_s,
              steady.captured_s, stall, stalled.recorded_s, stalled.captured_s);
  std::printf("PSS during the stall: %ld KiB before, %ld KiB at most\n", stalled.pss_before_kib, stalled.pss_max_kib);
  // parec's start-up is missing from both alike; a stretch lost in the stall comes on top.
  const double missing_s = (stalled.captured_s - stalled.recorded_s) - (steady.captured_s - steady.recorded_s);
  report_row(format("recording through a %.0f s server stall: missing vs a steady session", stall),
             format("%.2f s (recorded %.1f of %.1f s; steady %.1f of %.1f s)", missing_s, stalled.recorded_s,
                    stalled.captured_s, steady.recorded_s, steady.captured_s),
             "no sample missing", missing_s < 0.2 ? "met" : "missed");
  const long growth = stalled.pss_max_kib - stalled.pss_before_kib;
  // Full queues plus socket buffers and the allocator's slack: bounded, whatever the stall's length.
  report_row(format("PSS growth during a %.0f s server stall", stall),
             format("%ld KB (queues hold %ld KB)", growth, QUEUES_KIB), "bounded by the queues",
             growth <= 2 * QUEUES_KIB + 1024 ? "met" : "missed");
  parlowick::shell::set_event_sink(nullptr);
  parlowick::shell::stop_runtime();
  return 0;
}

int main(int argc, char** argv) { return parlowick::bench::run_reporting(bench_main, argc, argv); }
