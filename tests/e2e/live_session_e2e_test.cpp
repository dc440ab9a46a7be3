// The Coach tab in the real application: live coaching against a scripted coaching server,
// a practice interview with the service's own interviewer, reconnection, the upload with its
// progress and "Retry", the compact bar, a dropped file URI, and the tabs locked while connecting.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/coach_app.h"

using namespace parlowick::test;
using parlowick::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Builds a step that sends a message with a type and a text, used here for tips. Speaker lines go
// through transcript(), which also needs the speaker and a final flag.
Json text_msg(const std::string& type, const std::string& text, int after_ms = 0) {
  return {{"after_ms", after_ms}, {"action", "text"}, {"data", {{"type", type}, {"text", text}}}};
}

// The type and the "final" flag are fixed, so a scripted transcript is a finished line and not a
// partial one. The tests use "You" for the microphone side and "Them" for the other party.
Json transcript(const std::string& speaker, const std::string& text, int after_ms = 0) {
  return {{"after_ms", after_ms},
          {"action", "text"},
          {"data", {{"type", "transcript"}, {"speaker", speaker}, {"text", text}, {"final", true}}}};
}

// For actions that carry no data, such as "ready" and "cut". Steps with a payload are built by the
// two helpers above.
Json step(const std::string& action, int after_ms = 0) { return {{"after_ms", after_ms}, {"action", action}}; }

// A scripted connection: its steps after the start message.
Json connection(Json steps) { return Json::object({{"steps", std::move(steps)}}); }

// The n-th connection follows the n-th entry; the last one repeats.
Json connections(Json list) { return Json::object({{"connections", std::move(list)}}); }

// 16 kHz mono 16-bit PCM as a WAV file.
void write_wav(const fs::path& path, const std::vector<char>& pcm) {
  // Writes the lowest byte first by shifting, so the result does not depend on the host's byte
  // order: 16000 is 0x3E80 and goes out as 80 3E 00 00.
  auto u32 = [](std::ofstream& o, std::uint32_t v) { for (int i = 0; i < 4; ++i) o.put(static_cast<char>(v >> (8 * i))); };
  auto u16 = [](std::ofstream& o, std::uint16_t v) { o.put(static_cast<char>(v)); o.put(static_cast<char>(v >> 8)); };
  std::ofstream o(path, std::ios::binary);
  // The length is known before anything is written, so both size fields are right the first time
  // and the header needs no rewriting.
  const auto size = static_cast<std::uint32_t>(pcm.size());
  o << "RIFF";
  // The RIFF size counts what follows its own 8 bytes: the 44-byte header less 8 is 36, plus the
  // samples.
  u32(o, 36 + size);
  o << "WAVEfmt ";
  // Length of the format chunk that follows: 2 + 2 + 4 + 4 + 2 + 2 bytes, the six fields up to
  // "data".
  u32(o, 16);
  // Format 1 is uncompressed PCM; the 1 after it is the channel count.
  u16(o, 1);
  u16(o, 1);
  u32(o, 16000);
  // Bytes per second: 16000 frames of 2 bytes each. It must agree with the rate above and with the
  // frame size and bit depth below.
  u32(o, 32000);
  u16(o, 2);
  u16(o, 16);
  o << "data";
  u32(o, size);
  o.write(pcm.data(), static_cast<std::streamsize>(pcm.size()));
}

// The label is matched as a part of the tab's text because that text also holds an icon, as in
// "▶Coach".
bool tab_disabled(Session& s, const std::string& label) {
  return s.execute(
             "return [...document.querySelectorAll('.nav-tab')].find((t) => t.textContent.includes(arguments[0])).disabled",
             Json::array({label})) == true;
}

}  // namespace

