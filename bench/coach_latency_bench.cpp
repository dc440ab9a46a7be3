// Latency of the coaching session on loopback, over a scripted server, with both sources:
//   audio: a chunk handed over by a capture reader (what it does right after reading
//          parec's pipe) until its frame arrives at the server's socket;
//   relay: a server text frame written until its UI event is handed to the web view (the
//          GLib main loop runs the hand-over, as in the app, where it calls WebKit).
// With --upload-minutes M, a second phase measures the same while a recording of M minutes
// is compressed and uploaded to a loopback HTTP server in the same process, and compares
// the compression with ffmpeg alone on the same file, run before it.
//   coach_latency_bench [seconds, default 60] [--upload-minutes M]

#include <fcntl.h>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "audio/frame_queue.h"
#include "audio/recorder.h"
#include "coach/ws_server.h"
#include "coach_text/protocol.h"
#include "coach_text/session.h"
#include "figures.h"
#include "shell/events.h"
#include "shell/main_thread.h"
#include "shell/runtime.h"
#include "support/process.h"
#include "upload.h"
#include "upload/http_test_server.h"

namespace asio = boost::asio;
namespace ct = parlowick::coach_text;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using namespace parlowick::bench;
using parlowick::test::ScriptedConnection;
using parlowick::test::ServerFrame;

namespace {

// Start and end stamps by key; a phase reads them and starts afresh.
struct Stamps {
  std::mutex mutex;
  std::map<std::uint64_t, Clock::time_point> from, to;

  void mark(std::map<std::uint64_t, Clock::time_point> Stamps::*which, std::uint64_t key) {
    auto now = Clock::now();
    std::lock_guard lock(mutex);
    (this->*which)[key] = now;
  }
  // Milliseconds of every pair, and the starts that never arrived; clears both sides.
  std::vector<double> take(std::size_t& lost) {
    std::vector<double> ms;
    std::lock_guard lock(mutex);
    for (auto& [key, start] : from) {
      auto end = to.find(key);
      if (end != to.end()) ms.push_back(std::chrono::duration<double, std::milli>(end->second - start).count());
    }
    lost = from.size() - ms.size();
    from.clear();
    to.clear();
    return ms;
  }
};

struct Latency {
  double p50, p99, max;
  std::size_t n, lost;
};

Latency summarise(Stamps& stamps, const char* what) {
  std::size_t lost = 0;
  auto ms = stamps.take(lost);
  Latency l{quantile(ms, 0.5), quantile(ms, 0.99), quantile(ms, 1.0), ms.size(), lost};
  std::printf("%s: n=%zu median=%.3f ms p99=%.3f ms max=%.3f ms (lost %zu)\n", what, l.n, l.p50, l.p99, l.max, l.lost);
  return l;
}

std::uint32_t read_u32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A two-channel 16 kHz recording of `minutes`: a tone with noise on both sides, so that the
// encoder has real work (silence encodes much faster).
void write_recording(const fs::path& path, int minutes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::uint64_t frames = static_cast<std::uint64_t>(minutes) * 60 * 16000;
  parlowick::audio::write_wav_header(fd, static_cast<std::uint32_t>(frames * 4));
  std::minstd_rand noise(7);
  std::vector<std::int16_t> block(2 * 16000);
  for (std::uint64_t done = 0; done < frames; done += 16000) {
    for (std::size_t i = 0; i < 16000; ++i) {
      const double t = static_cast<double>(done + i) / 16000;
      block[2 * i] = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 220 * t) + (noise() % 2000) - 1000);
      block[2 * i + 1] = static_cast<std::int16_t>(5000 * std::sin(2 * M_PI * 330 * t) + (noise() % 2000) - 1000);
    }
    if (::write(fd, block.data(), block.size() * 2) < 0) break;
  }
  ::close(fd);
}

