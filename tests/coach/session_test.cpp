// The coaching session against scripted WebSocket servers on loopback and a private
// PulseAudio daemon: opening exchange, relay, liveness, audio out and speech in.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>

#include "audio/state.h"
#include "coach/ws_server.h"
#include "coach_text/protocol.h"
#include "coach_text/session.h"
#include "commands.h"
#include "net/websocket.h"
#include "shell/events.h"
#include "support/call_command.h"
#include "support/certificates.h"
#include "support/pulse.h"
#include "support/sanitizers.h"

namespace ct = parlowick::coach_text;
namespace fs = std::filesystem;
using boost::asio::awaitable;
using parlowick::Json;
using parlowick::test::PulseServer;
using parlowick::test::ScriptedConnection;
using parlowick::test::ScriptedServer;
using parlowick::test::ServerFrame;
using parlowick::test::raw_frame;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Holds a percent escape, so comparing the request target with QUERY also shows that the escape
// reaches the server neither decoded nor encoded a second time. RelaysEveryServerMessageInOrder
// searches every log line for a word from this value.
const std::string TOKEN = "tok%2Fsecret-123";
const std::string QUERY = "/ws?token=" + TOKEN + "&mode=coaching&language=multi";

// Payloads are kept parsed, so tests compare JSON values, including null and arrays, rather than
// text.
struct Event {
  std::string name;
  Json payload;
};

using Reply = parlowick::shell::Responder::Reply;

// What a script saw, read by the test.
struct Seen {
  // Guards all the fields below: the script fills them in while the test is still running and
  // reading.
  std::mutex mutex;
  std::string start_message;
  std::string target;
  std::map<std::string, std::string> headers;
  std::vector<std::string> audio_frames;
  std::vector<ServerFrame> ends;  // how each connection ended

  // Keeps only binary and closed frames; any other kind passes through unrecorded. A test that
  // needs a text frame, such as the start message, must take it from its own read.
  void add_frame(const ServerFrame& f) {
    std::lock_guard lock(mutex);
    if (f.kind == ServerFrame::Kind::binary) audio_frames.push_back(f.data);
    if (f.kind == ServerFrame::Kind::closed) ends.push_back(f);
  }
  // Returns a copy, so the caller can walk the frames without holding the lock while the script
  // adds more.
  std::vector<std::string> frames() {
    std::lock_guard lock(mutex);
    return audio_frames;
  }
  std::size_t end_count() {
    std::lock_guard lock(mutex);
    return ends.size();
  }
};

// Reads the start message and answers "ready".
awaitable<void> open_session(ScriptedConnection& c, Seen& seen, std::string ready = R"({"type":"ready","tracking_id":"trk-1"})") {
  // The first read has to be the start message, so this must run before anything else reads from
  // the connection.
  ServerFrame start = co_await c.read();
  {
    // The lock lives in its own block so that it is released before the co_await below. Held
    // across a suspension, it would block the test for as long as the send takes.
    std::lock_guard lock(seen.mutex);
    seen.start_message = start.data;
    seen.target = c.target();
    seen.headers = c.headers();
  }
  // An empty `ready` means no answer at all. The practice test uses that to send audio first and
  // its own ready afterwards.
  if (!ready.empty()) co_await c.send_text(std::move(ready));
}

// Reads every frame until the client closes.
awaitable<void> read_all(ScriptedConnection& c, Seen& seen) {
  // The closed frame is recorded before the loop ends, so a test that waits for end_count() also
  // knows that every earlier frame is already in `seen`.
  for (;;) {
    ServerFrame f = co_await c.read();
    seen.add_frame(f);
    if (f.kind == ServerFrame::Kind::closed) co_return;
  }
}

// Has no end of its own: it runs until the other side of a `||` finishes and cancels it, or until
// a call throws. The first ping goes out one full period after the start, not at once.
awaitable<void> ping_every(ScriptedConnection& c, std::chrono::milliseconds period) {
  for (;;) {
    co_await c.sleep(period);
    co_await c.ping();
  }
}

// Reads until the client closes, pinging so that the session stays alive.
awaitable<void> stay_alive(ScriptedConnection& c, Seen& seen) { co_await (read_all(c, seen) || ping_every(c, 3s)); }

// 24 kHz s16le mono tone, as the server's speech frames carry it.
std::string speech_tone(double seconds, double frequency = 440) {
  std::string bytes;
  // One sample is two bytes: 0.1 s gives 2,400 samples and 4,800 bytes. The peak of 12,000 stays
  // well inside the 16-bit range, and the practice test sets its detection threshold against it.
  const int n = static_cast<int>(seconds * 24000);
  for (int i = 0; i < n; ++i) {
    auto s = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * frequency * i / 24000));
    // Low byte first, written out by hand so that the result is little-endian whatever the host's
    // byte order is.
    bytes.push_back(static_cast<char>(s & 0xff));
    bytes.push_back(static_cast<char>((s >> 8) & 0xff));
  }
  return bytes;
}

// Gives each test its own PulseAudio server, temporary directory and event list. The event sink
// and the environment belong to the whole process, so SetUp installs them and TearDown takes them
// back; two of these tests cannot share a process at the same time.
class CoachSessionTest : public ::testing::Test {
 protected:
  // The audio server and TMPDIR have to be in place before the first command, since the tests look
  // for recordings under tmp_ and feed devices of this server only.
  void SetUp() override {
    pulse_ = std::make_unique<PulseServer>();
    pulse_->apply_to_this_process();
    ::setenv("TMPDIR", tmp_.path.c_str(), 1);
    // Events can arrive while the test thread reads the list, hence the lock. The lambda captures
    // `this`, so the sink must be removed before the fixture goes away.
    parlowick::shell::set_event_sink([this](const std::string& name, const std::string& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({name, Json::parse(payload)});
    });
  }

  void TearDown() override {
    // The result is ignored because many tests have already stopped, and a second stop simply
    // returns null.
    call("stop_coaching");
    // The receiver task's last act ends the session's workers.
    wait_for([&] { return count("gemini-status", "connected") == count("gemini-status", "disconnected"); }, 30s);
    // The wait above ignores its own result, so the comparison is repeated here to report both
    // counts. A test whose sessions never connected passes at once with 0 and 0.
    EXPECT_EQ(count("gemini-status", "connected"), count("gemini-status", "disconnected"));
    // Removed only after the sessions have ended, so that their last events are still counted
    // above.
    parlowick::shell::set_event_sink(nullptr);
    EXPECT_FALSE(parlowick::audio::CAPTURING);
    // Has to be checked before pulse_ is reset: recorders that died along with their server would
    // hide a capture that had left them running.
    EXPECT_TRUE(parlowick::test::children_named("parec").empty());
    pulse_.reset();
    ::unsetenv("TMPDIR");
  }

  // The default of 90 s leaves room for an opening that runs into the 30-second limit, which one
  // test waits out on purpose.
  Reply call(const std::string& name, Json args = Json::object(), std::chrono::seconds timeout = 90s) {
    return parlowick::test::call_command(name, std::move(args), timeout);
  }

  // The second source is the monitor of the speaker, so whatever a test plays to SPEAKER is
  // captured as system audio.
  Json coaching_args(const std::string& url, const std::string& mode = "coaching") {
    return {{"micDevice", PulseServer::MIC_1},
            {"speakerDevice", PulseServer::SPEAKER_MONITOR},
            {"serverUrl", url},
            {"mode", mode}};
  }