// Walks one session from a dropped context file to the stored recording. The order matters: the
// tab checks need the connecting phase, the tip checks need the scripted messages, and the
// duration check at the end relies on the time spent in between.
TEST(LiveSessionE2e, CoachingSessionStreamsTipsUploadsTheRecordingAndOpensIt) {
  // The 2.5 s before "ready" hold the app in "Connecting..." long enough to check the locked tabs.
  // The first delta stops inside the keyword bracket, and the second repeats it and goes on, so a
  // delta carries the whole tip so far and not just the new part.
  Json scenario = connection(Json::array({
      step("ready", 2500), transcript("You", "I would like to talk about equity.", 800),
      transcript("Them", "What are your expectations?", 300), text_msg("tip_delta", "[salary", 600),
      text_msg("tip_delta", "[salary, equity] → Ask about", 300),
      text_msg("tip_done", "[salary, equity] → Ask about the vesting schedule", 300),
      text_msg("tip_done", "They asked about gaps → Focus on what you learned", 300)}));
  CoachApp coach(scenario);
  Session& s = coach.session();

  // A file dropped from a file manager arrives as a file URI only.
  const fs::path notes = coach.dir.path / "Meeting notes.txt";
  // The blanks and the newline around the text are deliberate: the page must show it trimmed.
  std::ofstream(notes) << "  Agenda: compensation review  \n";
  // The event carries only a URI and no file object, so the app has to read the file from its
  // path. The %20 must be decoded, as the name on disk has a space.
  s.execute(
      "const data = new DataTransfer();"
      "data.setData('text/uri-list', arguments[0]);"
      "document.querySelector('.context-drop').dispatchEvent("
      "  new DragEvent('drop', {dataTransfer: data, bubbles: true, cancelable: true}));",
      Json::array({"file://" + coach.dir.path.string() + "/Meeting%20notes.txt"}));
  s.find_text("Meeting notes.txt");
  EXPECT_EQ(s.execute("return document.querySelector('.context-text').value"), "Agenda: compensation review");
  s.screenshot("live-session-context");

  // The tones give both sides something to record; the microphone's also drives the level meter
  // checked further down.
  Child mic = coach.pulse.play_tone(PulseServer::MIC_1, 440, 0.3, 60);
  Child speaker = coach.pulse.play_tone(PulseServer::SPEAKER, 660, 0.3, 60);
  s.click(s.find_text("Start Coaching"));
  // While connecting the user cannot leave the tab.
  s.find_text("Connecting...");
  EXPECT_TRUE(tab_disabled(s, "Settings"));
  EXPECT_TRUE(tab_disabled(s, "History"));
  // Besides being marked disabled, a tab must not react: after this click Coach is still the
  // active one.
  s.execute("[...document.querySelectorAll('.nav-tab')].find((t) => t.textContent.includes('Profile')).click()");
  EXPECT_EQ(s.execute("return document.querySelector('.nav-tab.active').textContent"), "▶Coach");

  ASSERT_TRUE(coach.status_is("Listening")) << coach.seen();
  s.find_text("■Stop");
  // The tips stream in and finish; "Them" made the coach analyse first.
  s.find_text("Ask about the vesting schedule");
  s.find_text("Focus on what you learned");
  // Only the first tip has a bracket, so the keywords of both cards together are just these two.
  EXPECT_EQ(keywords(s, ".suggestion"), Json::array({"salary", "equity"}));
  // Two deltas and two finished tips make two cards: the deltas were replaced by the tip they led
  // to and left no card of their own.
  EXPECT_EQ(s.execute("return document.querySelectorAll('.suggestion').length"), 2);
  // The meter's level exists only as a CSS width such as "63%", so the sign is cut off before
  // comparing. It is polled because the level moves with the sound.
  EXPECT_TRUE(wait_until([&] { return s.execute("return Number(document.querySelector('.session-level-fill.mic').style.width.replace('%',''))") > 50; }, 5s));
  // Waiting for the timer to reach five seconds also secures the length that the duration check
  // needs.
  s.find_text("0:05", 15s);
  s.screenshot("live-session-running");

  // The compact bar keeps the session: the last tip has no keywords, so it listens.
  s.click(s.find_css("[title='Compact mode']"));
  ASSERT_TRUE(s.window_becomes(360, 100));
  s.find_text("Listening...");
  s.find_css(".session-compact .session-timer");
  s.screenshot("live-session-compact-listening");
  s.click(s.find_css("[title='Expand']"));
  ASSERT_TRUE(s.window_becomes(880, 620));
  s.find_text("Ask about the vesting schedule");
  s.find_css(".btn-stop");

  // With the timer already at 0:05, one more second brings the recording to the 6 seconds expected
  // of duration_seconds.
  std::this_thread::sleep_for(1s);
  s.click(s.find_css(".btn-stop"));
  ASSERT_TRUE(coach.status_is("Session saved", 60s)) << coach.seen();
  // The upload's stages pass quickly, so they are looked up afterwards in the list of statuses
  // seen, not caught one by one while they show.
  Json seen = coach.seen();
  auto saw = [&](const std::string& t) { return std::find(seen.begin(), seen.end(), Json(t)) != seen.end(); };
  EXPECT_TRUE(saw("Processing...")) << seen;
  EXPECT_TRUE(saw("Compressing audio...")) << seen;
  EXPECT_TRUE(saw("Uploading session...")) << seen;
  EXPECT_TRUE(coach.left_behind().empty()) << coach.left_behind().size();

  Json sessions = coach.api("/api/sessions");
  // Fatal on purpose: the next line reads the first element, which an empty list does not have.
  ASSERT_EQ(sessions.size(), 1u) << sessions;
  EXPECT_GE(sessions[0]["duration_seconds"].get<int>(), 6);
  EXPECT_EQ(coach.stored().size(), 1u);
  s.click(s.find_text("View in History"));
  EXPECT_TRUE(wait_until([&] { return s.execute("return document.querySelector('.nav-tab.active').textContent") == "📋History"; }, 5s));
  s.find_text("Session Detail", 15s);
}

