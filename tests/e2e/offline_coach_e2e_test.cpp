// The local service's offline coach seen through the real application: recorded speech (the
// LibriVox clips of Debian's pocketsphinx-testdata) and a spoken question played through a
// private PulseAudio daemon, transcribed live, a tip from the question and the typed context,
// the uploaded recording analysed into transcript, scores and summary in History, a practice
// answer transcribed in the Conversation panel, and insights in Profile after both sessions; and
// the practice interviewer's neural voice heard on the speaker as the line on the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "coach/recognizer.h"
#include "support/coach_app.h"
#include "wav_clips.h"

using namespace parlowick::test;
using parlowick::Json;
using parlowick::service::coach::Clip;
using parlowick::service::coach::librivox_clips;
using parlowick::service::coach::recall;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The smallest Whisper hears espeak-ng's American voice at 150 words per minute well enough for
// this question (its "what are your" it takes for "well, tell your"); its topic words "salary"
// and "job" are in CONTEXT.
constexpr const char* QUESTION = "Tell me about your salary expectations for this job.";
constexpr const char* CONTEXT =
    "Interview for the operations manager role at a logistics firm.\n"
    "My salary target for this job is 85,000 a year plus a bonus.";
constexpr const char* MENTION = "Mention: My salary target for this job is 85,000 a year plus a bonus.";

// `text` as espeak-ng speaks it, after a second of silence: a stream that has just started on
// a sink may lose its first half second, and with it the question's opening words.
fs::path spoken(const fs::path& dir, const std::string& text) {
  const fs::path speech = dir / "speech.wav", wav = dir / "question.wav";
  run_command({"espeak-ng", "-v", "en-us", "-s", "150", "-w", speech.string(), text});
  run_command({"ffmpeg", "-loglevel", "error", "-y", "-i", speech.string(), "-af", "adelay=1000:all=1", wav.string()});
  return wav;
}

const Clip& clip_named(const std::vector<Clip>& clips, const std::string& id) {
  for (const auto& c : clips) {
    if (c.wav.stem() == id) return c;
  }
  throw std::runtime_error("no LibriVox clip " + id);
}

// The page's lines of one speaker ("You", "Them", "Interviewer") under `selector`, joined.
std::string lines_of(Session& s, const std::string& selector, const std::string& speaker_selector,
                     const std::string& speaker) {
  Json lines = s.execute(
      "const [lines, who, speaker] = arguments;"
      "return [...document.querySelectorAll(lines)]"
      "  .filter((l) => l.querySelector(who)?.textContent === speaker)"
      "  .map((l) => l.lastChild.textContent);",
      Json::array({selector, speaker_selector, speaker}));
  std::string joined;
  for (const auto& l : lines) joined += (joined.empty() ? "" : " ") + l.get<std::string>();
  return joined;
}

}  // namespace