  // Returns a snapshot, so callers can loop over it while the sink goes on adding events.
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The session's events and log lines, without the capture's level events.
  std::vector<Event> session_events() {
    std::vector<Event> out;
    for (auto& e : events()) {
      // Level events come at the pace of the capture, so leaving them in would make any comparison
      // of the whole sequence depend on timing.
      if (e.name != "audio-level" && e.name != "audio-level-speaker") out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (auto& e : events()) {
      if (e.name != "debug-log") continue;
      // "[HH:MM:SS.mmm] message"
      std::string line = e.payload.get<std::string>();
      // Cuts at the first "] ", which belongs to the time stamp: "[12:00:00.000] [relay]
      // connected" has it at index 13, so the text from 15 on, "[relay] connected", remains with
      // its own bracketed prefix intact.
      out.push_back(line.substr(line.find("] ") + 2));
    }
    return out;
  }
  // Both name and payload must match, so the same event with another payload does not count.
  int count(const std::string& name, const Json& payload) {
    int n = 0;
    for (auto& e : events()) n += e.name == name && e.payload == payload;
    return n;
  }
  bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    return parlowick::test::wait_until(ready, timeout);
  }
  bool wait_disconnected(std::chrono::milliseconds timeout = 20s) {
    // Satisfied by one or more such events. A test that must rule out a second one checks for
    // exactly 1 afterwards, usually after a pause.
    return wait_for([&] { return count("gemini-status", "disconnected") > 0; }, timeout);
  }
  // Searches all levels below the temporary directory, so the tests do not depend on where in it a
  // recording is placed. The order of the result is unspecified.
  std::vector<fs::path> recordings() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& entry : fs::recursive_directory_iterator(tmp_.path, ec)) {
      if (entry.path().extension() == ".wav") out.push_back(entry.path());
    }
    return out;
  }

  parlowick::test::TempDir tmp_{"parlowick-coach"};
  std::unique_ptr<PulseServer> pulse_;
  // Guards events_ and nothing else. events() takes it and it is not recursive, so none of the
  // helpers that read events may be called while it is held.
  std::mutex mutex_;
  std::vector<Event> events_;
};

// Each server or address fails at a different step: resolving, connecting, the HTTP upgrade, or
// the exchange before ready. All of them must end the same way: an error reply, no running capture
// and no .wav file.
TEST_F(CoachSessionTest, OpeningFailuresStopTheCaptureAndDeleteThePartialRecording) {
  Seen seen;
  ScriptedServer error_first([&](ScriptedConnection& c) -> awaitable<void> {
    co_await c.read();
    // Arrives before ready and so must not be relayed; the check on session_events() after the
    // loop would catch it as a transcript event.
    co_await c.send_text(R"({"type":"transcript","speaker":"You","text":"early","final":true})");
    co_await c.send_text(R"({"type":"error","message":"Your plan has no minutes left"})");
    // Keeps the connection open, so that the reported failure can only come from the error message
    // and not from a close.
    co_await c.sleep(5s);
  });
  ScriptedServer closes_first([&](ScriptedConnection& c) -> awaitable<void> {
    co_await c.read();
    // Audio before ready is neither an answer nor an error: the expected message names the close
    // that follows it.
    co_await c.send_binary(speech_tone(0.1));
    co_await c.close();
  });
  ScriptedServer resets_first([&](ScriptedConnection& c) -> awaitable<void> {
    co_await c.read();
    c.reset();
  });
  ScriptedServer oversized_first([&](ScriptedConnection& c) -> awaitable<void> {
    co_await c.read();
    // The header announces 64 MiB but no payload follows, so the client has to refuse on the
    // announced length alone, without waiting for the data.
    std::string header = raw_frame(0x2, "", true, 64ull << 20);
    co_await c.send_raw(std::move(header));
    co_await c.read();  // answers the client's close frame
  });
  ScriptedServer refuses([&](ScriptedConnection&) -> awaitable<void> { co_return; }, {.refuse_status = 403});
  // Nothing listens on this port, so connecting to it is refused at the TCP level, unlike the 403
  // above, which comes from a server that did accept the connection.
  const int closed_port = parlowick::test::free_port();

  struct Case {
    std::string url, error;
  };
  // The expected texts are compared whole. 104 and 111 are Linux's ECONNRESET and ECONNREFUSED.
  const Case cases[] = {
      {error_first.url(QUERY), "Your plan has no minutes left"},
      {closes_first.url(QUERY), "server closed before ready"},
      {resets_first.url(QUERY), "Connection reset by peer (os error 104)"},
      {oversized_first.url(QUERY), "The WebSocket message exceeded the locally configured limit"},
      {refuses.url(QUERY), "HTTP error: 403 Forbidden"},
      {"ws://no-such-host.invalid/ws?token=x", "could not resolve to any address"},
      {"ws://127.0.0.1:" + std::to_string(closed_port) + "/ws", "Connection refused (os error 111)"},
      {"http://127.0.0.1:1/ws", "URL scheme not supported: http"},
  };
  for (const auto& c : cases) {
    // The cases run one after the other in the same process, so each must release the capture;
    // otherwise the next would fail with "Already capturing" instead of its own error.
    Reply reply = call("start_coaching", coaching_args(c.url));
    EXPECT_FALSE(reply.ok) << c.url;
    EXPECT_EQ(reply.error, c.error) << c.url;
    EXPECT_FALSE(parlowick::audio::CAPTURING) << c.url;
    EXPECT_TRUE(recordings().empty()) << c.url << ": the partial recording is left behind";
  }
  const auto logs = log_lines();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[relay] server error: Your plan has no minutes left"), logs.end());
  // Nothing but log lines and the recordings' announcements, and no event of a session.
  for (const auto& e : session_events()) EXPECT_TRUE(e.name == "debug-log" || e.name == "recording-started") << e.name;

  // A later start works.
  ScriptedServer good([&](ScriptedConnection& c) -> awaitable<void> {
    co_await open_session(c, seen);
    co_await stay_alive(c, seen);
  });
  ASSERT_TRUE(call("start_coaching", coaching_args(good.url(QUERY))).ok);
  // Exactly 1 also shows that none of the eight failed openings had reported itself as connected.
  EXPECT_EQ(count("gemini-status", "connected"), 1);
}

// The same server serves the untrusted, the wrong-host and the successful attempt, so only the
// client's trust setting and the host name it dials differ between them.
TEST_F(CoachSessionTest, SecureConnectionsCheckTheCertificateAndHostName) {
  parlowick::test::TestCertificates certs("localhost");
  Seen seen;
  ScriptedServer server(
      [&](ScriptedConnection& c) -> awaitable<void> {
        co_await open_session(c, seen);
        co_await stay_alive(c, seen);
      },
      {.cert = certs.cert, .key = certs.key});

  // Not trusted: the test CA is not in the trust store.
  ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  Reply untrusted = call("start_coaching", coaching_args(server.url(QUERY, "localhost")));
  EXPECT_FALSE(untrusted.ok);
  EXPECT_NE(untrusted.error.find("certificate verify failed"), std::string::npos) << untrusted.error;

  // Trusted the normal way, through OpenSSL's trust settings.
  ::setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
  // Dials the same loopback server by address. The certificate was made for "localhost", so trust
  // now succeeds and only the name check can fail.
  Reply wrong_host = call("start_coaching", coaching_args(server.url(QUERY, "127.0.0.1")));
  EXPECT_FALSE(wrong_host.ok);
  EXPECT_NE(wrong_host.error.find("TLS handshake failed"), std::string::npos) << wrong_host.error;
  EXPECT_NE(wrong_host.error.find("IP address mismatch"), std::string::npos) << wrong_host.error;

  // Expired, though for the right host and from a trusted authority.
  parlowick::test::ExpiredCertificate expired("localhost");
  ScriptedServer expired_server([&](ScriptedConnection& c) { return open_session(c, seen); },
                                {.cert = expired.cert, .key = expired.key});
  ::setenv("SSL_CERT_FILE", expired.ca.c_str(), 1);
  // The trust store was switched to this certificate's own authority first, so that an unknown
  // issuer cannot be the reason for the failure.
  Reply outdated = call("start_coaching", coaching_args(expired_server.url(QUERY, "localhost")));
  EXPECT_FALSE(outdated.ok);
  // Fixes the beginning and the end of the message and leaves the middle free, where the TLS
  // library puts its own wording.
  EXPECT_TRUE(outdated.error.starts_with("TLS handshake failed: ")) << outdated.error;
  EXPECT_TRUE(outdated.error.ends_with(": certificate has expired")) << outdated.error;
  EXPECT_FALSE(parlowick::audio::CAPTURING);

  ::setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
  Reply ok = call("start_coaching", coaching_args(server.url(QUERY, "localhost")));
  ::unsetenv("SSL_CERT_FILE");
  // The variable is unset before this line because a failed ASSERT leaves the test at once, and
  // the setting would then carry over to later tests in the process. The checks before it are
  // EXPECTs, which do not return.
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(count("gemini-status", "connected"), 1);
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.target, QUERY);
}

