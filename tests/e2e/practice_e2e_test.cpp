// A practice interview in the real application against the local service's interviewer, timed
// on the sound server's output: the question is heard in full before "Your turn to respond..."
// shows, and the question's hint ends "Analyzing conversation..." before that. The practice
// form's select is legible on the panel.
#include <gtest/gtest.h>

#include <string>

#include "support/coach_app.h"
#include "support/sound_watch.h"

using namespace parlowick::test;
using parlowick::Json;
using namespace std::chrono_literals;

namespace {

// Notes in the page, with Date.now(), when the conversation, the turn prompt, the analysing
// indicator and the finished tips change.
void record_timeline(Session& s) {
  s.execute(
      "window.__timeline = [];"
      "let last = {};"
      "const note = () => {"
      "  const now = {"
      "    questions: document.querySelectorAll('.conversation-entry.interviewer').length,"
      "    turn: document.querySelector('.your-turn') !== null,"
      "    analyzing: document.querySelector('.tip-thinking') !== null,"
      "    tips: document.querySelectorAll('.suggestion:not(.streaming)').length,"
      "  };"
      "  for (const key of Object.keys(now)) {"
      "    if (now[key] !== last[key]) window.__timeline.push({what: key, value: now[key], at: Date.now()});"
      "  }"
      "  last = now;"
      "};"
      "note();"
      "new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});");
}

// The first moment `what` took `value`, in wall-clock milliseconds; -1 when it never did.
std::int64_t first_time(const Json& timeline, const std::string& what, const Json& value) {
  for (const auto& e : timeline)
    if (e["what"] == what && e["value"] == value) return e["at"].get<std::int64_t>();
  return -1;
}

}  // namespace

class PracticeE2e : public ::testing::TestWithParam<SoundServer> {};

TEST_P(PracticeE2e, TheTurnComesOnceTheQuestionHasBeenHeardAndItsHintEndsTheAnalysing) {
  CoachApp coach(std::nullopt, {}, {}, std::nullopt, GetParam());
  Session& s = coach.session();
  SoundWatch speaker(coach.pulse, PulseServer::SPEAKER_MONITOR);
  ASSERT_TRUE(wait_until([&] { return speaker.blocks() > 10; }, 10s)) << "the speaker's monitor gives nothing";

  s.click(s.find_text("Practice Interview"));
  s.find_text("Configure your interview and press Start");
  // The picture once the chosen card's border has taken its colour.
  wait_until([&] {
    return s.execute("return getComputedStyle(document.querySelector('.session-mode.active')).borderTopColor") ==
           "rgb(34, 197, 94)";
  }, 5s);
  s.screenshot("practice-form");
  // The interview-type select is drawn in the panel's colours, not as the engine's light control.
  EXPECT_EQ(s.execute("const e = document.querySelector('.session-select'), c = getComputedStyle(e);"
                      "return [c.appearance ?? c.webkitAppearance, c.backgroundColor, c.color]"),
            Json::array({"none", "rgb(26, 26, 26)", "rgb(232, 232, 232)"}));
  record_timeline(s);
  s.click(s.find_text("Start Interview"));
  s.find_text("Your turn to respond...", 60s);
  // The interviewer's voice is over well before the turn shows; wait for its quiet after.
  ASSERT_TRUE(wait_until(
      [&] {
        auto heard = speaker.sounds();
        return !heard.empty() && speaker.blocks() > 0 &&
               std::chrono::system_clock::now().time_since_epoch() - std::chrono::milliseconds(heard.back().to_ms) > 1s;
      },
      30s));
  const Json timeline = s.execute("return window.__timeline");
  const auto heard = speaker.sounds();
  ASSERT_FALSE(heard.empty());
  const auto asked = first_time(timeline, "questions", 1);
  const auto turn = first_time(timeline, "turn", true);
  std::string report = "timeline " + timeline.dump() + "; voice";
  for (const auto& h : heard) report += " " + std::to_string(h.from_ms - asked) + ".." + std::to_string(h.to_ms - asked);
  report += " ms after the question showed; turn at " + std::to_string(turn - asked);
  ASSERT_GE(asked, 0) << report;
  ASSERT_GE(turn, 0) << report;
  // One spoken line (the opening and the first question), then the turn.
  EXPECT_EQ(heard.size(), 1u) << report;
  EXPECT_GE(heard.front().from_ms, asked) << report;
  EXPECT_GE(turn, heard.back().to_ms) << report;

  // The question set the coach to work, and the hint on how to answer it ended that before the turn.
  const auto analysing = first_time(timeline, "analyzing", true);
  const auto hinted = first_time(timeline, "tips", 1);
  EXPECT_GE(analysing, asked) << report;
  EXPECT_GE(hinted, analysing) << report;
  EXPECT_LE(hinted, turn) << report;
  EXPECT_EQ(s.execute("return document.querySelector('.tip-thinking')"), nullptr);
  EXPECT_EQ(s.execute("return [...document.querySelectorAll('.suggestion')].map((t) => t.textContent)"),
            Json::array({"In a minute: what you do now, what led you here, and why this role is your next step."}));
  s.screenshot("practice-turn");
}

INSTANTIATE_TEST_SUITE_P(SoundServers, PracticeE2e, ::testing::Values(SoundServer::pulseaudio, SoundServer::pipewire),
                         [](const auto& info) { return std::string(to_string(info.param)); });