TEST(LiveSessionE2e, CompactBarShowsTheKeywordsOfTheCurrentTip) {
  // Unlike the last tip of the test above, this one has a keyword bracket, so the compact bar
  // shows keywords instead of "Listening...".
  Json scenario = connection(Json::array({step("ready"), text_msg("tip_done", "[pace, pause] → Slow down a little", 1500)}));
  CoachApp coach(scenario);
  Session& s = coach.session();
  s.click(s.find_text("Start Coaching"));
  s.find_text("Slow down a little");
  s.click(s.find_css("[title='Compact mode']"));
  ASSERT_TRUE(s.window_becomes(360, 100));
  EXPECT_TRUE(wait_until([&] { return keywords(s, ".session-compact") == Json::array({"pace", "pause"}); }, 5s));
  // The timer goes on counting while the window is compact.
  s.find_text("0:03", 10s);
  s.screenshot("live-session-compact");
  s.click(s.find_css("[title='Expand']"));
  ASSERT_TRUE(s.window_becomes(880, 620));
  s.find_text("Slow down a little");
  s.click(s.find_css(".btn-stop"));
  EXPECT_TRUE(coach.status_is("Session saved", 60s)) << coach.seen();
}

// Records what the interviewer says, checks that it was audible, then plays the same recording
// into the microphone as the user's answer. The capture format therefore has to match what
// write_wav() declares.
TEST(LiveSessionE2e, PracticeInterviewSpeaksAsksForTheAnswerAndIsSaved) {
  CoachApp coach(std::nullopt);
  Session& s = coach.session();
  // What the interviewer says is played on the default output, the test speaker.
  const fs::path heard = coach.dir.path / "heard.raw";
  // Raw 16 kHz mono 16-bit samples, without a header: 32000 bytes for a second of sound.
  Child monitor({"parec", "-d", PulseServer::SPEAKER_MONITOR, "--format=s16le", "--rate=16000", "--channels=1",
                 "--latency-msec=100"},
                coach.pulse.env(), heard);

  s.click(s.find_text("Practice Interview"));
  s.find_text("Configure your interview and press Start");
  s.click(s.find_text("Start Interview"));
  ASSERT_TRUE(coach.went_through("Interview started")) << coach.seen();
  s.find_css(".conversation-entry.interviewer", 20s);
  s.find_text("Your turn to respond...", 60s);
  // A practice interview shows no level meter for the speaker side.
  EXPECT_EQ(s.execute("return document.querySelector('.session-level-fill.spk')"), nullptr);
  s.screenshot("live-session-practice");

  // The interviewer's voice reached the speaker: loud samples in its monitor.
  auto recorded = [&] {
    std::error_code ec;
    return fs::file_size(heard, ec);
  };
  // 64000 bytes are two seconds at this format.
  EXPECT_TRUE(wait_until([&] { return recorded() > 64000; }, 10s)) << recorded();
  // Stopped before the file is read, so that it no longer grows underneath the reader.
  monitor.stop();
  std::ifstream in(heard, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  int loud = 0;
  // The bound i + 1 leaves out a last odd byte if the capture ended in the middle of a sample.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Little-endian: the low byte must be widened unsigned, or its sign bits would cover the high
    // byte. For 88 F3, 136 joined with -13 × 256 gives -3192, a loud sample; with a signed low
    // byte the result would be -120 and count as quiet.
    const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) | (bytes[i + 1] << 8));
    if (v > 3000 || v < -3000) ++loud;
  }
  // 1600 samples are a tenth of a second at 16 kHz, so a few stray clicks do not pass for a voice.
  EXPECT_GT(loud, 1600) << bytes.size() << " bytes recorded";

  // The user answers aloud (with the interviewer's own words, as heard); its transcript appears as "You".
  const fs::path answer = coach.dir.path / "answer.wav";
  write_wav(answer, bytes);
  Child speaking = coach.pulse.play_wav(PulseServer::MIC_1, answer);
  s.find_css(".conversation-entry.you", 30s);
  s.screenshot("live-session-practice-answered");

  s.click(s.find_css(".btn-stop"));
  EXPECT_TRUE(coach.went_through("Saving session...", 10s)) << coach.seen();
  ASSERT_TRUE(coach.status_is("Session saved", 40s)) << coach.seen();
  Json sessions = coach.api("/api/sessions");
  ASSERT_EQ(sessions.size(), 1u) << sessions;
  EXPECT_EQ(sessions[0]["session_type"], "practice");
  // The app uploads nothing after a practice interview.
  EXPECT_TRUE(coach.stored().empty());
}