TEST(OfflineCoachE2e, LiveSpeechGivesATipHistoryShowsTheAnalysisAndTwoSessionsGiveInsights) {
  const auto clips = librivox_clips();
  // "You" reads a sentence; "Them" reads another, which asks nothing, then asks the question.
  const Clip& yours = clip_named(clips, "sense_and_sensibility_01_austen_64kb-0870");
  const Clip& theirs = clip_named(clips, "sense_and_sensibility_01_austen_64kb-0880");
  // The answer is a clip the recogniser hears well however the sound server lines up its samples:
  // 0920's recall went from 0.58 to 0.47 when it came a fraction of a millisecond later.
  const Clip& answer = clip_named(clips, "sense_and_sensibility_01_austen_64kb-0930");
  CoachApp coach(std::nullopt);
  Session& s = coach.session();
  const fs::path question = spoken(coach.dir.path, QUESTION);

  // --- A live coaching session, with the context typed into the Coach screen.
  s.click(s.find_text("Meeting Context"));
  s.type(s.find_css(".context-text"), CONTEXT);
  s.click(s.find_text("Start Coaching"));
  ASSERT_TRUE(coach.status_is("Listening")) << coach.seen();

  Child reading = coach.pulse.play_wav(PulseServer::MIC_1, yours.wav);
  {
    // The other side's final transcript reaches the screen, which shows the coach analysing
    // until the next tip event: a remark that asks nothing gets an empty tip, which ends the
    // indicator and adds nothing.
    Child remark = coach.pulse.play_wav(PulseServer::SPEAKER, theirs.wav);
    ASSERT_TRUE(wait_until([&] { return coach.app->standard_error().find("[coach] Them: ") != std::string::npos; }, 30s));
  }
  EXPECT_TRUE(wait_until([&] { return s.execute("return document.querySelector('.tip-thinking')") == nullptr; }, 10s))
      << "\"Analyzing conversation...\" stays on";
  EXPECT_NE(coach.app->standard_error().find("[coach] tip: \n"), std::string::npos) << "no empty tip came";
  EXPECT_EQ(s.execute("return document.querySelectorAll('.suggestion').length"), 0);
  s.screenshot("offline-coach-untipped");

  Child asking = coach.pulse.play_wav(PulseServer::SPEAKER, question);
  s.find_css(".suggestion:not(.streaming) .keyword", 45s);
  Json chips = keywords(s, ".suggestion");
  EXPECT_NE(std::find(chips.begin(), chips.end(), Json("salary")), chips.end()) << chips;
  for (const auto& k : chips) EXPECT_TRUE(k == "salary" || k == "job") << chips;
  EXPECT_EQ(s.execute("return document.querySelector('.suggestion .say-this').textContent"), MENTION);
  EXPECT_EQ(s.execute("return document.querySelector('.tip-thinking')"), nullptr);
  const Json live_tip = s.execute("return document.querySelector('.suggestion').textContent");
  s.screenshot("offline-coach-tip");

  // The user's last words are decoded before the session ends.
  ASSERT_TRUE(wait_until([&] { return !reading.running() && !asking.running(); }, 30s));
  std::this_thread::sleep_for(3s);
  s.click(s.find_css(".btn-stop"));
  ASSERT_TRUE(coach.status_is("Session saved", 60s)) << coach.seen();

  // --- History: the upload analysed by the offline coach.
  s.click(s.find_text("View in History"));
  s.find_text("Session Detail", 15s);
  ASSERT_TRUE(wait_until(
      [&] { return s.execute("return document.querySelector('.detail-meta .badge')?.textContent") == "COMPLETED"; },
      120s))
      << s.execute("return document.querySelector('.detail-scroll')?.textContent");
  Json scores = s.execute(
      "return [...document.querySelectorAll('.score-card')].map((c) => "
      "[c.querySelector('.score-label').textContent, Number(c.querySelector('.score-value').textContent)])");
  ASSERT_EQ(scores.size(), 5u) << scores;
  const char* labels[] = {"OVERALL", "CLARITY", "CONFIDENCE", "RELEVANCE", "STRUCTURE"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(scores[i][0], labels[i]) << scores;
    EXPECT_TRUE(scores[i][1].get<double>() >= 0 && scores[i][1].get<double>() <= 100) << scores;
  }
  // The tip the session gave, kept with it: the only one, the remark's empty tip added none.
  EXPECT_EQ(s.execute("return [...document.querySelectorAll('.detail-tip-text')].map((t) => t.textContent)"),
            Json::array({live_tip}));
  // The summary as Markdown: its bold opening and the question as the first of one.
  EXPECT_EQ(s.execute("return document.querySelector('.markdown strong')?.textContent"), "Live conversation");
  Json items = s.execute("return [...document.querySelectorAll('.markdown')[0].querySelectorAll('li')].map((l) => l.textContent)");
  ASSERT_FALSE(items.empty()) << items;
  const std::string first_item = items[0].get<std::string>();
  EXPECT_EQ(first_item.rfind("Questions: 1, the first: \"", 0), 0u) << items;
  EXPECT_NE(first_item.find("salary"), std::string::npos) << items;
  // The transcript: the user's clip, and the other side's question.
  const std::string you = lines_of(s, ".transcript-line", ".speaker-label", "You");
  EXPECT_GE(recall(yours.reference, you), 0.5) << you;
  EXPECT_NE(lines_of(s, ".transcript-line", ".speaker-label", "Them").find("salary"), std::string::npos);
  s.screenshot("offline-coach-history");
  // The insights so far rest on this one session.
  EXPECT_NE(coach.api("/api/profile/insights").dump().find("of the talking on average over your last session"),
            std::string::npos)
      << coach.api("/api/profile/insights");

  // --- A practice interview without the voice: the spoken answer appears as "You".
  s.click(s.find_text("Coach"));
  s.click(s.find_text("Practice Interview"));
  s.click(s.find_text("Voice interview"));
  EXPECT_EQ(s.execute("return document.querySelector('.session-check input').checked"), false);
  s.click(s.find_text("Start Interview"));
  s.find_text("Your turn to respond...", 30s);
  {
    Child answering = coach.pulse.play_wav(PulseServer::MIC_1, answer.wav);
    s.find_css(".conversation-entry.you", 30s);
    // The answer is over after two seconds of silence; the next question follows.
    ASSERT_TRUE(wait_until(
        [&] { return s.execute("return document.querySelectorAll('.conversation-entry.interviewer').length") == 2; },
        30s));
  }
  const std::string answered = lines_of(s, ".conversation-entry", ".conversation-speaker", "You");
  EXPECT_GE(recall(answer.reference, answered), 0.5) << answered;
  // In the Coaching Tips panel: the first question's hint on how to answer it, then the answer's
  // tip, which came before the next question: a few seconds of speech is short for an answer.
  const Json tips =
      s.execute("return [...document.querySelectorAll('.session-panel.tips .suggestion')].map((t) => t.textContent)");
  ASSERT_GE(tips.size(), 2u) << tips;
  EXPECT_EQ(tips[0], "In a minute: what you do now, what led you here, and why this role is your next step.") << tips;
  EXPECT_EQ(tips[1].get<std::string>().rfind("That answer took ", 0), 0u) << tips;
  s.screenshot("offline-coach-practice");
  s.click(s.find_css(".btn-stop"));
  ASSERT_TRUE(coach.status_is("Session saved", 60s)) << coach.seen();

  // --- Profile: insights drawn from both sessions, once the interview's analysis is stored.
  EXPECT_TRUE(wait_until([&] { return coach.api("/api/profile/insights").dump().find("last 2 sessions") != std::string::npos; },
                         20s))
      << coach.api("/api/profile/insights");
  s.click(s.find_text("Profile"));
  s.find_css(".profile-item", 15s);
  Json insights = s.execute("return [...document.querySelectorAll('.profile-item')].map((i) => i.textContent)");
  EXPECT_TRUE(std::any_of(insights.begin(), insights.end(), [](const Json& i) {
    return i.get<std::string>().find("of the talking on average over your last 2 sessions") != std::string::npos;
  })) << insights;
  s.screenshot("offline-coach-profile");
}

