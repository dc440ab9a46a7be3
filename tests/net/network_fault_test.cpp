// Network faults between the core and its servers, injected by a TCP proxy on loopback:
// a coaching connection that stalls for a minute, short stalls and delays, cut-offs in
// the middle of a frame, and cut-offs of the recording upload. The core runs its real
// commands with a private PulseAudio daemon and the real ffmpeg.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>
#include <fstream>
#include <random>

#include "audio/recorder.h"
#include "audio/state.h"
#include "coach/ws_server.h"
#include "shell/events.h"
#include "support/call_command.h"
#include "support/fault_proxy.h"
#include "support/pulse.h"
#include "upload/http_test_server.h"

namespace fs = std::filesystem;
namespace test = parlowick::test;
using boost::asio::awaitable;
using parlowick::Json;
using test::Cut;
using test::Direction;
using test::FaultProxy;
using test::PulseServer;
using test::ScriptedConnection;
using test::ScriptedServer;
using test::ServerFrame;
using Reply = parlowick::shell::Responder::Reply;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

const std::string QUERY = "/ws?token=tok-secret&mode=coaching&language=multi";

// Resident memory of this process in kB.
long resident_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The two channels of a session recording (16 kHz, 16-bit, stereo) as bytes.
struct Channels {
  std::string side[2];
};

Channels read_recording(const fs::path& wav) {
  const std::string data = read_file(wav);
  Channels out;
  for (std::size_t i = parlowick::audio::WAV_HEADER_BYTES; i + 4 <= data.size(); i += 4) {
    out.side[0].append(data, i, 2);
    out.side[1].append(data, i + 2, 2);
  }
  return out;
}

// Where a tone sounds in a channel, in 10 ms blocks: from the first block that sounds
// to the last, and how many blocks in between are silent.
struct ToneSpan {
  double seconds = 0;
  int silent_blocks = 0;
};

ToneSpan tone_span(const std::string& channel) {
  constexpr std::size_t BLOCK = 320;  // 160 samples
  std::vector<bool> sounds;
  for (std::size_t i = 0; i + BLOCK <= channel.size(); i += BLOCK) {
    double sum = 0;
    for (std::size_t j = i; j < i + BLOCK; j += 2) {
      const double x = static_cast<std::int16_t>(static_cast<unsigned char>(channel[j]) | (channel[j + 1] << 8));
      sum += x * x;
    }
    sounds.push_back(std::sqrt(sum / (BLOCK / 2)) > 1000);
  }
  const auto first = std::find(sounds.begin(), sounds.end(), true);
  if (first == sounds.end()) return {};
  const auto last = std::find(sounds.rbegin(), sounds.rend(), true).base();
  return {static_cast<double>(last - first) / 100, static_cast<int>(std::count(first, last, false))};
}

struct Event {
  std::string name;
  Json payload;
};

// What the core emits, recorded for the test.
class RecordsEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    parlowick::shell::set_event_sink([this](const std::string& name, const std::string& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({name, Json::parse(payload)});
    });
  }
  void TearDown() override { parlowick::shell::set_event_sink(nullptr); }

  int count(const std::string& name, const Json& payload) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(),
                                          [&](const Event& e) { return e.name == name && e.payload == payload; }));
  }
  // Log lines without their time stamps.
  std::vector<std::string> log_lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.name != "debug-log") continue;
      const std::string line = e.payload.get<std::string>();
      out.push_back(line.substr(line.find("] ") + 2));
    }
    return out;
  }
  int log_count(const std::string& line) {
    const auto lines = log_lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  std::vector<std::string> statuses() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.name == "upload-status") out.push_back(e.payload.get<std::string>());
    }
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

// What a scripted coaching server saw, read by the test.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> targets;       // one per connection
  std::vector<std::string> audio_frames;  // every connection's, in order
  int ends = 0;                           // connections whose client went away

  std::vector<std::string> frames() {
    std::lock_guard lock(mutex);
    return audio_frames;
  }
};

