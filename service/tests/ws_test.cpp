// The coaching WebSocket of parlowick-service, driven by the core's own client
// (start_coaching) with a private PulseAudio daemon: the opening exchange, reconnection,
// pings, the time limit, the practice interviewer and its voices, the speech model's download as
// the screen sees it, refused tokens and scripted scenarios.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>

#include "audio/state.h"
#include "coach/recognizer.h"
#include "coach/scoring.h"
#include "coach/words.h"
#include "commands.h"
#include "fake_hub.h"
#include "interviewer.h"
#include "jwt.h"
#include "models/hub.h"
#include "net/http_client.h"
#include "shell/events.h"
#include "speech.h"
#include "store.h"
#include "support/test_models.h"
#include "support/process.h"
#include "support/call_command.h"
#include "support/pulse.h"
#include "support/sanitizers.h"
#include "upload.h"
#include "wav_clips.h"
#include "ws_http.h"

namespace fs = std::filesystem;
using parlowick::Json;
using parlowick::test::http_call;
using parlowick::test::PulseServer;
using namespace std::chrono_literals;

namespace {

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// parlowick-service on a free loopback port with its own data directory; `env` names its hub
// and caches (by default the build tree's, which hold the tests' speech model).
struct RunningService {
  explicit RunningService(std::vector<std::string> extra = {},
                          const std::map<std::string, std::string>& env = parlowick::test::test_model_env()) {
    std::vector<std::string> argv = {PARLOWICK_SERVICE_BINARY, "--port", "0", "--data-dir",
                                     (dir.path / "data").string(), "--auto-confirm"};
    const auto model = parlowick::test::test_model_args();
    argv.insert(argv.end(), model.begin(), model.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    child.emplace(argv, env, output);
    // The match points into `text`, so the text outlives the wait.
    std::string text;
    std::smatch m;
    const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+) )");
    parlowick::test::wait_until(
        [&] {
          text = read_text(output);
          return std::regex_search(text, m, listening);
        },
        15s);
    if (m.empty()) throw std::runtime_error("the service did not start: " + read_text(output));
    port = std::stoi(m[1].str());
  }

  std::string log() const { return read_text(output); }
  std::string http_base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string ws_url(const std::string& token, const std::string& rest) const {
    return "ws://127.0.0.1:" + std::to_string(port) + "/ws?token=" + parlowick::percent_encode(token) + rest;
  }

  // A new confirmed account, signed in: its access token.
  std::string sign_up() {
    static int n = 0;
    const std::string email = "ws-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + "@example.com";
    auto reply = http_call(port, "POST", "/auth/v1/signup",
                           {{"apikey", "parlowick-local-public-key"}, {"content-type", "application/json"}},
                           Json{{"email", email}, {"password", "correct horse"}}.dump());
    if (reply.status != 200) throw std::runtime_error("sign-up failed: " + reply.body);
    return Json::parse(reply.body).at("access_token").get<std::string>();
  }

  Json get(const std::string& token, const std::string& target) {
    auto reply = http_call(port, "GET", target, {{"authorization", "Bearer " + token}});
    if (reply.status != 200) throw std::runtime_error(target + " answered " + std::to_string(reply.status));
    return Json::parse(reply.body);
  }

  parlowick::test::TempDir dir{"parlowick-ws-service"};
  fs::path output = dir.path / "service.log";
  std::optional<parlowick::test::Child> child;
  int port = 0;
};

using Reply = parlowick::shell::Responder::Reply;

// The Coach screen's line while the speech model downloads.
std::string downloading(int percent) {
  return "Downloading the speech model: " + std::to_string(percent) +
         " %... The session records meanwhile; its transcripts and tips follow.";
}
const std::string MODEL_IS_HERE = "The speech model is here: transcripts and tips follow.";

// A service's environment with its hub at `endpoint` and empty caches under `caches`.
std::map<std::string, std::string> hub_env(const std::string& endpoint, const fs::path& caches) {
  return {{"HF_ENDPOINT", endpoint},
          {"HF_HUB_CACHE", (caches / "hub").string()},
          {"XDG_CACHE_HOME", (caches / "cache").string()},
          // A held answer is waited for however long a busy machine takes.
          {"HF_HUB_ETAG_TIMEOUT", "3600"},
          {"HF_HUB_DOWNLOAD_TIMEOUT", "3600"}};
}

class CoachingServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pulse_ = std::make_unique<PulseServer>();
    pulse_->apply_to_this_process();
    ::setenv("TMPDIR", tmp_.path.c_str(), 1);
    parlowick::shell::set_event_sink([this](const std::string& name, const std::string& payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(name, Json::parse(payload));
    });
  }

  void TearDown() override {
    call("stop_coaching");
    parlowick::test::wait_until(
        [&] { return count("gemini-status", "connected") == count("gemini-status", "disconnected"); }, 30s);
    parlowick::shell::set_event_sink(nullptr);
    EXPECT_FALSE(parlowick::audio::CAPTURING);
    pulse_.reset();
    ::unsetenv("TMPDIR");
  }

  Reply call(const std::string& name, Json args = Json::object()) {
    return parlowick::test::call_command(name, std::move(args));
  }

  Reply start(const std::string& url, const std::string& mode = "coaching", Json extra = Json::object()) {
    Json args = {{"micDevice", PulseServer::MIC_1},
                 {"speakerDevice", mode == "coaching" ? Json(PulseServer::SPEAKER_MONITOR) : Json(nullptr)},
                 {"serverUrl", url},
                 {"mode", mode}};
    args.update(extra);
    return call("start_coaching", args);
  }

  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Json> payloads(const std::string& name) {
    std::vector<Json> out;
    for (auto& [n, p] : events()) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  int count(const std::string& name, const Json& payload) {
    int n = 0;
    for (auto& [e, p] : events()) n += e == name && p == payload;
    return n;
  }
  bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    return parlowick::test::wait_until(ready, timeout);
  }
  bool wait_disconnected(int n, std::chrono::milliseconds timeout) {
    return wait_for([&] { return count("gemini-status", "disconnected") >= n; }, timeout);
  }
  // Uploads a recording through the core and waits for the service to process it: the
  // session's detail then, or an empty object when either failed.
  Json upload_and_process(RunningService& service, const std::string& token, const Json& wav_path, int duration,
                          const std::string& tracking_id, std::chrono::milliseconds timeout) {
    Reply uploaded = call("upload_session", {{"wavPath", wav_path},
                                             {"apiUrl", service.http_base()},
                                             {"token", token},
                                             {"duration", duration},
                                             {"context", nullptr},
                                             {"trackingId", tracking_id}});
    EXPECT_TRUE(uploaded.ok) << uploaded.error;
    if (!uploaded.ok || !uploaded.value.is_string() || uploaded.value.get<std::string>().empty()) return Json::object();
    Json detail;
    wait_for(
        [&] {
          detail = service.get(token, "/api/sessions/" + uploaded.value.get<std::string>());
          return detail["status"] != "transcribing";
        },
        timeout);
    return detail;
  }
  // What the service told the screen ("server-error"), in order.
  std::vector<std::string> told() {
    std::vector<std::string> lines;
    for (const auto& p : payloads("server-error")) lines.push_back(p.get<std::string>());
    return lines;
  }
  bool logged(const std::string& line) {
    for (auto& p : payloads("debug-log")) {
      if (p.get<std::string>().find(line) != std::string::npos) return true;
    }
    return false;
  }

  parlowick::test::TempDir tmp_{"parlowick-ws"};
  std::unique_ptr<PulseServer> pulse_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