// Compares the complete sequence of events and log lines with a table, so a missing, extra or
// reordered entry fails the test, not only a wrong payload.
TEST_F(CoachSessionTest, RelaysEveryServerMessageInOrder) {
  Seen seen;
  // Six of these must leave no trace: the interim transcript, the text that is not JSON, the
  // second ready, the unknown type, the negative number of seconds and the transcript with a
  // repeated key. The error message, unlike one before ready, is relayed and does not end the
  // session.
  const char* script[] = {
      R"({"type":"transcript","speaker":"Them","text":"So, tell me","final":false})",
      R"({"final":true,"text":"So, tell me about you","speaker":"Them","type":"transcript"})",
      R"({"type":"tip_delta","text":"Mention"})",
      R"(not json)",
      R"({"type":"tip_delta","text":"Mention the launch"})",
      R"({"type":"tip_done","text":"Mention the launch."})",
      R"({"type":"ready","tracking_id":"again"})",
      R"({"type":"interviewer","text":"Why us?"})",
      R"({"type":"turn","speaker":"You"})",
      R"({"type":"unknown_kind","text":"x"})",
      R"({"type":"tts_start"})",
      R"({"type":"duration_warning","remaining_secs":300})",
      R"({"type":"duration_warning","remaining_secs":-5})",
      R"({"type":"duration_limit"})",
      R"({"type":"error","message":"Transcription lagging"})",
      R"({"type":"transcript","speaker":"You","text":"Sure","final":true,"final":true})",
  };
  ScriptedServer server([&](ScriptedConnection& c) -> awaitable<void> {
    co_await open_session(c, seen);
    co_await c.sleep(300ms);
    for (const char* text : script) co_await c.send_text(text);
    co_await c.close();
  });
  Json args = coaching_args(server.url(QUERY));
  // Ten characters but twelve bytes in UTF-8, as each é takes two. The expected log line says "10
  // chars", so the length is counted in characters.
  args["context"] = "Résumé: PM";
  args["includeResume"] = true;
  ASSERT_TRUE(call("start_coaching", args).ok);
  ASSERT_TRUE(wait_disconnected());
  // Leaves time for anything emitted after the disconnect, which would then show up as an extra
  // entry in the size check below.
  std::this_thread::sleep_for(300ms);

  // Log lines and events, in the order in which they were emitted.
  std::vector<std::pair<std::string, Json>> got;
  {
    // The n-th debug-log event is paired with the n-th stripped line. The two lists are separate
    // snapshots, so the pairing relies on logging having settled, hence the pause above.
    std::size_t log_index = 0;
    const auto logs = log_lines();
    for (const auto& e : session_events()) {
      if (e.name == "debug-log") got.emplace_back("log", logs[log_index++]);
      else got.emplace_back(e.name, e.payload);
    }
  }
  // Only the value of the token is replaced; the rest of the address stays readable in the log.
  const std::string masked = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws?token=***&mode=coaching&language=multi";
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got[0].second.is_string());
  // The recording's path cannot be known in advance, so the first entry is compared with itself.
  // Its event name is still checked, and the line above makes sure that it is a string.
  const std::vector<std::pair<std::string, Json>> expected = {
      {"recording-started", got[0].second},
      {"log", "[relay] connecting to " + masked},
      {"log", "[relay] connected"},
      {"log", "[relay] sending context (10 chars)"},
      {"tracking-id", "trk-1"},
      {"log", "[relay] server ready"},
      {"gemini-status", "connected"},
      {"log", "[coach] Them: So, tell me about you"},
      {"transcript-final", Json::array({"Them", "So, tell me about you"})},
      {"suggestion-delta", "Mention"},
      {"suggestion-delta", "Mention the launch"},
      {"log", "[coach] tip: Mention the launch."},
      {"suggestion-done", "Mention the launch."},
      {"log", "[practice] interviewer: Why us?"},
      {"interviewer-text", "Why us?"},
      {"turn-signal", "You"},
      {"tts-start", nullptr},
      {"log", "[coach] duration warning: 300s remaining"},
      {"duration-warning", 300},
      {"log", "[coach] duration limit reached"},
      {"duration-limit", nullptr},
      {"log", "[coach] server error: Transcription lagging"},
      {"server-error", "Transcription lagging"},
      {"log", "[relay] disconnected"},
      {"gemini-status", "disconnected"},
  };
  // Must be an ASSERT, because the loop below indexes both lists up to the length of `expected`.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].first, expected[i].first) << i;
    EXPECT_EQ(got[i].second, expected[i].second) << i;
  }
  // Numbers stay numbers.
  for (const auto& e : events()) {
    if (e.name == "duration-warning") {
      // JSON equality treats 300 and 300.0 as the same value, so the table above could not tell an
      // integer from a floating-point number.
      EXPECT_TRUE(e.payload.is_number_unsigned());
    }
  }
  for (const auto& e : events()) {
    if (e.name == "debug-log") {
      EXPECT_EQ(e.payload.get<std::string>().find("secret"), std::string::npos);
    }
  }
  std::lock_guard lock(seen.mutex);
  // Compared as text, which also fixes the key order, the unescaped UTF-8 and the renaming of
  // includeResume to include_resume.
  EXPECT_EQ(seen.start_message, R"({"context":"Résumé: PM","include_resume":true,"mode":"coaching","type":"start"})");
  EXPECT_EQ(seen.target, QUERY);
  // The upgrade request must carry neither header; the token travels in the query alone.
  EXPECT_EQ(seen.headers.count("user-agent"), 0u);
  EXPECT_EQ(seen.headers.count("authorization"), 0u);
}

// Pings alone must hold the session open, and once they stop the heartbeat must end it, although
// the client itself is still sending.
TEST_F(CoachSessionTest, PingsKeepASilentConnectionAliveAndSilenceEndsIt) {
  Seen seen;
  ScriptedServer server([&](ScriptedConnection& c) -> awaitable<void> {
    // Runs outside the `||` below, so the start message is consumed before read_all begins to
    // collect audio.
    co_await open_session(c, seen);
    // Audio keeps coming from the client; only what the server sends counts.
    co_await (read_all(c, seen) || [&]() -> awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        co_await c.sleep(5s);
        co_await c.ping();
      }
      // Stays in the script without sending. If this branch returned, the `||` would cancel the
      // reading and the script would end, and the session might then end for a reason other than
      // the heartbeat.
      co_await c.sleep(60s);
    }());
  });
  // Taken before the call, so the opening is included. Pings at 5, 10 and 15 s plus 10 s of
  // silence put the end at about 25 s; the lower bound of 24 s leaves a second of tolerance.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(call("start_coaching", coaching_args(server.url(QUERY))).ok);
  ASSERT_TRUE(wait_disconnected(40s));
  const auto lasted = std::chrono::steady_clock::now() - started;
  // Three pings at 5 s intervals, then 10 s of silence.
  EXPECT_GE(lasted, 24s);
  const auto logs = log_lines();
  auto timeout = std::find(logs.begin(), logs.end(), "[relay] heartbeat timeout — no server messages for 10s");
  ASSERT_NE(timeout, logs.end());
  // The timeout line must be followed directly by the disconnect, so a valid next element is
  // required before it is read.
  ASSERT_NE(timeout + 1, logs.end());
  EXPECT_EQ(*(timeout + 1), "[relay] disconnected");
  EXPECT_EQ(count("gemini-status", "disconnected"), 1);
  // A frame holds 100 ms of one source, so two sources over 25 s make about 500 frames. A sender
  // that stopped with the last ping, or a capture that stalled, would fall behind; 100 is a loose
  // lower bound.
  EXPECT_GT(seen.frames().size(), 100u) << "audio went on while the server was silent";
}