// The recording is split where the connection was cut, giving two stored files, yet the service
// must list a single session.
TEST(LiveSessionE2e, DroppedConnectionReconnectsAndBothPiecesReachOneSession) {
  Json scenario = connections(Json::array({
      connection(Json::array({step("ready"), transcript("You", "We can start in May.", 500), step("cut", 5000)})),
      connection(Json::array({step("ready"), text_msg("tip_done", "Welcome back", 500)}))}));
  CoachApp coach(scenario);
  Session& s = coach.session();
  Child mic = coach.pulse.play_tone(PulseServer::MIC_1, 440, 0.3, 60);
  s.click(s.find_text("Start Coaching"));
  ASSERT_TRUE(coach.went_through("Reconnected", 30s)) << coach.seen();
  s.find_text("Welcome back");
  // Gives the second piece sound of its own. With about five seconds before the cut, the total
  // clears the 7 seconds expected below.
  std::this_thread::sleep_for(3s);
  s.click(s.find_css(".btn-stop"));
  ASSERT_TRUE(coach.status_is("Session saved", 60s)) << coach.seen();
  Json seen = coach.seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(), Json("Reconnecting...")), seen.end()) << seen;

  // One session of both pieces, joined by the tracking id.
  Json sessions = coach.api("/api/sessions");
  ASSERT_EQ(sessions.size(), 1u) << sessions;
  EXPECT_GE(sessions[0]["duration_seconds"].get<int>(), 7) << sessions;
  EXPECT_EQ(coach.stored().size(), 2u);
  EXPECT_TRUE(coach.left_behind().empty());
}

TEST(LiveSessionE2e, ThreeFailedReconnectionsEndInAnUploadAndA500IsRetried) {
  Json refused = connection(Json::array());
  refused["refuse_status"] = 503;
  Json scenario = connections(Json::array({connection(Json::array({step("ready"), step("cut", 3000)})), refused}));
  CoachApp coach(scenario, {"--fail-uploads", "1"});
  Session& s = coach.session();
  Child mic = coach.pulse.play_tone(PulseServer::MIC_1, 440, 0.3, 60);
  s.click(s.find_text("Start Coaching"));
  ASSERT_TRUE(coach.status_is("Listening")) << coach.seen();
  s.find_text("Upload failed — server error", 60s);
  Json seen = coach.seen();
  for (const char* expected : {"Reconnecting...", "Reconnecting... (1/3)", "Reconnecting... (2/3)", "Processing..."}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), Json(expected)), seen.end()) << expected << " in " << seen;
  }
  EXPECT_TRUE(coach.status_is("Ready", 1s));
  // The recording waits on disk for "Retry" (with its compressed copy), and so do the three
  // failed attempts' own: each recorded what was said while it tried.
  Json left = coach.left_behind();
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const Json& f) { return f.get<std::string>().ends_with(".wav"); }), 4)
      << left;
  s.screenshot("live-session-upload-failed");

  s.click(s.find_text("Retry"));
  ASSERT_TRUE(coach.status_is("Session saved", 60s)) << coach.seen();
  EXPECT_EQ(s.execute("return document.querySelector('.session-error')"), nullptr);
  EXPECT_EQ(coach.api("/api/sessions").size(), 1u);
  EXPECT_TRUE(coach.left_behind().empty());
}