TEST_F(CoachingServerTest, OpeningExchangeGivesATrackingIdThatAReconnectionKeeps) {
  RunningService service;
  const std::string token = service.sign_up();
  auto mic = pulse_->play_tone(PulseServer::MIC_1, 440, 0.3, 30);
  auto speaker = pulse_->play_tone(PulseServer::SPEAKER, 660, 0.3, 30);

  Reply first = start(service.ws_url(token, "&mode=coaching&language=en"));
  ASSERT_TRUE(first.ok) << first.error;
  auto ids = payloads("tracking-id");
  ASSERT_EQ(ids.size(), 1u);
  const std::string tracking_id = ids[0].get<std::string>();
  EXPECT_FALSE(tracking_id.empty());
  EXPECT_EQ(count("gemini-status", "connected"), 1);
  // Each captured chunk is a level event and an audio frame.
  ASSERT_TRUE(wait_for([&] { return payloads("audio-level").size() >= 20 && payloads("audio-level-speaker").size() >= 20; }, 20s));
  ASSERT_TRUE(call("stop_coaching").ok);
  ASSERT_TRUE(wait_disconnected(1, 10s));

  // Both sources' frames reached the server, each counted under its own tag.
  std::string log;  // the match points into it
  std::smatch m;
  const std::regex counted("session " + tracking_id + R"( ended after \d+ s: (\d+) microphone and (\d+) system-audio)");
  ASSERT_TRUE(wait_for([&] { log = service.log(); return std::regex_search(log, m, counted); }, 5s))
      << service.log();
  EXPECT_GE(std::stoi(m[1].str()), 10);
  EXPECT_GE(std::stoi(m[2].str()), 10);

  Reply again = start(service.ws_url(token, "&mode=coaching&language=en&reconnect_id=" +
                                                parlowick::percent_encode(tracking_id)));
  ASSERT_TRUE(again.ok) << again.error;
  ids = payloads("tracking-id");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1], tracking_id) << "a reconnection keeps the interrupted session's id";

  // A new session gets a new id.
  ASSERT_TRUE(call("stop_coaching").ok);
  ASSERT_TRUE(wait_disconnected(2, 10s));
  Reply third = start(service.ws_url(token, "&mode=coaching&language=multi"));
  ASSERT_TRUE(third.ok) << third.error << "\n" << service.log();
  ids = payloads("tracking-id");
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[2], tracking_id);
  EXPECT_EQ(service.log().find(token), std::string::npos) << "the token must not be logged";
}