// Seconds that ffmpeg alone takes for the upload's own compression of `wav`.
double ffmpeg_alone(const fs::path& wav, const fs::path& ogg) {
  const auto start = Clock::now();
  parlowick::test::Child ffmpeg({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav.string(), "-c:a",
                                 "libopus", "-b:a", "32k", "-ar", "48000", "-ac", "2", ogg.string()});
  ffmpeg.wait(1h);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int bench_main(int argc, char** argv) {
  double seconds = 60;
  int upload_minutes = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--upload-minutes") == 0 && i + 1 < argc) upload_minutes = std::atoi(argv[++i]);
    else seconds = std::atof(argv[i]);
  }
  parlowick::test::TempDir data("parlowick-bench");
  ::setenv("XDG_DATA_HOME", data.path.c_str(), 1);

  // The hand-over to the web view happens on the GLib main loop, as in the app.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread main_loop([loop] { g_main_loop_run(loop); });

  Stamps audio, relay;
  std::mutex upload_mutex;
  std::map<std::string, Clock::time_point> upload_status;
  std::atomic<bool> running{true};
  parlowick::shell::set_event_sink([&](const std::string& name, const std::string& payload) {
    if (name == "upload-status") {
      std::lock_guard lock(upload_mutex);
      upload_status.emplace(parlowick::Json::parse(payload, nullptr, false).dump(), Clock::now());
    }
    if (name != "suggestion-delta") return;
    const auto seq = static_cast<std::uint64_t>(std::stoull(payload.substr(1)));
    parlowick::shell::post_to_main([&relay, seq] { relay.mark(&Stamps::to, seq); });
  });

  parlowick::test::ScriptedServer server([&](ScriptedConnection& c) -> asio::awaitable<void> {
    co_await c.read();
    co_await c.send_text(R"({"type":"ready"})");
    auto read_audio = [&]() -> asio::awaitable<void> {
      for (;;) {
        ServerFrame f = co_await c.read();
        if (f.kind == ServerFrame::Kind::closed) co_return;
        if (f.kind == ServerFrame::Kind::binary && f.data.size() >= 5)
          audio.mark(&Stamps::to, std::uint64_t{read_u32(f.data.data() + 1)} * 2 + static_cast<std::uint8_t>(f.data[0]));
      }
    };
    auto send_texts = [&]() -> asio::awaitable<void> {
      for (std::uint32_t seq = 0; running; ++seq) {
        co_await c.sleep(50ms);
        // Built before the co_await: g++ 12 mishandles temporaries inside one.
        std::string text = ct::encode_server_msg(ct::TipDelta{std::to_string(seq)});
        relay.mark(&Stamps::from, seq);
        co_await c.send_text(std::move(text));
      }
      co_await c.sleep(24h);
    };
    co_await (read_audio() || send_texts());
  });

  auto queue = parlowick::audio::make_frame_queue({ct::MIC_TAG, ct::SYSTEM_TAG}, 200);
  auto& mic_tx = queue.senders[0];
  auto& sys_tx = queue.senders[1];
  std::promise<ct::TextCoach> started;
  ct::SessionSettings settings{server.url("/ws?token=bench&mode=live&language=multi"), {}, {}, {}, false};
  asio::co_spawn(asio::make_strand(parlowick::shell::runtime()),
                 ct::TextCoach::start(settings, std::move(queue.receiver)),
                 [&](std::exception_ptr e, ct::TextCoach coach) {
                   if (e) started.set_exception(e);
                   else started.set_value(std::move(coach));
                 });
  ct::TextCoach coach = started.get_future().get();

  // The capture's side: one 100 ms chunk from each source every 100 ms, handed over without
  // waiting, while `more` says so.
  std::uint32_t seq = 0;
  auto feed = [&](const std::function<bool()>& more) {
    auto next = Clock::now();
    for (; more(); ++seq) {
      for (std::uint8_t tag : {ct::MIC_TAG, ct::SYSTEM_TAG}) {
        auto& tx = tag == ct::MIC_TAG ? mic_tx : sys_tx;
        parlowick::audio::Frame frame = tx.new_frame(3200);
        std::memcpy(frame.data() + 1, &seq, 4);
        audio.mark(&Stamps::from, std::uint64_t{seq} * 2 + tag);
        tx.try_push(std::move(frame));
      }
      next += 100ms;
      std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(300ms);  // let the last frames arrive
  };

  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  feed([&] { return Clock::now() < end; });
  const Latency quiet_audio = summarise(audio, "chunk handed over -> frame at the server (two sources)");
  const Latency quiet_relay = summarise(relay, "server text frame -> UI event handed to the web view");
  report_row("chunk → frame on the socket, p50 / p99 (two sources)",
             format("%.3f / %.3f ms", quiet_audio.p50, quiet_audio.p99), "p99 ≤ 1 ms",
             quiet_audio.p99 <= 1 ? "met" : "missed");
  report_row("server text frame → UI event handed to the web view, p50 / p99",
             format("%.3f / %.3f ms", quiet_relay.p50, quiet_relay.p99), "p99 ≤ 5 ms",
             quiet_relay.p99 <= 5 ? "met" : "missed");

  if (upload_minutes > 0) {
    const fs::path wav = data.path / "session.wav", copy = data.path / "copy.wav";
    write_recording(wav, upload_minutes);
    fs::copy_file(wav, copy);
    const double alone = ffmpeg_alone(copy, data.path / "copy.ogg");

    parlowick::test::HttpTestServer api(parlowick::test::HttpTestServer::Options{.keep_bodies = false});
    parlowick::UploadRequest request{wav.string(), api.base_url(), "bench-token", upload_minutes * 60, {}, {}};
    std::size_t ignored = 0;
    relay.take(ignored);  // what arrived while ffmpeg ran alone
    std::atomic<bool> uploading{true};
    std::thread upload([&] {
      try {
        parlowick::upload_recording(request, std::nullopt);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "upload failed: %s\n", e.what());
      }
      uploading = false;
    });
    feed([&] { return uploading.load(); });
    upload.join();
    const Latency busy_audio = summarise(audio, "during the upload: chunk -> frame");
    const Latency busy_relay = summarise(relay, "during the upload: server text frame -> UI event");

    std::lock_guard lock(upload_mutex);
    // The payloads as JSON text: the status in quotes.
    const bool timed = upload_status.count("\"compressing\"") && upload_status.count("\"uploading\"");
    const double compress = timed ? std::chrono::duration<double>(upload_status["\"uploading\""] -
                                                                  upload_status["\"compressing\""])
                                        .count()
                                  : 0;
    std::printf("compression of %d min: %.2f s in the upload, %.2f s for ffmpeg alone\n", upload_minutes, compress,
                alone);
    report_row(format("compression of a %d-minute recording: upload / ffmpeg alone", upload_minutes),
               timed ? format("%.1f s / %.1f s = %.2f×", compress, alone, compress / alone) : "no timing",
               "ffmpeg's own speed", timed ? (compress / alone <= 1.10 ? "met" : "missed") : "failed");
    report_row("chunk → frame p99 during the upload / without",
               format("%.3f / %.3f ms = %.2f×", busy_audio.p99, quiet_audio.p99, busy_audio.p99 / quiet_audio.p99),
               "unchanged within noise");
    report_row("server frame → UI hand-over p99 during the upload / without",
               format("%.3f / %.3f ms = %.2f×", busy_relay.p99, quiet_relay.p99, busy_relay.p99 / quiet_relay.p99),
               "unchanged within noise");
  }

  running = false;
  { auto ended = std::move(mic_tx); }
  { auto ended = std::move(sys_tx); }
  coach.stop();
  std::this_thread::sleep_for(500ms);
  parlowick::shell::set_event_sink(nullptr);
  parlowick::shell::stop_runtime();
  g_main_loop_quit(loop);
  main_loop.join();
  g_main_loop_unref(loop);
  return 0;
}

int main(int argc, char** argv) { return parlowick::bench::run_reporting(bench_main, argc, argv); }