namespace {

// Counts matches that do not overlap, since the search resumes behind each one: "aa" occurs twice
// in "aaaa". The part must not be empty, or the search would stay at the same place for ever.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Compares whole statuses, not parts of them. If the list is not an array, the text counts as not
// seen.
bool ever_seen(CoachApp& coach, const std::string& text) {
  Json seen = coach.seen();
  return seen.is_array() && std::find(seen.begin(), seen.end(), Json(text)) != seen.end();
}

// Must equal the app's wording to the letter, dash included: it is used only to check that the
// message did not appear, and a changed wording would go unnoticed.
const std::string NO_RECORDING = "No recording file — audio capture may have failed";

// Looks for the recorder among the app's processes. The leading blank makes "parec" a whole word
// at the end of the entry.
bool capturing(CoachApp& coach) {
  for (const std::string& p : coach.app->processes())
    if (p.ends_with(" parec")) return true;
  return false;
}

}  // namespace

// Clicks at awkward moments: a mode card while connecting, Stop twice at once, Stop while
// reconnecting. Each session ends uploaded, with nothing left capturing.
TEST(LiveSessionE2e, AModeCardWhileConnectingADoubleStopAndAStopWhileReconnecting) {
  Json refused = connection(Json::array());
  refused["refuse_status"] = 503;
  // The entries are used up across both sessions: the first session takes the first, the second
  // session starts on the second, and its reconnections are refused.
  Json scenario = connections(Json::array({
      connection(Json::array({step("ready", 3000)})),              // slow to open
      connection(Json::array({step("ready"), step("cut", 5000)})),  // lost after a while
      refused}));                                                   // and never re-established
  CoachApp coach(scenario);
  Session& s = coach.session();
  Child mic = coach.pulse.play_tone(PulseServer::MIC_1, 440, 0.3, 120);

  s.click(s.find_text("Start Coaching"));
  ASSERT_TRUE(coach.status_is("Connecting...")) << coach.seen();
  // Must not change the running session's mode; the active card is compared with "Live Coaching"
  // after the upload.
  s.click(s.find_text("Practice Interview"));
  ASSERT_TRUE(coach.status_is("Listening")) << coach.seen();
  // Stopping before any audio was written would leave nothing to upload, so a second of it is
  // awaited first.
  ASSERT_TRUE(coach.recording_holds(1));
  // Both clicks happen within one script, so the page gets no turn between them to disable the
  // button. Two separate driver clicks would not test this.
  s.execute("const stop = document.querySelector('.btn-stop'); stop.click(); stop.click();");
  ASSERT_TRUE(coach.status_is("Session saved", 60s)) << coach.seen();
  EXPECT_FALSE(ever_seen(coach, NO_RECORDING)) << coach.seen();
  EXPECT_EQ(coach.stored().size(), 1u) << "the live coaching session was not uploaded as one";
  EXPECT_EQ(s.execute("return document.querySelector('.session-mode.active .session-mode-title').textContent"),
            "Live Coaching");

  s.click(s.find_text("Start Coaching"));
  ASSERT_TRUE(coach.went_through("Reconnecting...", 30s)) << coach.seen();
  s.click(s.find_css(".btn-stop"));
  ASSERT_TRUE(coach.status_is("Session saved", 60s)) << coach.seen();
  EXPECT_FALSE(ever_seen(coach, NO_RECORDING)) << coach.seen();
  // The total over both sessions, one recording each.
  EXPECT_EQ(coach.stored().size(), 2u);
  EXPECT_TRUE(coach.left_behind().empty()) << ::testing::PrintToString(coach.left_behind());
  // Polled, as the recorders may take a moment to end after the status has changed.
  EXPECT_TRUE(wait_until([&] { return !capturing(coach); }, 10s)) << ::testing::PrintToString(coach.app->processes());
  EXPECT_EQ(s.execute("return document.querySelector('.btn-start').disabled"), false);
}