TEST_F(CoachingServerTest, PingsKeepASilentSessionAliveUntilTheTimeLimitEndsIt) {
  RunningService service({"--session-limit", "24"});
  const std::string token = service.sign_up();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(start(service.ws_url(token, "&mode=coaching&language=multi")).ok);

  // Nobody speaks and the server has nothing to say: its pings alone keep the client's
  // 10-second rule from firing.
  ASSERT_TRUE(wait_for([&] { return !payloads("duration-warning").empty(); }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 11s);
  EXPECT_EQ(count("gemini-status", "disconnected"), 0);
  EXPECT_FALSE(logged("heartbeat timeout"));
  EXPECT_EQ(payloads("duration-warning"), std::vector<Json>{12});

  ASSERT_TRUE(wait_disconnected(1, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 23s);
  EXPECT_EQ(payloads("duration-limit").size(), 1u);
  EXPECT_FALSE(logged("heartbeat timeout")) << "the server ended it, not the client's silence rule";
  // The limit came before the end of the connection.
  auto all = events();
  auto limit = std::find_if(all.begin(), all.end(), [](auto& e) { return e.first == "duration-limit"; });
  auto gone = std::find_if(all.begin(), all.end(), [](auto& e) { return e.first == "gemini-status" && e.second == "disconnected"; });
  EXPECT_LT(limit, gone);
}

// ISO 8601 UTC ("2026-01-02T03:04:05.123456Z") as a time point.
std::chrono::system_clock::time_point parse_iso(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  double fraction = 0;
  if (auto dot = text.find('.'); dot != std::string::npos) fraction = std::stod("0" + text.substr(dot, text.size() - dot - 1));
  auto secs = std::chrono::system_clock::from_time_t(timegm(&tm));
  return secs + std::chrono::microseconds(std::llround(fraction * 1e6));
}

TEST_F(CoachingServerTest, PracticeInterviewSpeaksAtTwentyFourKilohertzAndIsSavedWhenItEnds) {
  RunningService service;
  const std::string token = service.sign_up();
  // What the default output plays, as the speaker's monitor hears it.
  const fs::path heard = tmp_.path / "heard.raw";
  parlowick::test::Child recorder({"parec", "--device=" + std::string(PulseServer::SPEAKER_MONITOR), "--raw",
                                   "--format=s16le", "--rate=24000", "--channels=1", "--latency-msec=20"},
                                  pulse_->env(), heard);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(start(service.ws_url(token, "&mode=practice&language=en&voice=true"), "practice",
                    {{"interviewType", "technical"}})
                  .ok);
  const auto live_at = std::chrono::system_clock::now();
  ASSERT_TRUE(wait_for([&] { return !payloads("turn-signal").empty(); }, 20s)) << service.log();
  const auto questions = *parlowick::service::question_bank("technical");
  const std::string first_line = std::string(parlowick::service::INTERVIEW_OPENING) + " " + questions[0];
  EXPECT_EQ(payloads("interviewer-text"), std::vector<Json>{first_line});
  EXPECT_EQ(payloads("tts-start").size(), 1u);
  EXPECT_EQ(payloads("turn-signal"), std::vector<Json>{"You"});

  // The first line plays for as long as its speech lasts at 24 kHz.
  const auto speech = parlowick::service::synthesize_speech(first_line);
  auto loud_span = [](const std::int16_t* s, std::size_t n, int rate) {
    const std::size_t block = rate / 20;  // 50 ms
    std::optional<std::size_t> first, last;
    for (std::size_t at = 0; at + block <= n; at += block) {
      double sum = 0;
      for (std::size_t i = at; i < at + block; ++i) sum += double(s[i]) * s[i];
      if (std::sqrt(sum / block) > 300) {
        if (!first) first = at;
        last = at + block;
      }
    }
    return first ? double(*last - *first) / rate : 0.0;
  };
  const double expected = loud_span(speech.data(), speech.size(), parlowick::service::SPEECH_RATE);
  ASSERT_GT(expected, 2.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(expected * 1000) + 1500));
  recorder.stop();
  {
    std::string raw = read_text(heard);
    const double played = loud_span(reinterpret_cast<const std::int16_t*>(raw.data()), raw.size() / 2, 24000);
    // Speech at another rate would be off by 8 % or more.
    EXPECT_NEAR(played, expected, expected * 0.04) << "the speech as heard on the default output";
  }

  // An answer: speech, then silence. The next question follows.
  auto answer = pulse_->play_tone(PulseServer::MIC_1, 300, 0.3, 1.5);
  ASSERT_TRUE(wait_for([&] { return payloads("interviewer-text").size() == 2; }, 15s));
  EXPECT_EQ(payloads("interviewer-text")[1], questions[1]);
  // Each question comes with a hint on how to answer it, and the answer got its tip before the
  // next question; a tone has no words to go on.
  ASSERT_TRUE(wait_for([&] { return payloads("suggestion-done").size() == 3; }, 10s));
  EXPECT_EQ(payloads("suggestion-done"),
            (std::vector<Json>{parlowick::service::answer_hint("technical", 0, "", ""),
                               "I could not make out your answer. Speak a little louder or closer to the microphone.",
                               parlowick::service::answer_hint("technical", 1, "", "")}));

  ASSERT_TRUE(call("stop_coaching").ok);
  // The server saves the interview itself, created after the interview went live.
  Json saved;
  ASSERT_TRUE(wait_for(
      [&] {
        saved = service.get(token, "/api/sessions?limit=1");
        return saved.is_array() && !saved.empty() && saved[0]["session_type"] == "practice";
      },
      10s))
      << saved.dump();
  EXPECT_GE(parse_iso(saved[0]["created_at"].get<std::string>()), live_at - 1ms);
  EXPECT_EQ(saved[0]["status"], "completed");
  Json detail = service.get(token, "/api/sessions/" + saved[0]["id"].get<std::string>());
  const std::string transcript = detail["transcript"].get<std::string>();
  const std::string opening = "Interviewer: " + first_line + "\nYou: [answer 1, ";
  EXPECT_EQ(transcript.substr(0, opening.size()), opening) << transcript;
  EXPECT_NE(transcript.find(" s]\nInterviewer: " + questions[1]), std::string::npos) << transcript;
  // A tone is no speech: the interview is summarised but has nothing to score.
  EXPECT_EQ(detail["summary"].get<std::string>().rfind("**Practice interview**: ", 0), 0u) << detail.dump();
  EXPECT_NE(detail["summary"].get<std::string>().find("- Questions: 2, "), std::string::npos) << detail.dump();
  EXPECT_TRUE(detail["scores"].is_null()) << detail.dump();
  EXPECT_EQ(detail["analysis"], "No speech of yours was transcribed in this session, so there is nothing to score.");
}

// The interviewer's first line as the speaker's monitor plays it, 16 kHz, until the turn; with
// the service's console line that says which voice spoke.
struct HeardLine {
  std::string line;
  std::vector<std::int16_t> heard;
  std::string session_voice;
};

class InterviewerVoiceTest : public CoachingServerTest {
 protected:
  HeardLine hear_first_line(RunningService& service) {
    const std::string token = service.sign_up();
    const fs::path heard = tmp_.path / "heard.raw";
    // Silence into the speaker all along, so that its monitor records from the start; the
    // interview begins once the recorder is seen recording.
    auto keep_running = pulse_->play_tone(PulseServer::SPEAKER, 440, 0.0, 120);
    parlowick::test::Child recorder({"parec", "--device=" + std::string(PulseServer::SPEAKER_MONITOR), "--raw",
                                     "--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=20"},
                                    pulse_->env(), heard);
    EXPECT_TRUE(wait_for(
        [&] {
          std::error_code ec;
          return fs::file_size(heard, ec) >= 16000;  // half a second
        },
        20s));
    EXPECT_TRUE(start(service.ws_url(token, "&mode=practice&language=en&voice=true"), "practice",
                      {{"interviewType", "behavioral"}})
                    .ok);
    EXPECT_TRUE(wait_for([&] { return !payloads("turn-signal").empty(); }, 60s)) << service.log();
    // The turn follows the speech's end by half a second; the monitor hears it a moment later.
    std::this_thread::sleep_for(1s);
    recorder.stop();
    HeardLine out;
    out.line = std::string(parlowick::service::INTERVIEW_OPENING) + " " + parlowick::service::question_bank("behavioral")->at(0);
    const std::string raw = read_text(heard);
    out.heard.resize(raw.size() / 2);
    std::memcpy(out.heard.data(), raw.data(), out.heard.size() * 2);
    std::smatch m;
    const std::string log = service.log();
    if (std::regex_search(log, m, std::regex(R"(\[ws\] session \S+: the interviewer speaks with (\S+))")))
      out.session_voice = m[1].str();
    return out;
  }
};

// What whisper-tiny, the tests' recogniser, makes of 16 kHz speech.
std::string recognised(const std::vector<std::int16_t>& speech) {
  parlowick::service::coach::Recognizer recognizer(parlowick::service::coach::test_speech_model(),
                                                   {.language = "en", .live = false});
  recognizer.begin();
  recognizer.feed(speech);
  return recognizer.end();
}

class NeuralVoiceTest : public InterviewerVoiceTest, public ::testing::WithParamInterface<const char*> {};

// Each voice, fetched by name from the hub, speaks the interviewer's line on the default
// output, and the local recogniser hears the line's own words in what plays.
TEST_P(NeuralVoiceTest, TheInterviewersLineIsHeardInItsWords) {
  const std::string voice = GetParam();
  RunningService service({"--voice", voice});
  // Once fetched (a first run downloads it), or failed.
  ASSERT_TRUE(wait_for([&] { return service.log().find("[voice] the interviewer speaks with ") != std::string::npos ||
                                    service.log().find("[voice] no neural voice") != std::string::npos; },
                       600s))
      << service.log();
  if (service.log().find("[voice] the interviewer speaks with " + voice + "\n") == std::string::npos) {
    const auto hub = parlowick::service::models::hub_settings_from_environment().endpoint;
    try {
      parlowick::net::fetch(parlowick::net::Method::head, hub + "/api/models/rhasspy/piper-voices", {},
                            {[](const parlowick::net::ResponseHead&) { return false; }, nullptr}, 30s);
    } catch (const parlowick::net::SendError& e) {
      GTEST_SKIP() << "the hub at " << hub << " cannot be reached: " << e.what();
    }
    FAIL() << "the hub is there, the voice is not: " << service.log();
  }
  const HeardLine heard = hear_first_line(service);
  EXPECT_EQ(heard.session_voice, voice) << service.log();
  const std::string text = recognised(heard.heard);
  const auto errors = parlowick::service::coach::word_errors(heard.line, text);
  ASSERT_GT(errors.reference_words, 10);
  EXPECT_LE(errors.errors, errors.reference_words / 10) << "heard: " << text;
  RecordProperty("word_error_percent", std::to_string(100.0 * errors.errors / errors.reference_words));
  RecordProperty("heard", text);
}

INSTANTIATE_TEST_SUITE_P(FemaleAndMale, NeuralVoiceTest, ::testing::Values("en_US-ljspeech-medium", "en_US-john-medium"),
                         [](const auto& info) {
                           const std::string name = info.param;  // language_REGION-name-quality
                           const auto from = name.find('-') + 1;
                           return name.substr(from, name.rfind('-') - from);
                         });

// Without the hub and with nothing cached, no voice can be had: the console says so, and
// espeak-ng speaks the line as it always did.
TEST_F(InterviewerVoiceTest, WithoutAVoiceEspeakNgSpeaks) {
  parlowick::test::TempDir caches("parlowick-no-voice");
  RunningService service({"--voice", "en_US-ljspeech-medium"}, {{"HF_HUB_OFFLINE", "1"},
                                                                {"HF_HUB_CACHE", (caches.path / "hub").string()},
                                                                {"XDG_CACHE_HOME", (caches.path / "cache").string()}});
  ASSERT_TRUE(wait_for([&] { return service.log().find("[voice] no neural voice could be had") != std::string::npos; }, 30s))
      << service.log();
  EXPECT_NE(service.log().find("[voice] en_US-ljspeech-medium cannot be had: "), std::string::npos) << service.log();
  const HeardLine heard = hear_first_line(service);
  EXPECT_EQ(heard.session_voice, "espeak-ng") << service.log();
  // espeak-ng's own speech of the line (24 kHz: its extent is in 16 kHz windows), heard for as
  // long as it lasts; a neural voice takes another time.
  const auto expected = parlowick::service::coach::sound_extent(parlowick::service::synthesize_speech(heard.line));
  const auto played = parlowick::service::coach::sound_extent(heard.heard);
  const double length = (expected.end_s - expected.start_s) * 16000 / parlowick::service::SPEECH_RATE;
  ASSERT_GT(length, 2.0);
  EXPECT_NEAR(played.end_s - played.start_s, length, length * 0.04);
}

TEST_F(CoachingServerTest, RecordedSpeechIsTranscribedLiveAndAQuestionGetsATip) {
  RunningService service;
  const std::string token = service.sign_up();
  ASSERT_TRUE(start(service.ws_url(token, "&mode=coaching&language=multi"), "coaching",
                    {{"context", "I led the Kubernetes migration of our billing platform."}})
                  .ok);
  // The other side asks a question (synthesised speech on the system audio): a tip in the
  // keywords form streams in and is finished.
  auto question = parlowick::service::synthesize_speech("What was your role in the Kubernetes migration?");
  std::vector<std::int16_t> padded(parlowick::service::SPEECH_RATE / 2, 0);
  padded.insert(padded.end(), question.begin(), question.end());
  const fs::path wav = tmp_.path / "question.wav";
  parlowick::service::coach::write_mono_wav(wav, padded, parlowick::service::SPEECH_RATE);
  {
    auto asking = pulse_->play_wav(PulseServer::SPEAKER, wav);
    ASSERT_TRUE(wait_for([&] { return !payloads("suggestion-done").empty(); }, 60s)) << service.log();
  }
  const auto tip = payloads("suggestion-done")[0].get<std::string>();
  EXPECT_EQ(tip.front(), '[') << tip;
  EXPECT_NE(tip.find("] → "), std::string::npos) << tip;
  const auto deltas = payloads("suggestion-delta");
  ASSERT_GE(deltas.size(), 2u);
  for (const auto& d : deltas) EXPECT_EQ(tip.rfind(d.get<std::string>(), 0), 0u) << "a delta is the text so far";
  EXPECT_EQ(deltas.back(), tip);
  ASSERT_FALSE(payloads("transcript-final").empty());
  EXPECT_EQ(payloads("transcript-final")[0][0], "Them");

  // Each clip into the microphone, one after the other, with a pause between them.
  const auto clips = parlowick::service::coach::librivox_clips();
  std::size_t finals_before = 0;
  auto you = [&] {
    std::vector<std::string> lines;
    for (auto& p : payloads("transcript-final")) {
      if (p[0] == "You") lines.push_back(p[1].get<std::string>());
    }
    return lines;
  };
  for (const auto& clip : clips) {
    auto playing = pulse_->play_wav(PulseServer::MIC_1, clip.wav);
    // A clip may end in several utterances, each 0.5 s after its speech, and decoding may lag
    // behind on a busy machine: its finals are awaited until they hold enough of it (a late
    // one counts towards the next clip, which does no harm there).
    std::string heard;
    auto heard_enough = [&] {
      auto lines = you();
      heard.clear();
      for (std::size_t i = finals_before; i < lines.size(); ++i) heard += lines[i] + " ";
      return !playing.running() && parlowick::service::coach::recall(clip.reference, heard) >= 0.5;
    };
    EXPECT_TRUE(wait_for(heard_enough, 60s)) << clip.wav << " heard as: " << heard;
    finals_before = you().size();
  }
}

TEST_F(CoachingServerTest, TheOtherSideThroughTheUsersSpeakersIsNotTranscribedAsTheUser) {
  RunningService service;
  const std::string token = service.sign_up();
  ASSERT_TRUE(start(service.ws_url(token, "&mode=coaching&language=multi")).ok);
  // The other side plays on the system audio, and the microphone hears it from the speakers,
  // 6 dB down and 50 ms late; the user says nothing.
  namespace coach = parlowick::service::coach;
  const auto clips = coach::librivox_clips();
  const auto them = coach::clips_in_a_row({clips.begin(), clips.begin() + 3}, false);
  const fs::path speaker_wav = tmp_.path / "them.wav", mic_wav = tmp_.path / "echo.wav";
  coach::write_mono_wav(speaker_wav, them, 16000);
  coach::write_mono_wav(mic_wav, coach::with_echo({}, them, -6, 50), 16000);
  auto finals_of = [&](const char* speaker) {
    std::vector<std::string> lines;
    for (auto& p : payloads("transcript-final"))
      if (p[0] == speaker) lines.push_back(p[1].get<std::string>());
    return lines;
  };
  auto words_in = [&](const std::vector<std::string>& lines) {
    std::size_t n = 0;
    for (const auto& line : lines) n += coach::split_words(line).size();
    return n;
  };
  {
    auto playing = pulse_->play_wav(PulseServer::SPEAKER, speaker_wav);
    auto echo = pulse_->play_wav(PulseServer::MIC_1, mic_wav);
    ASSERT_TRUE(wait_for([&] { return !playing.running() && !echo.running(); }, 60s));
  }
  // Then the user speaks: the microphone's results come in order, so once this is heard,
  // whatever the echo gave as "You" has come before it.
  const auto& own = clips[4];
  auto speaking = pulse_->play_wav(PulseServer::MIC_1, own.wav);
  std::vector<std::string> you;
  ASSERT_TRUE(wait_for([&] {
    you = finals_of("You");
    return !you.empty() && coach::recall(own.reference, you.back()) >= 0.5 && words_in(finals_of("Them")) >= 15;
  }, 60s)) << service.log();
  you.pop_back();
  const auto them_words = words_in(finals_of("Them"));
  std::string heard;
  for (const auto& line : you) heard += line + " / ";
  EXPECT_LE(words_in(you), them_words / 5) << "of " << them_words << " words of the other side: " << heard;

  // The recording's microphone still holds the echo: the upload's analysis times the user by
  // the live session, which spoke a quarter of the time, not by that channel (about half).
  const std::string tracking_id = payloads("tracking-id").at(0).get<std::string>();
  Reply stopped = call("stop_coaching");
  ASSERT_TRUE(stopped.ok && stopped.value.is_string()) << stopped.error;
  Json detail = upload_and_process(service, token, stopped.value, 20, tracking_id, 120s);
  ASSERT_EQ(detail["status"], "completed") << detail.dump();
  const std::string analysis = detail["analysis"].get<std::string>();
  std::smatch share;
  ASSERT_TRUE(std::regex_search(analysis, share, std::regex("You did (\\d+)% of the talking"))) << analysis;
  EXPECT_LE(std::stoi(share[1].str()), 40) << analysis;
}

// A language Whisper does not know is told on the screen (the session still records); a chosen
// one is the language the other side is heard in.
TEST_F(CoachingServerTest, TheChosenLanguageIsTranscribedAndOneTheCoachCannotIsTold) {
  RunningService service;
  const std::string token = service.sign_up();
  ASSERT_TRUE(start(service.ws_url(token, "&mode=coaching&language=tlh")).ok);
  ASSERT_TRUE(wait_for([&] { return !payloads("server-error").empty(); }, 30s)) << service.log();
  EXPECT_EQ(payloads("server-error")[0],
            "The local coach cannot transcribe tlh: this session is recorded, but without transcripts or tips. "
            "Choose another language in Settings.");
  ASSERT_TRUE(call("stop_coaching").ok);

  ASSERT_TRUE(start(service.ws_url(token, "&mode=coaching&language=fr")).ok);
  const fs::path wav = tmp_.path / "question.wav";
  parlowick::service::coach::write_mono_wav(
      wav, parlowick::service::coach::espeak_16k(tmp_.path, "fr", 130, "Bonjour. Pouvez-vous me parler de votre dernier projet?"),
      16000);
  auto asking = pulse_->play_wav(PulseServer::SPEAKER, wav);
  // The smallest model hears little of espeak-ng's French beyond its greeting; how well each
  // language is heard is the benchmark's to say. Here: the session's language reaches its
  // recognisers, and the other side's French comes back as French.
  ASSERT_TRUE(wait_for([&] { return !payloads("transcript-final").empty(); }, 60s)) << service.log();
  const auto line = payloads("transcript-final")[0];
  EXPECT_EQ(line[0], "Them");
  EXPECT_EQ(parlowick::service::coach::recall("bonjour", line[1]), 1.0) << line;
  EXPECT_NE(service.log().find(": transcribed in French"), std::string::npos) << service.log();
  EXPECT_EQ(payloads("server-error").size(), 1u) << "only the first session's";
}

// No speech model to be had: the screen says why, and the session records all the same. From a
// folder that holds none, and from a hub that does not have it, whose answer comes once the
// download is on the screen.
TEST_F(CoachingServerTest, ASpeechModelThatCannotBeHadIsToldAndTheSessionStillRecords) {
  namespace test = parlowick::test;
  const fs::path empty = tmp_.path / "no-model";
  fs::create_directories(empty);
  test::FakeHub hub;  // it has no files
  test::HttpTestServer server({.script = [&](const test::ReceivedRequest& r) { return hub.answer(r); }});
  const test::TempDir caches("parlowick-empty-caches");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool from_hub;
    std::string why;  // a part of the reason told
  };
  const Case cases[] = {
      {"a folder without a model", {"--model-dir", empty.string()}, test::test_model_env(), false, empty.string()},
      {"a hub without it", {}, hub_env(server.base_url(), caches.path), true,
       "openai/whisper-tiny is not available at " + server.base_url() + ": config.json answered 404 Not Found"},
  };
  int sessions = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.from_hub) server.hold_responses();
    RunningService service(c.args, c.env);
    const std::string token = service.sign_up();
    const std::size_t before = told().size();
    auto lines = [&] {
      auto all = told();
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };
    const std::string nothing = "Nothing is transcribed in this session (it is still recorded): ";
    ASSERT_TRUE(start(service.ws_url(token, "&mode=coaching&language=en")).ok);
    ++sessions;
    if (c.from_hub) {
      ASSERT_TRUE(wait_for([&] { return !lines().empty(); }, 30s)) << service.log();
      server.release_responses();
    }
    ASSERT_TRUE(wait_for([&] { return !lines().empty() && lines().back().starts_with(nothing); }, 30s))
        << service.log();
    const auto seen = lines();
    EXPECT_NE(seen.back().find(c.why), std::string::npos) << seen.back();
    // The download was shown, and the model is not said to be here.
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.end() - 1),
              c.from_hub ? std::vector<std::string>{downloading(0)} : std::vector<std::string>{});
    Reply stopped = call("stop_coaching");
    ASSERT_TRUE(stopped.ok && stopped.value.is_string()) << stopped.error;
    EXPECT_TRUE(fs::exists(stopped.value.get<std::string>()));
    ASSERT_TRUE(wait_disconnected(sessions, 10s));
  }
}

