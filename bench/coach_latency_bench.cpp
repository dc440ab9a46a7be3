// Latency of the coaching session on loopback, over a scripted server:
//   audio: a chunk handed over by the capture reader (what it does right after reading
//          parec's pipe) until its frame arrives at the server's socket;
//   relay: a server text frame written until its UI event reaches the event sink (the
//          hand-over to the web view).
// Prints median and 99th percentile of each: coach_latency_bench [seconds, default 60]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "audio/chunk_queue.h"
#include "coach/ws_server.h"
#include "coach_text/protocol.h"
#include "coach_text/session.h"
#include "shell/events.h"
#include "shell/runtime.h"
#include "support/process.h"

namespace asio = boost::asio;
namespace ct = parlowick::coach_text;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using parlowick::test::ScriptedConnection;
using parlowick::test::ServerFrame;

namespace {

struct Stamps {
  std::mutex mutex;
  std::map<std::uint32_t, Clock::time_point> from, to;

  void mark(std::map<std::uint32_t, Clock::time_point> Stamps::*which, std::uint32_t seq) {
    auto now = Clock::now();
    std::lock_guard lock(mutex);
    (this->*which)[seq] = now;
  }
  void report(const char* what) {
    std::vector<double> ms;
    std::lock_guard lock(mutex);
    for (auto& [seq, start] : from) {
      auto end = to.find(seq);
      if (end != to.end()) ms.push_back(std::chrono::duration<double, std::milli>(end->second - start).count());
    }
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
      std::printf("%s: no samples\n", what);
      return;
    }
    std::printf("%s: n=%zu median=%.3f ms p99=%.3f ms max=%.3f ms (lost %zu)\n", what, ms.size(), ms[ms.size() / 2],
                ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back(), from.size() - ms.size());
  }
};

std::uint32_t read_seq(const char* p) {
  std::uint32_t seq;
  std::memcpy(&seq, p, 4);
  return seq;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  parlowick::test::TempDir data("parlowick-bench");
  ::setenv("XDG_DATA_HOME", data.path.c_str(), 1);

  Stamps audio, relay;
  std::atomic<bool> running{true};
  parlowick::shell::set_event_sink([&](const std::string& name, const std::string& payload) {
    if (name == "suggestion-delta") relay.mark(&Stamps::to, static_cast<std::uint32_t>(std::stoul(payload.substr(1))));
  });

  parlowick::test::ScriptedServer server([&](ScriptedConnection& c) -> asio::awaitable<void> {
    co_await c.read();
    co_await c.send_text(R"({"type":"ready"})");
    auto read_audio = [&]() -> asio::awaitable<void> {
      for (;;) {
        ServerFrame f = co_await c.read();
        if (f.kind == ServerFrame::Kind::closed) co_return;
        if (f.kind == ServerFrame::Kind::binary && f.data.size() >= 5) audio.mark(&Stamps::to, read_seq(f.data.data() + 1));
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

  auto [mic_tx, mic_rx] = parlowick::audio::make_chunk_queue(100);
  std::promise<ct::TextCoach> started;
  ct::SessionSettings settings{server.url("/ws?token=bench&mode=practice&language=multi"), {}, "practice", {}, false};
  asio::co_spawn(asio::make_strand(parlowick::shell::runtime()),
                 ct::TextCoach::start(settings, std::move(mic_rx), std::nullopt),
                 [&](std::exception_ptr e, ct::TextCoach coach) {
                   if (e) started.set_exception(e);
                   else started.set_value(std::move(coach));
                 });
  ct::TextCoach coach = started.get_future().get();

  // The capture's side: one 100 ms chunk every 100 ms, handed over without waiting.
  auto next = Clock::now();
  const auto end = next + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (std::uint32_t seq = 0; Clock::now() < end; ++seq) {
    std::vector<std::uint8_t> chunk(3200, 0);
    std::memcpy(chunk.data(), &seq, 4);
    audio.mark(&Stamps::from, seq);
    mic_tx.try_push(std::move(chunk));
    next += 100ms;
    std::this_thread::sleep_until(next);
  }
  running = false;
  std::this_thread::sleep_for(300ms);
  { auto ended = std::move(mic_tx); }
  coach.stop();
  std::this_thread::sleep_for(500ms);

  audio.report("chunk handed over -> frame at the server");
  relay.report("server text frame -> UI event");
  parlowick::shell::set_event_sink(nullptr);
  parlowick::shell::stop_runtime();
  return 0;
}