TEST_F(CoachSessionTest, LargeMessagesAreOneFrameAndASlowMessageKeepsTheConnection) {
  // A start message far above Beast's 4,096-byte fragment size, as an imported résumé makes it.
  std::string context;
  while (context.size() < 100'000) context += "Led the payments team through a migration. ";
  // Written by the script before it answers ready. The test reads it only after the tip's event,
  // which the script can cause only later.
  ScriptedConnection::RawFrame start{};
  std::atomic<bool> tip_sent{false};
  Seen seen;
  ScriptedServer server([&](ScriptedConnection& c) -> awaitable<void> {
    // Reads a single raw frame instead of a joined message, so that a start message sent in
    // fragments shows up as fin = false and a truncated payload.
    start = co_await c.read_raw();
    co_await c.send_raw(raw_frame(0x1, R"({"type":"ready"})"));
    // One tip in four fragments over 12 s: more than the 10 s heartbeat, yet never 10 s
    // without a frame.
    const std::string tip = R"({"type":"tip_done","text":"Name the 85,000 figure first."})";
    // The tip has 58 bytes, so a quarter is 14 by integer division. The last piece runs to the end
    // of the string and takes 16, so no byte is lost.
    const std::size_t quarter = tip.size() / 4;
    for (int i = 0; i < 4; ++i) {
      const bool last = i == 3;
      // The first frame carries the text opcode and the others the continuation opcode 0x0; only
      // the last has the final bit set. The client cannot see a complete message until then.
      co_await c.send_raw(raw_frame(i == 0 ? 0x1 : 0x0, tip.substr(i * quarter, last ? std::string::npos : quarter), last));
      // No pause after the last fragment: three pauses of 4 s make up the 12 s.
      if (!last) co_await c.sleep(4s);
    }
    tip_sent = true;
    co_await stay_alive(c, seen);
  });
  Json args = coaching_args(server.url(QUERY));
  args["context"] = context;
  ASSERT_TRUE(call("start_coaching", args).ok);
  ASSERT_TRUE(wait_for([&] { return count("suggestion-done", "Name the 85,000 figure first.") == 1; }, 40s));
  EXPECT_TRUE(tip_sent);
  EXPECT_EQ(count("gemini-status", "disconnected"), 0) << "the heartbeat ended a connection that was receiving";

  EXPECT_TRUE(start.fin);
  EXPECT_EQ(start.opcode, 0x1);
  // Parses without exceptions, so a cut-off message gives a value that is not an object, and the
  // ASSERT below reports its size.
  const Json message = Json::parse(start.payload, nullptr, false);
  ASSERT_TRUE(message.is_object()) << start.payload.size() << " bytes: not the whole message in one frame";
  EXPECT_EQ(message.value("context", ""), context);
}

// Joins the frames each source sent and compares them byte for byte with that source's channel in
// the recording, which finds lost, repeated, swapped and misattributed chunks alike.
TEST_F(CoachSessionTest, LiveAudioReachesTheServerInCaptureOrder) {
  Seen seen;
  ScriptedServer server([&](ScriptedConnection& c) -> awaitable<void> {
    co_await open_session(c, seen);
    co_await stay_alive(c, seen);
  });
  // Noise, so that every chunk differs from every other.
  const fs::path noise = parlowick::test::write_noise_wav(tmp_.path / "noise.wav", 6);
  auto mic_feed = pulse_->play_wav(PulseServer::MIC_1, noise);
  auto speaker_feed = pulse_->play_wav(PulseServer::SPEAKER, noise);
  ASSERT_TRUE(call("start_coaching", coaching_args(server.url(QUERY))).ok);
  // The first byte of a frame names its source: 0 for the microphone, 1 for the system audio.
  auto tagged = [&](char tag) {
    auto frames = seen.frames();
    return std::count_if(frames.begin(), frames.end(), [tag](const std::string& f) { return f[0] == tag; });
  };
  EXPECT_TRUE(wait_for([&] { return tagged(0) >= 20 && tagged(1) >= 20; }, 20s))
      << tagged(0) << " microphone and " << tagged(1) << " system-audio frames";
  Reply stopped = call("stop_coaching");
  ASSERT_TRUE(stopped.ok);
  ASSERT_TRUE(stopped.value.is_string());
  ASSERT_TRUE(wait_disconnected());
  // The client's disconnect event does not say that the server has read everything. Once the close
  // is recorded, the list of frames is complete.
  ASSERT_TRUE(wait_for([&] { return seen.end_count() == 1; }, 10s));
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_TRUE(seen.ends[0].close_frame);
    EXPECT_FALSE(seen.ends[0].close_code) << "the client's close frame carries no status code";
  }
  EXPECT_EQ(count("gemini-status", "disconnected"), 1);

  // Each source's frames are its channel of the recording, from the start, in order.
  std::ifstream wav(stopped.value.get<std::string>(), std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(wav)), {});
  ASSERT_GT(data.size(), 44u);
  // Drops the 44-byte WAV header, leaving only samples.
  data.erase(0, 44);
  std::string channel[2];
  // Each step is one stereo frame of two 16-bit samples, the microphone's first and the system
  // audio's second. An incomplete frame at the end is skipped.
  for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
    channel[0].append(data, i, 2);
    channel[1].append(data, i + 2, 2);
  }
  std::string sent[2];
  for (const auto& frame : seen.frames()) {
    // One tag byte plus 3,200 bytes, which is 1,600 samples or 100 ms at 16 kHz.
    ASSERT_EQ(frame.size(), 3201u);
    ASSERT_LE(static_cast<unsigned char>(frame[0]), 1);
    sent[frame[0] == 1] += frame.substr(1);
  }
  // The recording pairs the two sources by sample count, so it ends with the shorter.
  for (int side : {0, 1}) {
    const std::size_t common = std::min(sent[side].size(), channel[side].size());
    // Requires two seconds of common data, because comparing two empty strings would succeed and
    // prove nothing.
    EXPECT_GE(common, 20u * 3200) << "source " << side;
    EXPECT_TRUE(sent[side].compare(0, common, channel[side], 0, common) == 0) << "source " << side << " out of order";
  }
}