// The first session on a machine without the speech model: the screen shows how far its
// download is, then that it is here, and the microphone is heard with it. The hub is on loopback
// with whisper-tiny's files: its answers are held at first, then the weights' body is cut past
// 5 % and the rest held, so that each stage is seen for as long as the test looks.
TEST_F(CoachingServerTest, TheFirstSessionShowsTheSpeechModelsDownloadAndThenHearsWithIt) {
  namespace models = parlowick::service::models;
  namespace test = parlowick::test;
  parlowick::service::coach::test_speech_model();  // its files in the build tree's hub cache
  test::FakeHub hub;
  std::size_t weights_size = 0;
  for (const std::string file : {"config.json", "vocab.json", "model.safetensors"}) {
    const models::HubSettings cached{.cache_dir = test::TEST_HUB_CACHE, .offline = true};
    const std::string content = test::read_file(models::fetch_hub_file(cached, test::TEST_SPEECH_MODEL, file).path);
    ASSERT_FALSE(content.empty()) << file;
    const bool lfs = file == "model.safetensors";
    if (lfs) weights_size = content.size();
    hub.add(test::TEST_SPEECH_MODEL, file, content, lfs);
  }
  // Up to the cut every percentage is below 5, and at it 5.
  const std::size_t cut = weights_size / 20 + 1;
  std::optional<test::HttpTestServer> server;
  server.emplace(test::HttpTestServer::Options{.script = [&](const test::ReceivedRequest& r) {
    const bool first_weights = r.method == "GET" && r.target.ends_with("/model.safetensors") && !r.headers.contains("range");
    if (first_weights) {
      std::lock_guard lock(hub.mutex);
      hub.cut_next_body_after = cut;
    }
    test::CannedResponse answer = hub.answer(r);
    if (first_weights) server->hold_responses();  // the continuation waits
    return answer;
  }});
  server->hold_responses();
  const test::TempDir caches("parlowick-empty-caches");
  RunningService service({}, hub_env(server->base_url(), caches.path));
  const std::string token = service.sign_up();
  ASSERT_TRUE(start(service.ws_url(token, "&mode=coaching&language=en")).ok);

  auto console_percentages = [&] {
    std::vector<int> seen;
    const std::string log = service.log();
    const std::regex line(R"(\[models\] openai/whisper-tiny: (\d+) % of [\d.]+ MB)");
    for (std::sregex_iterator m(log.begin(), log.end(), line), end; m != end; ++m) seen.push_back(std::stoi((*m)[1]));
    return seen;
  };

  // The hub has not answered yet.
  ASSERT_TRUE(wait_for([&] { return !told().empty(); }, 30s)) << service.log();
  EXPECT_EQ(told(), std::vector<std::string>{downloading(0)});
  EXPECT_EQ(server->requests().size(), 1u);

  // The weights came up to the cut; their continuation waits.
  server->release_responses();
  auto continued = [&] {
    for (const auto& r : server->requests())
      if (r.headers.contains("range")) return r.headers.at("range") == "bytes=" + std::to_string(cut) + "-";
    return false;
  };
  ASSERT_TRUE(wait_for([&] { return told().size() >= 2 && continued(); }, 60s)) << service.log();
  EXPECT_EQ(told(), (std::vector<std::string>{downloading(0), downloading(5)}));
  EXPECT_EQ(console_percentages(), std::vector<int>{0}) << service.log();

  // The rest: percentages that only grow, then the model is here.
  server->release_responses();
  ASSERT_TRUE(wait_for([&] { return told().back() == MODEL_IS_HERE; }, 120s)) << service.log();
  const auto lines = told();
  // Once the weights are all here they are converted for the recogniser: that is told as
  // preparing (if a poll falls within it), never as a download at 100 %.
  const std::string preparing = "Preparing the speech model... The session records meanwhile; its transcripts and tips follow.";
  const std::size_t downloads = lines.size() - (lines.size() >= 2 && lines[lines.size() - 2] == preparing ? 2 : 1);
  int last = 5;
  for (std::size_t i = 2; i < downloads; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, std::regex(R"(Downloading the speech model: (\d+) %\.\.\. .*)"))) << lines[i];
    const int percent = std::stoi(m[1]);
    EXPECT_GT(percent, last) << lines[i];
    EXPECT_LT(percent, 100) << lines[i];
    last = percent;
  }
  EXPECT_EQ(console_percentages(), (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  const std::string log = service.log();
  EXPECT_NE(log.find("[models] fetching openai/whisper-tiny from " + server->base_url()), std::string::npos) << log;
  EXPECT_NE(log.find("[models] openai/whisper-tiny: ready ("), std::string::npos) << log;

  // Heard with it: a clip into the microphone.
  const auto clip = parlowick::service::coach::librivox_clips().at(0);
  auto playing = pulse_->play_wav(PulseServer::MIC_1, clip.wav);
  std::string heard;
  EXPECT_TRUE(wait_for(
      [&] {
        heard.clear();
        for (const auto& p : payloads("transcript-final"))
          if (p[0] == "You") heard += p[1].get<std::string>() + " ";
        return !playing.running() && parlowick::service::coach::recall(clip.reference, heard) >= 0.5;
      },
      60s))
      << "heard as: " << heard;
  EXPECT_EQ(told().size(), lines.size()) << "nothing told after the model came";
}

TEST_F(CoachingServerTest, TheUpgradeIsRefusedWithoutAValidTokenAndTheOpeningWithoutQuestions) {
  RunningService service;
  const std::string token = service.sign_up();
  std::string key = read_text(service.dir.path / "data" / "jwt-secret");
  key.erase(key.find_last_not_of("\r\n") + 1);
  Json claims = parlowick::service::verify_jwt(token, key, std::time(nullptr));
  claims["exp"] = std::time(nullptr) - 5;
  const std::string expired = parlowick::service::sign_jwt(claims, key);
  claims["exp"] = std::time(nullptr) + 600;
  const std::string forged = parlowick::service::sign_jwt(claims, "not the service's key, but long enough");
  const std::string signed_out = service.sign_up();
  ASSERT_EQ(http_call(service.port, "POST", "/auth/v1/logout?scope=local",
                      {{"apikey", "parlowick-local-public-key"}, {"authorization", "Bearer " + signed_out}})
                .status,
            204u);

  for (const std::string& bad : {expired, forged, signed_out, std::string("not-a-token")}) {
    Reply r = start(service.ws_url(bad, "&mode=coaching&language=multi"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "HTTP error: 401 Unauthorized");
    EXPECT_FALSE(parlowick::audio::CAPTURING);
  }
  Reply no_token = start("ws://127.0.0.1:" + std::to_string(service.port) + "/ws?mode=coaching&language=multi");
  EXPECT_EQ(no_token.error, "HTTP error: 401 Unauthorized");
  EXPECT_EQ(count("gemini-status", "connected"), 0);
  // Past the upgrade, an interview type without questions is refused in place of "ready".
  Reply unknown_type = start(service.ws_url(token, "&mode=practice&language=multi&voice=false"), "practice",
                             {{"interviewType", "astrology"}});
  EXPECT_EQ(unknown_type.error, "Unknown interview type: astrology");
  ASSERT_TRUE(start(service.ws_url(token, "&mode=coaching&language=multi")).ok);
}

// A tracking id names a session only within its user's data: another user who reconnects with
// it starts a session of his own, and neither sees the other's lines.
TEST_F(CoachingServerTest, AnotherUsersTrackingIdReachesNothingOfTheirs) {
  RunningService service;
  const std::string alice = service.sign_up();
  const std::string bob = service.sign_up();
  // A practice interview whose first question is asked, then stopped; the session it was saved as.
  auto interview = [&](const std::string& token, const std::string& rest, std::size_t nth) {
    Reply r = start(service.ws_url(token, "&mode=practice&language=en&voice=false" + rest), "practice");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(wait_for([&] { return payloads("interviewer-text").size() == nth; }, 20s)) << service.log();
    EXPECT_TRUE(call("stop_coaching").ok);
    EXPECT_TRUE(wait_disconnected(static_cast<int>(nth), 10s));
    Json list;
    EXPECT_TRUE(wait_for([&] { return (list = service.get(token, "/api/sessions")).size() == 1; }, 10s)) << list.dump();
    return list.empty() ? Json() : service.get(token, "/api/sessions/" + list[0]["id"].get<std::string>());
  };

  const Json hers = interview(alice, "", 1);
  ASSERT_TRUE(hers.is_object());
  const std::string tracking_id = payloads("tracking-id").at(0).get<std::string>();
  const Json his = interview(bob, "&reconnect_id=" + parlowick::percent_encode(tracking_id), 2);
  ASSERT_TRUE(his.is_object());
  EXPECT_EQ(payloads("tracking-id").at(1), tracking_id);

  EXPECT_NE(his["id"], hers["id"]);
  const Json hers_after = service.get(alice, "/api/sessions/" + hers["id"].get<std::string>());
  for (const char* field : {"created_at", "duration_seconds", "transcript"}) EXPECT_EQ(hers_after[field], hers[field]) << field;
  EXPECT_EQ(service.get(alice, "/api/sessions").size(), 1u);
  // Each transcript holds its own interviewer's one line, not the other's too.
  for (const Json& session : {hers_after, his}) {
    const std::string transcript = session["transcript"].get<std::string>();
    EXPECT_EQ(transcript.rfind("Interviewer: ", 0), 0u) << transcript;
    EXPECT_EQ(transcript.find("Interviewer: ", 1), std::string::npos) << transcript;
  }
}

TEST_F(CoachingServerTest, ScenarioStepsReachTheClientAsWritten) {
  const fs::path file = tmp_.path / "scenario.json";
  std::ofstream(file) << R"({"connections": [
    {"refuse_status": 503},
    {"steps": [{"action": "error", "message": "No minutes left"}]},
    {"steps": [{"action": "ready"},
               {"after_ms": 200, "action": "text",
                "data": {"type": "transcript", "speaker": "Them", "text": "Tell me about you", "final": true}},
               {"action": "text", "data": "{\"type\":\"tip_done\",\"text\":\"Smile\"}"},
               {"action": "binary", "tone_ms": 200},
               {"action": "silent"}]},
    {"steps": [{"action": "ready"}, {"after_ms": 500, "action": "close"}]},
    {"steps": [{"action": "ready"}, {"after_ms": 500, "action": "cut"}]}
  ]})";
  RunningService service({"--scenario", file.string()});
  const std::string token = service.sign_up();
  const std::string url = service.ws_url(token, "&mode=coaching&language=multi");

  EXPECT_EQ(start(url).error, "HTTP error: 503 Service Unavailable");
  EXPECT_EQ(start(url).error, "No minutes left");

  // Messages, then silence: the client's 10-second rule ends it. (Noise on the microphone
  // gives the recording enough to upload below.)
  auto mic = pulse_->play_wav(PulseServer::MIC_1, parlowick::test::write_noise_wav(tmp_.path / "noise.wav", 15));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(start(url).ok);
  const std::string tracking_id = payloads("tracking-id").at(0).get<std::string>();
  ASSERT_TRUE(wait_disconnected(1, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(payloads("transcript-final"), std::vector<Json>{Json::array({"Them", "Tell me about you"})});
  EXPECT_EQ(payloads("suggestion-done"), std::vector<Json>{"Smile"});
  EXPECT_TRUE(logged("[relay] heartbeat timeout"));
  // The binary frame is speech: the client plays it, and the system-audio capture hears it.
  double loudest = 0;
  for (const auto& level : payloads("audio-level-speaker")) loudest = std::max(loudest, level["rms"].get<double>());
  EXPECT_GT(loudest, 0.1);
  Reply stopped = call("stop_coaching");
  ASSERT_TRUE(stopped.ok);

  // A close frame, and a cut connection: each ends the live session at once.
  for (int n : {2, 3}) {
    const auto at = std::chrono::steady_clock::now();
    ASSERT_TRUE(start(url).ok);
    ASSERT_TRUE(wait_disconnected(n, 5s)) << n;
    EXPECT_LT(std::chrono::steady_clock::now() - at, 5s);
    ASSERT_TRUE(call("stop_coaching").ok);
  }
  EXPECT_EQ(count("gemini-status", "disconnected"), 3);

  // What the scripted server said is kept under the tracking id: an upload with that id
  // is joined to it and gets it as its transcript.
  ASSERT_TRUE(stopped.value.is_string());
  Json detail = upload_and_process(service, token, stopped.value, 10, tracking_id, 30s);
  EXPECT_EQ(detail["status"], "completed") << detail.dump();
  EXPECT_EQ(detail["transcript"], "Them: Tell me about you");
}

// The service's resident memory in KiB.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string coaching_target(const std::string& token, const std::string& rest) {
  return "/ws?token=" + parlowick::percent_encode(token) + rest;
}