// The session's scripted coaching server: "ready" with a tracking id, pings every
// `ping_period`, and every audio frame recorded until the client goes.
awaitable<void> coaching_script(ScriptedConnection& c, Seen& seen, std::chrono::milliseconds ping_period,
                                std::function<awaitable<void>(ScriptedConnection&)> extra = {}) {
  co_await c.read();  // the start message
  {
    std::lock_guard lock(seen.mutex);
    seen.targets.push_back(c.target());
  }
  co_await c.send_text(R"({"type":"ready","tracking_id":"trk-1"})");
  auto read_all = [&]() -> awaitable<void> {
    for (;;) {
      ServerFrame f = co_await c.read();
      std::lock_guard lock(seen.mutex);
      if (f.kind == ServerFrame::Kind::binary) seen.audio_frames.push_back(f.data);
      if (f.kind == ServerFrame::Kind::closed) {
        ++seen.ends;
        co_return;
      }
    }
  };
  auto talk = [&]() -> awaitable<void> {
    if (extra) co_await extra(c);
    for (;;) {
      co_await c.sleep(ping_period);
      co_await c.ping();
    }
  };
  co_await (read_all() || talk());
}

class LiveSessionFaultTest : public RecordsEvents {
 protected:
  void SetUp() override {
    pulse_ = std::make_unique<PulseServer>();
    pulse_->apply_to_this_process();
    ::setenv("TMPDIR", tmp_.path.c_str(), 1);
    RecordsEvents::SetUp();
  }

  void TearDown() override {
    call("stop_coaching");
    // The receiver task's last act ends the session's workers.
    EXPECT_TRUE(test::wait_until(
        [&] { return count("gemini-status", "connected") == count("gemini-status", "disconnected"); }, 30s));
    RecordsEvents::TearDown();
    EXPECT_FALSE(parlowick::audio::CAPTURING);
    EXPECT_TRUE(test::children_named("parec").empty());
    pulse_.reset();
    ::unsetenv("TMPDIR");
  }

  Reply call(const std::string& name, Json args = Json::object()) { return test::call_command(name, std::move(args)); }

  Reply start(const FaultProxy& proxy, const std::string& query = QUERY) {
    return call("start_coaching", {{"micDevice", PulseServer::MIC_1},
                                   {"speakerDevice", PulseServer::SPEAKER_MONITOR},
                                   {"serverUrl", "ws://127.0.0.1:" + std::to_string(proxy.port()) + query},
                                   {"mode", "coaching"}});
  }

  bool disconnected_within(std::chrono::milliseconds timeout) {
    return test::wait_until([&] { return count("gemini-status", "disconnected") > 0; }, timeout);
  }

  test::TempDir tmp_{"parlowick-net-fault"};
  std::unique_ptr<PulseServer> pulse_;
};