// Records what the speaker really plays and counts, for each pitch, the 100 ms blocks in which it
// sounds. That shows which parts of the script were played, for how long, and when playback ended.
TEST_F(CoachSessionTest, PracticeModeSpeaksTheInterviewerAndStopSilencesIt) {
  // Each part of the script has its own pitch, so that what is heard tells them apart.
  constexpr double BEFORE_READY = 300, FIRST_LINE = 440, SECOND_LINE = 660;
  Seen seen;
  // Tells the test thread that the long second line has been sent, so the time until the stop is
  // counted from there.
  std::promise<void> second_line_sent;
  ScriptedServer server([&](ScriptedConnection& c) -> awaitable<void> {
    co_await open_session(c, seen, "");  // reads the start message, answers nothing yet
    co_await c.send_binary(speech_tone(1.0, BEFORE_READY));
    co_await c.send_text(R"({"type":"ready"})");
    co_await c.sleep(500ms);
    co_await c.send_text(R"({"type":"tts_start"})");
    co_await c.send_binary(speech_tone(0.3, FIRST_LINE));
    // 0.3 s is 14,400 bytes, so this message has 14,401. The stray byte must not be joined to the
    // next message, where it would shift every sample by one byte and turn the tone into noise.
    std::string odd = speech_tone(0.3, FIRST_LINE) + '\x7f';  // an odd last byte
    co_await c.send_binary(std::move(odd));
    co_await c.send_binary(std::string(1, '\x7f'));                           // no whole sample
    co_await c.sleep(1500ms);  // the device runs dry between the two lines
    // Ten seconds are sent in one go, far more than is played before the stop, so most of it is
    // still waiting when stop_coaching is called.
    co_await c.send_binary(speech_tone(10.0, SECOND_LINE));
    second_line_sent.set_value();
    co_await stay_alive(c, seen);
  });
  // What the default output plays, as the speaker's monitor hears it.
  const fs::path heard = tmp_.path / "heard.raw";
  parlowick::test::Child recorder({"parec", "--device=" + std::string(PulseServer::SPEAKER_MONITOR), "--raw",
                                   "--format=s16le", "--rate=8000", "--channels=1", "--latency-msec=20"},
                                  pulse_->env(), heard);
  // Gives the recorder time to start before the script produces any sound.
  std::this_thread::sleep_for(500ms);
  Json args = coaching_args(server.url(QUERY), "practice");
  ASSERT_TRUE(call("start_coaching", args).ok);
  second_line_sent.get_future().wait();
  std::this_thread::sleep_for(1500ms);
  Reply stopped = call("stop_coaching");
  ASSERT_TRUE(stopped.ok);
  EXPECT_TRUE(stopped.value.is_null()) << "practice makes no recording";
  // Goes on recording after the stop, so that speech that was not silenced would be heard.
  std::this_thread::sleep_for(1500ms);
  recorder.stop();

  // Which pitch each 100 ms of the monitor carries (Goertzel, amplitude per pitch).
  std::ifstream in(heard, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  std::map<double, int> blocks;
  // 1,600 bytes are 800 samples, 100 ms at 8 kHz. The three pitches complete 30, 44 and 66 whole
  // cycles in that time, so a steady tone hardly registers at the other two.
  for (std::size_t i = 0; i + 1600 <= raw.size(); i += 1600) {
    for (double f : {BEFORE_READY, FIRST_LINE, SECOND_LINE}) {
      const double coeff = 2 * std::cos(2 * M_PI * f / 8000);
      double s1 = 0, s2 = 0;
      for (std::size_t j = i; j < i + 1600; j += 2) {
        // The low byte is taken as unsigned, or its sign bit would spread over the high byte; the
        // sign of the sample comes from the high byte.
        double x = static_cast<std::int16_t>(static_cast<unsigned char>(raw[j]) | (raw[j + 1] << 8));
        double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
      }
      // Scaled by 2 / 800, so a sine that fills the block gives its own peak value. The max keeps
      // a tiny negative rounding result away from the square root.
      const double amplitude = 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2)) / 800;
      // The threshold is a quarter of the generated peak of 12,000, so blocks that hold only a
      // short piece of the tone do not count. Even an addition of 0 creates the map entry.
      blocks[f] += amplitude > 3000;
    }
  }
  EXPECT_EQ(blocks[BEFORE_READY], 0) << "speech before ready must not play";
  // The two parts of the first line last 0.6 s together, about six blocks; blocks at the edges may
  // be only partly filled, so four suffice.
  EXPECT_GE(blocks[FIRST_LINE], 4) << "the first line";
  // About 15 blocks are due before the stop. If playback went on through the 1.5 s recorded after
  // it, there would be about 30, so the upper bound of 25 below tells the two apart.
  EXPECT_GE(blocks[SECOND_LINE], 10) << "the line after the pause";
  // 1.5 s of the second line were due before the stop; the other 8.5 s must not sound.
  EXPECT_LE(blocks[SECOND_LINE], 25) << "speech went on after stop_coaching";

  // Practice sends the microphone alone.
  for (const auto& frame : seen.frames()) EXPECT_EQ(frame[0], 0);
  std::lock_guard lock(seen.mutex);
  // Without a context the message has no such key at all, rather than an empty one.
  EXPECT_EQ(seen.start_message, R"({"mode":"practice","type":"start"})");
}

// Resident memory of this process in kB.
long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // A line looks like "VmRSS:   51200 kB". The label is six characters long; stol skips the
    // blanks after it and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  // Returned when the file cannot be read or has no such line.
  return -1;
}

// While the server does not read, the capture must go on, the memory must stay bounded and only
// network chunks may be lost. The recording is the reference: every frame that got through must be
// found in it, in order.
TEST_F(CoachSessionTest, AServerThatStopsReadingCostsDroppedChunksNotTheRecording) {
  Seen seen;
  std::atomic<bool> reading_again{false};
  ScriptedServer server(
      [&](ScriptedConnection& c) -> awaitable<void> {
        co_await open_session(c, seen);
        // Takes a few frames first, so the stall begins in a session whose audio is already
        // flowing.
        for (int i = 0; i < 5; ++i) seen.add_frame(co_await c.read());
        // Stops reading for 30 s, still pinging.
        co_await (c.sleep(30s) || ping_every(c, 3s));
        // Ends the sampling loop in the test. Reading resumes only after this, so the loop covers
        // the whole stall.
        reading_again = true;
        co_await read_all(c, seen);
      },
      {.receive_buffer = 4096});
  // Only the microphone's frames are matched against the recording, so only they need noise, in
  // which no two chunks are alike. Both feeds last 40 s, longer than the stall.
  auto mic_feed = pulse_->play_wav(PulseServer::MIC_1, parlowick::test::write_noise_wav(tmp_.path / "noise.wav", 40));
  auto speaker_feed = pulse_->play_tone(PulseServer::SPEAKER, 880, 0.3, 40);
  ASSERT_TRUE(call("start_coaching", coaching_args(server.url(QUERY))).ok);
  // The baseline is taken once the session is open, so what the opening itself allocates does not
  // count as growth.
  const long rss_at_start = resident_kb();
  long rss_max = rss_at_start;
  while (!reading_again) {
    std::this_thread::sleep_for(1s);
    rss_max = std::max(rss_max, resident_kb());
    EXPECT_TRUE(parlowick::audio::CAPTURING);
  }
  std::this_thread::sleep_for(1s);
  Reply stopped = call("stop_coaching");
  ASSERT_TRUE(stopped.ok);
  ASSERT_TRUE(stopped.value.is_string());
  ASSERT_TRUE(wait_disconnected(20s));

  // The recording holds the whole capture: about 31 s of both sources.
  std::ifstream wav(stopped.value.get<std::string>(), std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(wav)), {});
  ASSERT_GT(data.size(), 44u);
  // 16,000 samples a second, two channels and two bytes each make 64,000 bytes per second.
  const double recorded_s = static_cast<double>(data.size() - 44) / 64000;
  EXPECT_GT(recorded_s, 29.0);
  // What reached the server are whole captured chunks in capture order; anything
  // missing was dropped at the capture while the queues were full. The recording may
  // end a little before the last chunks sent: when the microphone's stream is ahead of
  // the system audio's, its last samples are unpaired at the stop and not recorded.
  constexpr std::size_t MAX_UNPAIRED_CHUNKS = 5;
  std::string left;
  for (std::size_t i = 44; i + 4 <= data.size(); i += 4) left.append(data, i, 2);
  // `at` moves through the recording in whole chunks and never goes back. With chunks 0 to 5
  // recorded and frames 0, 1 and 4 received, the third frame finds `at` at 6,400, skips chunks 2
  // and 3 as dropped, matches at 12,800 and leaves `at` at 16,000. A repeated or reordered frame
  // finds no match and runs to the end.
  std::size_t sent = 0, at = 0, unrecorded = 0;
  for (const auto& frame : seen.frames()) {
    if (frame[0] != 0) continue;
    ++sent;
    while (at + 3200 <= left.size() && left.compare(at, 3200, frame, 1, 3200) != 0) at += 3200;
    // Past the recording's end every later frame counts too, so a stray frame earlier on
    // makes the count exceed the bound.
    if (at + 3200 > left.size()) ++unrecorded;
    else at += 3200;
  }
  EXPECT_LE(unrecorded, MAX_UNPAIRED_CHUNKS) << "of " << sent << " microphone frames, the last ones are not captured chunks in order";
  // (Loopback socket buffers may take the whole stall, in which case none is dropped.)
  EXPECT_GT(sent, 5u);
  // The queues are bounded: no more than a few megabytes while the server stalled.
  if (parlowick::test::MEMORY_BOUNDS_HOLD) {
    EXPECT_LT(rss_max - rss_at_start, 20 * 1024) << "kB";
  }
}