// A client that sends its microphone but never reads: the interviewer's speech soon fills what
// the connection holds, the server's writes wait, and still the time limit ends the session.
TEST(CoachingLimitTest, TheTimeLimitEndsASessionWhoseClientNeverReads) {
  RunningService service({"--session-limit", "4"});
  const std::string token = service.sign_up();
  parlowick::test::RawWebSocket ws(service.port, coaching_target(token, "&mode=practice&language=de&voice=true"),
                                   /*small_window=*/true);
  ASSERT_TRUE(ws.send_text(R"({"type":"start"})"));
  // 100 ms of silence from the microphone, as a client sends it, until the server ends the connection.
  const std::string frame = std::string(1, '\0') + std::string(3200, '\0');
  const bool ended = parlowick::test::wait_until([&] {
    std::this_thread::sleep_for(100ms);
    return !ws.send_binary(frame);
  }, 90s);
  EXPECT_TRUE(ended) << "the session outlived its limit\n" << service.log();
  EXPECT_NE(service.log().find("reached its limit of 4 s"), std::string::npos) << service.log();
}

// Each session's decoders take a few hundred MB; once the sessions have ended and their decoders
// are freed, that memory goes back to the system rather than staying with the service.
TEST(CoachingLimitTest, MemoryGoesBackWhenSessionsEnd) {
  if (!parlowick::test::MEMORY_BOUNDS_HOLD) GTEST_SKIP() << "the sanitized service's size is no measure of its memory";
  RunningService service;
  const std::string token = service.sign_up();
  const pid_t pid = service.child->pid();
  const long before = resident_kib(pid);
  // As many sessions at once as an account may hold, each with both sides transcribed.
  std::vector<std::unique_ptr<parlowick::test::RawWebSocket>> sessions;
  for (int i = 0; i < 4; ++i) {
    sessions.push_back(std::make_unique<parlowick::test::RawWebSocket>(
        service.port, coaching_target(token, "&mode=coaching&language=en")));
    ASSERT_TRUE(sessions.back()->send_text(R"({"type":"start"})"));
    auto ready = sessions.back()->read_text();
    ASSERT_TRUE(ready && ready->find("\"ready\"") != std::string::npos) << ready.value_or("nothing");
  }
  // Three seconds of quiet noise from both sides, in real time.
  std::mt19937 random(7);
  std::string frame(1 + 3200, '\0');
  for (std::size_t i = 1; i < frame.size(); i += 2) frame[i] = static_cast<char>(random() % 40);
  long peak = before;
  for (int n = 0; n < 30; ++n) {
    for (auto& ws : sessions) {
      frame[0] = static_cast<char>(n % 2);
      ASSERT_TRUE(ws->send_binary(frame));
    }
    peak = std::max(peak, resident_kib(pid));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(peak - before, 200 * 1024) << "the decoders were never loaded";
  for (auto& ws : sessions) ws->close();
  // What the service keeps after them: at most a fifth of what they took.
  const long kept_at_most = before + (peak - before) / 5;
  EXPECT_TRUE(parlowick::test::wait_until([&] { return resident_kib(pid) <= kept_at_most; }, 30s))
      << "before " << before << " KiB, at the peak " << peak << " KiB, after " << resident_kib(pid) << " KiB";
}

// The upload of a live session is heard in the language chosen for that session; one without a
// live session, in the language each utterance sounds like. Left to guess, the smallest model
// takes the first of these questions (espeak-ng's French) for English and hears no words in the
// second.
TEST_F(CoachingServerTest, AnUploadIsHeardInTheLanguageChosenForItsLiveSession) {
  namespace coach = parlowick::service::coach;
  RunningService service;
  const std::string token = service.sign_up();
  const std::string asked[] = {"Quel est votre plus grand défaut ?", "Êtes-vous prêt à déménager dans une autre ville ?"};
  std::vector<std::int16_t> them(8000, 0);
  for (const auto& question : asked) {
    const auto spoken = coach::espeak_16k(tmp_.path, "fr", 160, question);
    them.insert(them.end(), spoken.begin(), spoken.end());
    them.resize(them.size() + 16000, 0);
  }
  const fs::path wav = tmp_.path / "session.wav";
  struct Case {
    const char* language;  // of the live session; none without one
    bool heard_in_french;
  };
  for (const Case c : {Case{"fr", true}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.language ? c.language : "no live session");
    std::string tracking_id;
    if (c.language) {
      parlowick::test::RawWebSocket ws(service.port,
                                       coaching_target(token, std::string("&mode=coaching&language=") + c.language));
      ASSERT_TRUE(ws.send_text(R"({"type":"start"})"));
      const auto ready = ws.read_text();
      ASSERT_TRUE(ready) << service.log();
      tracking_id = Json::parse(*ready).at("tracking_id").get<std::string>();
      ws.close();
    }
    // The upload deletes its recording.
    coach::write_stereo_wav(wav, std::vector<std::int16_t>(them.size(), 0), them);
    Json detail = upload_and_process(service, token, wav.string(), 6, tracking_id, 120s);
    ASSERT_EQ(detail["status"], "completed") << detail.dump();
    std::string heard;
    for (const auto& turn : coach::parse_transcript(detail["transcript"].get<std::string>()))
      if (turn.speaker == "Them") heard += turn.text + " ";
    const double french = std::min(coach::recall("quel est votre plus grand", heard),
                                   coach::recall("prêt à déménager dans une autre ville", heard));
    if (c.heard_in_french) {
      EXPECT_GE(french, 0.6) << heard;
    } else {
      EXPECT_LT(french, 0.6) << "the model guessed right: this case no longer shows the choice at work; " << heard;
    }
  }
}

// The resampler keeps pitch and length: a tone at espeak-ng's rate comes out as the same tone.
// The core's upload with a megabyte of context: in the query string the request head would
// be larger than the service takes, and every Retry would fail the same way.
TEST(UploadToTheService, AMegabyteOfContextArrivesWithTheRecording) {
  RunningService service;
  const std::string token = service.sign_up();
  parlowick::test::TempDir tmp{"parlowick-upload-context"};
  const fs::path wav = tmp.path / "session-1.wav";
  std::vector<std::int16_t> tone;
  for (int i = 0; i < 2 * 16000; ++i) tone.push_back(static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000)));
  parlowick::service::coach::write_stereo_wav(wav, tone, tone);
  std::string context;
  while (context.size() < 977 * 1024) context += "Résumé: 日本語 & more = yes? 100% ";

  Reply uploaded = parlowick::test::call_command("upload_session", {{"wavPath", wav.string()},
                                                                    {"apiUrl", service.http_base()},
                                                                    {"token", token},
                                                                    {"duration", 2},
                                                                    {"context", context},
                                                                    {"trackingId", "trk-context"}});
  ASSERT_TRUE(uploaded.ok) << uploaded.error;
  const std::string id = uploaded.value.get<std::string>();
  auto db = parlowick::service::open_store(service.dir.path / "data" / "parlowick.db");
  EXPECT_EQ(parlowick::service::session_context(*db, id), context);
  EXPECT_FALSE(fs::exists(wav));
}

TEST(SpeechTest, ResamplingTo24kHzKeepsPitchAndLength) {
  std::vector<std::int16_t> tone(22050);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>(10000 * std::sin(2 * M_PI * 1000 * i / 22050.0));
  auto out = parlowick::service::resample_to_speech_rate(tone, 22050);
  EXPECT_NEAR(static_cast<double>(out.size()), 24000, 10);
  auto power_at = [&](double f) {
    const double coeff = 2 * std::cos(2 * M_PI * f / 24000);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 2000; i < 22000; ++i) {
      double s0 = out[i] + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2)) / 10000;
  };
  EXPECT_GT(power_at(1000), 50 * power_at(1088)) << "a 1 kHz tone must stay at 1 kHz, not 24000/22050 of it";
}

}  // namespace