// The connection stalls for a minute in both directions and every connection stays
// open: the 10-second rule ends the session's connection, but the capture goes on and
// the recording holds every sample of the tones played meanwhile; memory stays within
// the queues' bounds.
TEST_F(LiveSessionFaultTest, AMinuteLongStallLosesNoSampleOfTheRecording) {
  Seen seen;
  ScriptedServer server([&](ScriptedConnection& c) { return coaching_script(c, seen, 3s); });
  FaultProxy proxy(server.port());
  ASSERT_TRUE(start(proxy).ok);
  // The tones start once the capture delivers, so that each is recorded whole.
  ASSERT_TRUE(test::wait_until([&] { return seen.frames().size() >= 10; }, 20s));
  constexpr double TONE_S = 64;
  auto mic = pulse_->play_tone(PulseServer::MIC_1, 440, 0.3, TONE_S);
  auto speaker = pulse_->play_tone(PulseServer::SPEAKER, 660, 0.3, TONE_S);
  std::this_thread::sleep_for(2s);

  proxy.stall();
  const long rss_at_stall = resident_kb();
  long rss_max = rss_at_stall;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(500ms);
    rss_max = std::max(rss_max, resident_kb());
  }
  EXPECT_EQ(count("gemini-status", "disconnected"), 1);
  EXPECT_EQ(log_count("[relay] heartbeat timeout — no server messages for 10s"), 1);
  EXPECT_TRUE(parlowick::audio::CAPTURING) << "the capture goes on until stop_coaching";
  proxy.resume();
  ASSERT_NE(mic.wait(15s), -1);
  ASSERT_NE(speaker.wait(5s), -1);
  std::this_thread::sleep_for(1s);  // the tones' end on its way to the recording
  Reply stopped = call("stop_coaching");
  ASSERT_TRUE(stopped.ok) << stopped.error;
  ASSERT_TRUE(stopped.value.is_string());

  const Channels recorded = read_recording(stopped.value.get<std::string>());
  for (int side : {0, 1}) {
    SCOPED_TRACE("side " + std::to_string(side));
    const ToneSpan tone = tone_span(recorded.side[side]);
    EXPECT_NEAR(tone.seconds, TONE_S, 0.05);
    RecordProperty("tone_seconds_" + std::to_string(side), std::to_string(tone.seconds));
    EXPECT_EQ(tone.silent_blocks, 0);
  }
  // The session's queues hold about 1.3 MB; a client that kept what it could not send
  // would hold the stalled minute of both sources, 3.8 MB.
  EXPECT_LT(rss_max - rss_at_stall, 3 * 1024) << "kB";
  RecordProperty("rss_growth_kb", std::to_string(rss_max - rss_at_stall));
  EXPECT_EQ(count("gemini-status", "disconnected"), 1);

  // Once the network is back, the session can be taken up again (as the UI reconnects).
  ASSERT_TRUE(start(proxy, QUERY + "&reconnect_id=trk-1").ok);
  std::lock_guard lock(seen.mutex);
  ASSERT_EQ(seen.targets.size(), 2u);
  EXPECT_EQ(seen.targets[1], QUERY + "&reconnect_id=trk-1");
}

// Delays and a stall shorter than the 10-second rule: the session goes on, and the
// server gets every chunk of the recording, in order.
TEST_F(LiveSessionFaultTest, ShortStallsAndDelaysLoseNoChunk) {
  Seen seen;
  ScriptedServer server([&](ScriptedConnection& c) { return coaching_script(c, seen, 1s); });
  FaultProxy proxy(server.port());
  // Noise, so that every chunk differs from every other.
  const fs::path noise = test::write_noise_wav(tmp_.path / "noise.wav", 30);
  auto mic = pulse_->play_wav(PulseServer::MIC_1, noise);
  auto speaker = pulse_->play_wav(PulseServer::SPEAKER, noise);
  proxy.delay(300ms);
  ASSERT_TRUE(start(proxy).ok);
  std::this_thread::sleep_for(3s);
  proxy.stall();
  std::this_thread::sleep_for(5s);
  proxy.resume();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(count("gemini-status", "disconnected"), 0);
  Reply stopped = call("stop_coaching");
  ASSERT_TRUE(stopped.ok);
  ASSERT_TRUE(stopped.value.is_string());
  ASSERT_TRUE(test::wait_until([&] { std::lock_guard lock(seen.mutex); return seen.ends == 1; }, 15s));
  EXPECT_EQ(log_count("[relay] heartbeat timeout — no server messages for 10s"), 0);

  const Channels recorded = read_recording(stopped.value.get<std::string>());
  std::string sent[2];
  for (const auto& frame : seen.frames()) {
    ASSERT_EQ(frame.size(), 3201u);
    sent[frame[0] == 1] += frame.substr(1);
  }
  for (int side : {0, 1}) {
    SCOPED_TRACE("side " + std::to_string(side));
    // Frames still queued at the stop are dropped (the session is over); before that,
    // not one chunk is missing.
    const std::size_t common = std::min(sent[side].size(), recorded.side[side].size());
    EXPECT_GE(common + 5 * 3200, recorded.side[side].size());
    EXPECT_GT(common, 80u * 3200);
    EXPECT_TRUE(sent[side].compare(0, common, recorded.side[side], 0, common) == 0) << "a chunk is missing or out of order";
  }
}