// A server that goes on talking but no longer reads holds the sender in a write. Stop
// ends the receiver at the next message; the connection itself must end too, rather
// than stay open with the sender waiting for as long as the server lives.
TEST_F(CoachSessionTest, AfterStopAServerThatNoLongerReadsLosesTheConnection) {
  Seen seen;
  // Set when one of the script's sends throws, which is how a server that never reads notices that
  // the connection is gone.
  std::atomic<bool> dropped{false};
  ScriptedServer server(
      [&](ScriptedConnection& c) -> awaitable<void> {
        co_await open_session(c, seen);
        try {
          // Reads nothing after the start message, and sends often enough that the 10-second
          // heartbeat never fires. The connection can therefore end only because of the stop.
          for (;;) {
            co_await c.sleep(300ms);
            co_await c.send_text(R"({"type":"transcript","speaker":"Them","text":"and so on","final":false})");
          }
        } catch (const std::exception&) {
          dropped = true;  // the client closed its end
        }
      },
      {.receive_buffer = 4096});
  // Both feeds last longer than the two long waits below together, so real audio keeps coming
  // until the test is over.
  auto mic_feed = pulse_->play_wav(PulseServer::MIC_1, parlowick::test::write_noise_wav(tmp_.path / "noise.wav", 90));
  auto speaker_feed = pulse_->play_tone(PulseServer::SPEAKER, 880, 0.3, 90);
  ASSERT_TRUE(call("start_coaching", coaching_args(server.url(QUERY))).ok);
  // Three seconds of both sides (200 KB) fill the socket buffers: the sender waits in a write.
  auto levels = [&] {
    // Counts the microphone's level events as a clock for the capture: 30 of them stand for the
    // three seconds named above.
    int n = 0;
    for (const auto& e : events()) n += e.name == "audio-level";
    return n;
  };
  ASSERT_TRUE(wait_for([&] { return levels() >= 30; }, 20s));
  ASSERT_TRUE(call("stop_coaching").ok);
  EXPECT_TRUE(wait_for([&] { return dropped.load(); }, 40s)) << "the stopped session's connection is still open";
  EXPECT_TRUE(wait_disconnected(5s));
}

// Checks that a reset is noticed at once, reported once and followed by an idle reader.
TEST_F(CoachSessionTest, AResetConnectionDisconnectsOnceWithoutSpinning) {
  Seen seen;
  ScriptedServer server([&](ScriptedConnection& c) -> awaitable<void> {
    co_await open_session(c, seen);
    co_await c.sleep(500ms);
    c.reset();
  });
  ASSERT_TRUE(call("start_coaching", coaching_args(server.url(QUERY))).ok);
  // 5 s is below the 10-second heartbeat, so passing in time proves that the reset itself ended
  // the session.
  ASSERT_TRUE(wait_disconnected(5s)) << "a reset connection must end the session, not wait for the heartbeat";
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(3s);
  getrusage(RUSAGE_SELF, &after);
  // User plus system time of the whole process in seconds, so a busy loop in any thread counts.
  // Over the 3 s measured it would add about 3 s, against a limit of 0.5.
  auto cpu = [](const rusage& r) { return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6; };
  // The capture still runs (two reader threads); a spinning reader would take a core.
  EXPECT_LT(cpu(after) - cpu(before), 0.5);
  // Checked after the pause above, so a second event that came late would be counted too.
  EXPECT_EQ(count("gemini-status", "disconnected"), 1);
  const auto logs = log_lines();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "[relay] disconnected"), 1);
  EXPECT_TRUE(parlowick::audio::CAPTURING) << "the capture goes on until stop_coaching";
}

// Starting and stopping out of turn must leave the running session and its event counts untouched.
TEST_F(CoachSessionTest, SecondStartIsRefusedAndSecondStopReturnsNull) {
  Seen seen;
  ScriptedServer server([&](ScriptedConnection& c) -> awaitable<void> {
    co_await open_session(c, seen);
    co_await stay_alive(c, seen);
  });
  ASSERT_TRUE(call("start_coaching", coaching_args(server.url(QUERY))).ok);
  Reply second = call("start_coaching", coaching_args(server.url(QUERY)));
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.error, "Already capturing");
  // The refusal comes before any connection is made: the server has still seen only the first one.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(count("gemini-status", "disconnected"), 0) << "the first session goes on";

  Reply first_stop = call("stop_coaching");
  ASSERT_TRUE(first_stop.ok);
  EXPECT_TRUE(first_stop.value.is_string());
  // The recording is handed out once; with nothing left to stop, the command returns null.
  EXPECT_TRUE(call("stop_coaching").value.is_null());
  ASSERT_TRUE(wait_disconnected());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count("gemini-status", "disconnected"), 1);

  // Leaves out every key but one. The error names serverUrl, and the check below shows that the
  // arguments are examined before a capture is left running.
  Reply missing = call("start_coaching", {{"micDevice", PulseServer::MIC_1}});
  EXPECT_EQ(missing.error, "command start_coaching missing required key serverUrl");
  EXPECT_FALSE(parlowick::audio::CAPTURING);
}

// The opening is still waiting when its session is stopped and another capture begins. Its late
// failure must clean up only what is still its own, not whatever happens to be running by then.
TEST_F(CoachSessionTest, AnOpeningThatFailsLateLeavesANewerCaptureAndTheStoppedRecordingAlone) {
  std::promise<void> fail_now;
  // A shared future can be polled repeatedly by the script. wait_for(0s) returns at once, and the
  // pause between polls is a co_await, so the server is not blocked meanwhile.
  auto fail_signal = fail_now.get_future().share();
  ScriptedServer server([&](ScriptedConnection& c) -> awaitable<void> {
    co_await c.read();
    // Refuses only once the user has stopped and started a microphone test.
    while (fail_signal.wait_for(0s) != std::future_status::ready) co_await c.sleep(50ms);
    co_await c.send_text(R"({"type":"error","message":"Server busy"})");
    co_await c.sleep(5s);
  });
  // Runs on its own thread because the command does not return until the opening has succeeded or
  // failed.
  auto opening = std::async(std::launch::async, [&] { return call("start_coaching", coaching_args(server.url(QUERY))); });
  // Makes sure the opening has reached the server, so that the stop below falls into the middle of
  // it.
  ASSERT_TRUE(wait_for([&] { return server.connections() == 1; }, 20s));

  Reply stopped = call("stop_coaching");
  ASSERT_TRUE(stopped.ok);
  ASSERT_TRUE(stopped.value.is_string()) << "Stop while connecting returns the recording";
  ASSERT_TRUE(call("start_capture", {{"micDevice", PulseServer::MIC_1}}).ok);
  // Only now may the server refuse. Any earlier, the failure would find its own capture still
  // active, which the first test covers.
  fail_now.set_value();

  Reply failed = opening.get();
  EXPECT_EQ(failed.error, "Server busy");
  EXPECT_TRUE(parlowick::audio::CAPTURING) << "the failed opening stopped the microphone test";
  EXPECT_TRUE(fs::exists(stopped.value.get<std::string>())) << "the failed opening deleted the stopped session's recording";
  EXPECT_TRUE(call("stop_capture").ok);
}