// The interviewer speaks with a neural voice, a man's, fetched by name from the hub into the
// tests' cache: what the speaker plays, recognised by the tests' Whisper, is the line on screen.
TEST(OfflineCoachE2e, ThePracticeInterviewersNeuralVoiceSaysTheLineOnTheScreen) {
  const std::string voice = "en_US-john-medium";
  CoachApp coach(std::nullopt, {"--voice", voice});
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string console = coach.service->console();
        return console.find("[voice] the interviewer speaks with ") != std::string::npos ||
               console.find("[voice] no neural voice") != std::string::npos;
      },
      600s))
      << coach.service->console();
  // The service's own tests tell a hub that cannot be reached from a voice that does not work.
  if (coach.service->console().find("[voice] the interviewer speaks with " + voice + "\n") == std::string::npos)
    GTEST_SKIP() << "the voice cannot be had here: " << coach.service->console();

  Session& s = coach.session();
  const fs::path heard = coach.dir.path / "heard.raw";
  // Silence into the speaker all along, so that its monitor records from the start; the
  // interview begins once the recorder is seen recording.
  Child keep_running = coach.pulse.play_tone(PulseServer::SPEAKER, 440, 0.0, 120);
  Child monitor({"parec", "-d", PulseServer::SPEAKER_MONITOR, "--format=s16le", "--rate=16000", "--channels=1",
                 "--latency-msec=100"},
                coach.pulse.env(), heard);
  auto recorded = [&] {
    std::error_code ec;
    return fs::file_size(heard, ec);
  };
  ASSERT_TRUE(wait_until([&] { return recorded() >= 16000; }, 20s));
  s.click(s.find_text("Practice Interview"));
  s.click(s.find_text("Start Interview"));
  s.find_text("Your turn to respond...", 60s);
  // The turn comes half a second after the speech has played; a little more of the monitor,
  // for what its latency still holds.
  const auto at_turn = recorded();
  ASSERT_TRUE(wait_until([&] { return recorded() >= at_turn + 16000; }, 10s)) << recorded();
  monitor.stop();
  const std::string line = lines_of(s, ".conversation-entry", ".conversation-speaker", "Interviewer");
  ASSERT_FALSE(line.empty());
  std::ifstream in(heard, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::int16_t> speech(bytes.size() / 2);
  std::memcpy(speech.data(), bytes.data(), speech.size() * 2);
  parlowick::service::coach::Recognizer recognizer(parlowick::service::coach::test_speech_model(),
                                                   {.language = "en", .live = false});
  recognizer.begin();
  recognizer.feed(speech);
  const std::string text = recognizer.end();
  const auto errors = parlowick::service::coach::word_errors(line, text);
  EXPECT_LE(errors.errors, errors.reference_words / 10) << "on screen: " << line << "\nheard: " << text;
  EXPECT_NE(coach.service->console().find(": the interviewer speaks with " + voice + "\n"), std::string::npos)
      << coach.service->console();
  s.click(s.find_css(".btn-stop"));
  ASSERT_TRUE(coach.status_is("Session saved", 60s)) << coach.seen();
}