// A cut-off in the middle of a frame, either way: "disconnected" once, at once rather
// than by the 10-second rule, nothing half-received relayed, and the capture goes on
// until the UI stops and reconnects.
TEST_F(LiveSessionFaultTest, CutOffsDisconnectOnceAndTheSessionCanReconnect) {
  struct Case {
    std::string name;
    Direction direction;
    std::uint64_t after_bytes;
    Cut how;
    bool big_message;  // the server sends a message of 300 kB a second after audio came
  };
  const Case cases[] = {
      {"reset while an audio frame goes up", Direction::upstream, 5000, Cut::reset, false},
      {"end of stream in the middle of a server message", Direction::downstream, 100'000, Cut::close, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    std::function<awaitable<void>(ScriptedConnection&)> big_message;
    if (c.big_message) {
      big_message = [&seen](ScriptedConnection& conn) -> awaitable<void> {
        while (seen.frames().empty()) co_await conn.sleep(100ms);
        co_await conn.sleep(1s);
        std::string text = R"({"type":"turn","speaker":"big","pad":")" + std::string(300'000, 'x') + R"("})";
        co_await conn.send_text(std::move(text));
      };
    }
    ScriptedServer server([&](ScriptedConnection& conn) { return coaching_script(conn, seen, 3s, big_message); });
    FaultProxy proxy(server.port());
    auto mic = pulse_->play_tone(PulseServer::MIC_1, 440, 0.3, 20);
    ASSERT_TRUE(start(proxy).ok);
    ASSERT_TRUE(test::wait_until([&] { return !seen.frames().empty(); }, 20s)) << "no audio came";
    proxy.cut_after(c.direction, c.after_bytes, c.how);

    EXPECT_TRUE(disconnected_within(5s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count("gemini-status", "disconnected"), 1);
    EXPECT_EQ(log_count("[relay] disconnected"), 1);
    EXPECT_EQ(log_count("[relay] heartbeat timeout — no server messages for 10s"), 0);
    if (c.big_message) {
      EXPECT_EQ(count("turn-signal", "big"), 0) << "half a message relayed";
    }
    EXPECT_TRUE(parlowick::audio::CAPTURING) << "the capture goes on until stop_coaching";

    // The UI's reconnection: stop, then start again with the tracking id.
    Reply stopped = call("stop_coaching");
    ASSERT_TRUE(stopped.ok);
    ASSERT_TRUE(stopped.value.is_string());
    EXPECT_TRUE(fs::exists(stopped.value.get<std::string>()));
    proxy.pass();
    ASSERT_TRUE(start(proxy, QUERY + "&reconnect_id=trk-1").ok);
    EXPECT_EQ(count("gemini-status", "connected"), 2);
    {
      std::lock_guard lock(seen.mutex);
      ASSERT_EQ(seen.targets.size(), 2u);
      EXPECT_EQ(seen.targets[1], QUERY + "&reconnect_id=trk-1");
    }
    ASSERT_TRUE(call("stop_coaching").ok);
    ASSERT_TRUE(test::wait_until([&] { return count("gemini-status", "disconnected") == 2; }, 20s));
    clear_events();
  }
}

// A 16 kHz stereo recording of noise, as a live session leaves it.
void write_noise_recording(const fs::path& path, int seconds) {
  const auto data_bytes = static_cast<std::uint32_t>(seconds * 64000);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(parlowick::audio::write_wav_header(fd, data_bytes), 0);
  std::mt19937 random(7);
  std::vector<char> data(data_bytes);
  for (auto& b : data) b = static_cast<char>(random() & 0x3f);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

class UploadFaultTest : public RecordsEvents {
 protected:
  void SetUp() override {
    // ffmpeg inherits this, so the run's final check sees any ffmpeg left behind.
    ::setenv(test::PROCESS_MARKER, test::PROCESS_MARKER_VALUE, 1);
    RecordsEvents::SetUp();
  }

  Reply upload(const FaultProxy& proxy, const fs::path& wav) {
    return test::call_command("upload_session", {{"wavPath", wav.string()},
                                                 {"apiUrl", api_url(proxy)},
                                                 {"token", "tok-secret"},
                                                 {"duration", 10},
                                                 {"context", nullptr},
                                                 {"trackingId", "trk-1"}});
  }

  static std::string api_url(const FaultProxy& proxy) { return "http://127.0.0.1:" + std::to_string(proxy.port()); }

  test::TempDir dir_{"parlowick-upload-fault"};
};

// Cut-offs while the compressed recording goes up or the answer comes back leave the
// recording and its compressed copy for "Retry", with an error text the UI can place;
// a slow network only takes longer.
TEST_F(UploadFaultTest, CutOffsKeepTheFilesForRetryAndDelaysOnlySlowTheUpload) {
  struct Case {
    std::string name;
    std::function<void(FaultProxy&)> fault;
    std::string error;      // the error's beginning; empty: the upload succeeds
    bool server_has_it;     // whether the request reached the server whole
  };
  const std::string url_part = "/api/sessions/upload?duration=10&tracking_id=trk-1)";
  const Case cases[] = {
      {"reset in the middle of the body",
       [](FaultProxy& p) { p.cut_after(Direction::upstream, 20'000, Cut::reset); },
       "upload request: error sending request for url (",
       false},
      {"end of stream instead of the answer",
       [](FaultProxy& p) { p.cut_after(Direction::downstream, 0, Cut::close); },
       "upload request: error sending request for url (",
       true},
      {"end of stream in the middle of the answer's body",
       [](FaultProxy& p) { p.cut_after(Direction::downstream, 30'000, Cut::close); },
       "upload parse: error reading a body from connection: partial message",
       true},
      {"a slow network", [](FaultProxy& p) { p.delay(200ms); }, "", true},
  };
  test::HttpTestServer server;
  // An answer long enough to be cut in its body.
  server.respond_with({200, "application/json", R"({"id":"s-7","notes":")" + std::string(100'000, 'n') + R"("})"});
  FaultProxy proxy(server.port());
  const fs::path wav = dir_.path / "session-1.wav";
  const fs::path ogg = dir_.path / "session-1.ogg";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_noise_recording(wav, 10);
    clear_events();
    proxy.pass();
    c.fault(proxy);
    const std::size_t requests_before = server.requests().size();

    Reply reply = upload(proxy, wav);
    if (c.error.empty()) {
      ASSERT_TRUE(reply.ok) << reply.error;
      EXPECT_EQ(reply.value, "s-7");
      const auto got = server.requests().back();
      EXPECT_EQ(got.headers.at("content-type"), "audio/ogg");
      EXPECT_EQ(std::to_string(got.body_size), got.headers.at("content-length"));
      EXPECT_FALSE(fs::exists(wav));
      EXPECT_FALSE(fs::exists(ogg));
      continue;
    }
    ASSERT_FALSE(reply.ok);
    EXPECT_TRUE(reply.error.starts_with(c.error)) << reply.error;
    if (c.error.starts_with("upload request")) {
      EXPECT_TRUE(reply.error.starts_with(c.error + api_url(proxy) + url_part)) << reply.error;
    }
    EXPECT_EQ(statuses(), (std::vector<std::string>{"compressing", "uploading"}));
    EXPECT_TRUE(fs::exists(wav));
    EXPECT_TRUE(fs::exists(ogg));
    EXPECT_EQ(server.requests().size(), requests_before + c.server_has_it);

    // "Retry" once the network is back.
    proxy.pass();
    Reply retry = upload(proxy, wav);
    ASSERT_TRUE(retry.ok) << retry.error;
    EXPECT_EQ(retry.value, "s-7");
    EXPECT_FALSE(fs::exists(wav));
    EXPECT_FALSE(fs::exists(ogg));
  }
  EXPECT_TRUE(test::children_named("ffmpeg").empty()) << "an ffmpeg child is left (alive or unreaped)";
}

}  // namespace