// What the listing of left recordings says of `path`, as the page reads it.
Json listed(const fs::path& path) {
  // Fetches the list anew on each call, so it shows the state on disk at that moment. The result
  // is null if no entry has this path.
  auto reply = parlowick::test::call_command("list_unsent_recordings");
  EXPECT_TRUE(reply.ok) << reply.error;
  for (const auto& r : reply.value) {
    if (r["path"] == path.string()) return r;
  }
  return nullptr;
}

// The claim is a JSON file beside the recording. The test follows it from the start, through the
// listing after the stop, to its removal together with the recording.
TEST_F(CoachSessionTest, TheRecordingIsClaimedForItsAccountBeforeItsFirstSample) {
  Seen seen;
  ScriptedServer server([&](ScriptedConnection& c) -> awaitable<void> {
    co_await open_session(c, seen);
    co_await stay_alive(c, seen);
  });
  Json args = coaching_args(server.url(QUERY));
  args["context"] = "Pricing review";
  args["account"] = "ana";
  ASSERT_TRUE(call("start_coaching", args).ok);
  // Announced first of all, before the connection opened.
  const auto all = session_events();
  ASSERT_FALSE(all.empty());
  ASSERT_EQ(all[0].name, "recording-started");
  const fs::path wav = all[0].payload.get<std::string>();
  // The process may die now: what is on disk already says whose the recording is.
  const fs::path claim = fs::path(wav).replace_extension(".json");
  // The tracking id comes with the server's ready message, later than the announcement of the
  // recording, so the file is polled until the id is in it.
  ASSERT_TRUE(wait_for([&] { return fs::exists(claim) && Json::parse(std::ifstream(claim), nullptr, false)["trackingId"] == "trk-1"; }, 10s));
  // Compares the whole object, so an additional key in the claim would fail as well.
  EXPECT_EQ(Json::parse(std::ifstream(claim)), Json({{"account", "ana"}, {"trackingId", "trk-1"}, {"context", "Pricing review"}}));

  Reply stopped = call("stop_coaching");
  ASSERT_TRUE(stopped.ok);
  ASSERT_EQ(stopped.value, wav.string());
  const Json left = listed(wav);
  EXPECT_EQ(left["account"], "ana");
  EXPECT_EQ(left["trackingId"], "trk-1");
  EXPECT_EQ(left["context"], "Pricing review");
  ASSERT_TRUE(call("discard_recording", {{"path", wav.string()}}).ok);
  // Discarding the recording must take its claim along, or an entry without audio would stay
  // behind.
  EXPECT_FALSE(fs::exists(claim));
}

// The counterpart of the first test: there a failed opening deletes its recording, while here the
// attempt continues a known session, so what it recorded must be kept and listed.
TEST_F(CoachSessionTest, AFailedReconnectionKeepsWhatItRecordedForTheSession) {
  std::promise<void> fail_now;
  auto fail_signal = fail_now.get_future().share();
  ScriptedServer refuses([&](ScriptedConnection& c) -> awaitable<void> {
    co_await c.read();
    // Refuses once the attempt has recorded a second of the conversation.
    while (fail_signal.wait_for(0s) != std::future_status::ready) co_await c.sleep(50ms);
    co_await c.send_text(R"({"type":"error","message":"Server busy"})");
    co_await c.sleep(5s);
  });
  auto mic_feed = pulse_->play_wav(PulseServer::MIC_1, parlowick::test::write_noise_wav(tmp_.path / "noise.wav", 20));
  auto speaker_feed = pulse_->play_tone(PulseServer::SPEAKER, 880, 0.3, 20);
  Json args = coaching_args(refuses.url(QUERY + "&reconnect_id=trk-1"));
  // What is sent to the server also holds the earlier conversation. The listing must show the
  // shorter recordingContext instead, which the last check verifies.
  args["context"] = "Pricing review\n\n---\nPrevious conversation:\nYou: hello";
  args["account"] = "ana";
  // Passed in by the caller, because this attempt is refused before any ready message could supply
  // an id.
  args["trackingId"] = "trk-1";
  args["recordingContext"] = "Pricing review";
  auto attempt = std::async(std::launch::async, [&] { return call("start_coaching", args); });
  ASSERT_TRUE(wait_for([&] {
    for (const auto& e : session_events()) {
      std::error_code ec;
      // The 44-byte header plus 64,000 bytes, which is one second of both sources. The path is
      // known from the announcement, long before the command returns.
      if (e.name == "recording-started" && fs::file_size(e.payload.get<std::string>(), ec) > 44u + 64000u) return true;
    }
    return false;
  }, 20s));
  fail_now.set_value();
  Reply reply = attempt.get();
  EXPECT_EQ(reply.error, "Server busy");
  EXPECT_FALSE(parlowick::audio::CAPTURING);
  const auto all = session_events();
  ASSERT_FALSE(all.empty());
  ASSERT_EQ(all[0].name, "recording-started");
  const fs::path wav = all[0].payload.get<std::string>();
  ASSERT_TRUE(fs::exists(wav)) << "the attempt's recording was deleted";
  // The same size as in the wait above: failing must not shorten what had already been written.
  EXPECT_GT(fs::file_size(wav), 44u + 64000u) << "it holds what was said while the attempt ran";
  const Json left = listed(wav);
  EXPECT_EQ(left["account"], "ana");
  EXPECT_EQ(left["trackingId"], "trk-1");
  EXPECT_EQ(left["context"], "Pricing review");
}

// Covers a server that does not respond and one that accepts the session but never says ready.
// Both must give the same error, release the capture and leave no recording.
TEST_F(CoachSessionTest, AServerThatNeverAnswersReleasesTheMicrophoneAfterTheLimit) {
  Seen seen;
  ScriptedServer silent([](ScriptedConnection&) -> awaitable<void> { co_return; }, {.silent = true});
  ScriptedServer never_ready([&](ScriptedConnection& c) -> awaitable<void> {
    co_await c.read();
    // The pings satisfy the liveness rule, so only a limit on the opening as a whole can end this
    // attempt.
    co_await (read_all(c, seen) || ping_every(c, 2s));
  });
  const std::string expected = "the coaching server did not answer within 30 seconds";
  for (const auto* server : {&silent, &never_ready}) {
    const auto started = std::chrono::steady_clock::now();
    Reply reply = call("start_coaching", coaching_args(server->url(QUERY)));
    EXPECT_EQ(reply.error, expected);
    // One second below the limit, as tolerance; an error that came early for another reason would
    // fail here.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 29s);
    EXPECT_FALSE(parlowick::audio::CAPTURING);
    EXPECT_TRUE(recordings().empty());
  }
  ScriptedServer good([&](ScriptedConnection& c) -> awaitable<void> {
    co_await open_session(c, seen);
    co_await stay_alive(c, seen);
  });
  // A new start would be refused if one of the timed-out attempts still held the capture.
  EXPECT_TRUE(call("start_coaching", coaching_args(good.url(QUERY))).ok);
}