// A failed upload waits for the account that recorded it: another account neither sees
// it nor is held up by it; its owner gets "Retry" back at the next sign-in.
TEST(LiveSessionE2e, AFailedUploadBelongsToTheAccountThatRecordedIt) {
  CoachApp coach(connections(Json::array({connection(Json::array({step("ready")}))})), {"--fail-uploads", "1"});
  Session& s = coach.session();
  Child mic = coach.pulse.play_tone(PulseServer::MIC_1, 440, 0.3, 120);
  s.click(s.find_text("Start Coaching"));
  ASSERT_TRUE(coach.status_is("Listening")) << coach.seen();
  ASSERT_TRUE(coach.recording_holds(1));
  s.click(s.find_css(".btn-stop"));
  ASSERT_TRUE(coach.went_through("Upload failed — server error", 60s)) << coach.seen();
  s.find_text("Retry");

  auto sign_out = [&] {
    s.click(s.find_text("Profile"));
    s.click(s.find_text("Logout"));
    s.find_css("input[type=password]");
    // The sign-in form's links move as the window shrinks to the login size.
    if (!s.window_becomes(400, 400)) throw std::runtime_error("the window did not take the login size");
  };
  sign_out();
  sign_up_and_in(s, "other@example.com", "secret-2");
  s.click(s.find_text("Start Coaching →"));
  s.find_text("Press Start to begin coaching");
  EXPECT_EQ(s.execute("return document.querySelector('.session-error')"), nullptr);
  EXPECT_EQ(s.execute("return document.querySelector('.btn-start').disabled"), false);
  EXPECT_EQ(coach.api("/api/sessions").size(), 0u);

  sign_out();
  s.type(s.find_css("input[type=email]"), "coach@example.com");
  s.type(s.find_css("input[type=password]"), "secret-1");
  s.click(s.find_text("Sign In"));
  s.find_css(".nav-tab");
  ASSERT_TRUE(s.window_becomes(880, 620));
  s.click(s.find_text("Start Coaching →"));
  s.click(s.find_text("Retry"));
  ASSERT_TRUE(coach.status_is("Session saved", 60s));
  EXPECT_EQ(coach.api("/api/sessions").size(), 1u);
  EXPECT_TRUE(coach.left_behind().empty()) << ::testing::PrintToString(coach.left_behind());
}

// A server that drops every connection right after "ready" is reconnected to ever more
// slowly, and the pieces stay few; every one of them is uploaded after Stop.
TEST(LiveSessionE2e, AServerThatDropsEveryConnectionIsNotStormed) {
  // The single entry repeats, so each connection is cut immediately after its "ready".
  CoachApp coach(connections(Json::array({connection(Json::array({step("ready"), step("cut")}))})));
  Session& s = coach.session();
  Child mic = coach.pulse.play_tone(PulseServer::MIC_1, 440, 0.3, 180);
  s.click(s.find_text("Start Coaching"));
  ASSERT_TRUE(coach.went_through("Reconnecting...", 30s)) << coach.seen();
  // The measure is what happens in a minute.
  std::this_thread::sleep_for(60s);
  s.click(s.find_css(".btn-stop"));
  // Twice the usual wait, since several pieces have to be uploaded before the session counts as
  // saved.
  ASSERT_TRUE(coach.status_is("Session saved", 120s)) << coach.seen();
  // Each connection recorded a piece (most too short to store): each went to the upload.
  const std::string log = coach.app->standard_error();
  // Read from the app's own log after the session was saved, when all pieces have been through the
  // upload. The two log texts must match the app's exactly.
  const std::size_t handshakes = occurrences(log, "[relay] server ready");
  const std::size_t uploads = occurrences(log, "[upload] compressing audio...");
  std::cout << "handshakes in about 60 s: " << handshakes << ", pieces uploaded: " << uploads << "\n";
  // The upper bound shows that the waits between attempts grow; the lower one, that the app has
  // not given up.
  EXPECT_LE(handshakes, 10u);
  EXPECT_GE(handshakes, 3u) << "it stopped reconnecting";
  EXPECT_EQ(uploads, handshakes) << "pieces were lost or made without a connection";
  EXPECT_TRUE(coach.left_behind().empty()) << ::testing::PrintToString(coach.left_behind());
}