// Every case runs a full session of its own: open, perform the action, then send a turn signal
// named "after". Whether that signal arrives tells if the session survived.
TEST_F(CoachSessionTest, HostilePeersEndTheSessionOnceOrLetItGoOnAsTheProtocolSays) {
  // The WebSocket frame opcodes used by the hand-built frames.
  constexpr std::uint8_t CONTINUATION = 0x0, TEXT = 0x1, BINARY = 0x2, CLOSE = 0x8, PING = 0x9;
  using Action = std::function<awaitable<void>(ScriptedConnection&)>;
  // The bytes are captured by value, but a coroutine lambda's captures live in the closure and not
  // in the coroutine. The Action must therefore outlive its run, which `cases` does by lasting
  // until the end of the test.
  auto raw = [](std::string bytes) -> Action {
    return [bytes](ScriptedConnection& c) -> awaitable<void> { co_await c.send_raw(bytes); };
  };
  // Pads a valid turn message to exactly `size` bytes. Head and tail take 40, so a size of 100
  // gets 60 fill characters; the size must not be below 40, as the subtraction is unsigned.
  auto message_of_size = [](std::size_t size) {
    const std::string head = R"({"type":"turn","speaker":"big","pad":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  std::string ping_flood;
  for (int i = 0; i < 20000; ++i) ping_flood += raw_frame(PING, "ping");

  // Members left out of a case get their defaults: no turn signals of its own and a bound of 0,
  // which skips the memory check.
  struct Case {
    std::string name;
    Action act;
    bool goes_on;                   // relays what follows, rather than ending the session
    std::vector<std::string> turns;  // turn signals the action itself must produce
    long max_growth_kb = 0;         // bound on this process's memory growth, when set
  };
  const Case cases[] = {
      // "Zoë" split inside its two-byte character, a ping between the fragments.
      {"fragmented text",
       raw(raw_frame(TEXT, R"({"type":"turn",)", false) + raw_frame(CONTINUATION, "\"speaker\":\"Zo\xc3", false) +
           raw_frame(PING, "") + raw_frame(CONTINUATION, "\xab\"}")),
       true,
       {"Zo\xc3\xab"}},
      {"ping flood", raw(ping_flood), true, {}, 8 * 1024},
      {"largest message",
       [&](ScriptedConnection& c) -> awaitable<void> {
         // This case and the next fix the limit to the byte: a message of exactly
         // MAX_MESSAGE_BYTES is relayed, and one byte more ends the session.
         std::string largest = message_of_size(parlowick::net::MAX_MESSAGE_BYTES);
         co_await c.send_text(std::move(largest));
       },
       true,
       {"big"}},
      {"message one byte too large",
       [&](ScriptedConnection& c) -> awaitable<void> {
         std::string too_large = message_of_size(parlowick::net::MAX_MESSAGE_BYTES + 1);
         co_await c.send_text(std::move(too_large));
       },
       false},
      // Sent for real, megabyte by megabyte, so that a client that took it would grow.
      {"64 MiB frame",
       [](ScriptedConnection& c) -> awaitable<void> {
         std::string header = raw_frame(BINARY, "", true, 64ull << 20);
         co_await c.send_raw(std::move(header));
         for (int i = 0; i < 64; ++i) {
           std::string megabyte(1 << 20, '\x01');
           co_await c.send_raw(std::move(megabyte));
         }
       },
       false,
       {},
       24 * 1024},
      // About 70 minutes of speech at once: what cannot be played soon is dropped, not kept.
      // (A quarter of it under the sanitizers, which take longer than the wait below for all
      // of it and check no memory bound.)
      {"speech flood",
       [](ScriptedConnection& c) -> awaitable<void> {
         for (int i = 0; i < (parlowick::test::MEMORY_BOUNDS_HOLD ? 200 : 50); ++i) {
           std::string megabyte(1 << 20, '\x01');
           co_await c.send_binary(std::move(megabyte));
         }
       },
       true,
       {},
       32 * 1024},
      {"invalid UTF-8 in a text frame", raw(raw_frame(TEXT, "{\"type\":\"turn\",\"speaker\":\"\xff\xfe\"}")), false},
      {"close without status", raw(raw_frame(CLOSE, "")), false},
      {"close in the middle of a frame",
       [](ScriptedConnection& c) -> awaitable<void> {
         // Announces 100 bytes but carries 11, so the client is in the middle of a payload when
         // the connection shuts down.
         std::string partial = raw_frame(TEXT, R"({"type":"tu)", true, 100);
         co_await c.send_raw(std::move(partial));
         c.shut_down();
       },
       false},
      {"unknown opcode", raw(raw_frame(0x3, "x")), false},
  };

  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    Seen seen;
    ScriptedServer server([&](ScriptedConnection& c) -> awaitable<void> {
      co_await open_session(c, seen);
      // Reading goes on beside the action, so the client's audio never backs up and only the
      // action can disturb the session.
      co_await (read_all(c, seen) || [&]() -> awaitable<void> {
        co_await test_case.act(c);
        co_await c.send_text(R"({"type":"turn","speaker":"after"})");
        // Keeps a surviving session alive, and keeps this branch from ending, which would cancel
        // the reading and finish the script.
        co_await ping_every(c, 3s);
      }());
    });
    std::atomic<bool> sampling{true};
    // Starts from the size before the session opens. The sampler looks every 20 ms, since a short
    // peak would be gone by the time the case is over.
    std::atomic<long> rss_max{resident_kb()};
    const long rss_before = rss_max;
    std::thread sampler([&] {
      while (sampling) {
        rss_max = std::max(rss_max.load(), resident_kb());
        std::this_thread::sleep_for(20ms);
      }
    });
    ASSERT_TRUE(call("start_coaching", coaching_args(server.url(QUERY))).ok);
    if (test_case.goes_on) {
      // Waiting for the signal sent after the action proves that the action was dealt with first,
      // as messages are relayed in order.
      EXPECT_TRUE(wait_for([&] { return count("turn-signal", "after") == 1; }, 8s * parlowick::test::SANITIZER_SLOWDOWN));
      for (const auto& turn : test_case.turns) EXPECT_EQ(count("turn-signal", turn), 1) << turn;
      EXPECT_EQ(count("gemini-status", "disconnected"), 0);
    } else {
      // At once, not through the 10-second liveness rule.
      EXPECT_TRUE(wait_disconnected(5s));
      // Allows time for a second disconnect or a late "after", neither of which may appear.
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(count("gemini-status", "disconnected"), 1);
      EXPECT_EQ(count("turn-signal", "after"), 0);
      EXPECT_TRUE(parlowick::audio::CAPTURING) << "the capture goes on until stop_coaching";
    }
    sampling = false;
    // Joined before rss_max is read, so that the peak is final.
    sampler.join();
    if (test_case.max_growth_kb && parlowick::test::MEMORY_BOUNDS_HOLD) {
      EXPECT_LT(rss_max - rss_before, test_case.max_growth_kb) << "kB";
    }

    ASSERT_TRUE(call("stop_coaching").ok);
    // A surviving session disconnects only now, after the stop; one that had ended earlier must
    // not report it again.
    ASSERT_TRUE(wait_for([&] { return count("gemini-status", "disconnected") == 1; }, 20s));
    const auto logs = log_lines();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "[relay] disconnected"), 1);
    std::lock_guard lock(mutex_);
    // The next case counts from zero again. This is done only after the disconnect has been seen,
    // so a late event of this session cannot be charged to the next.
    events_.clear();
  }
}

}  // namespace
