// A practice interview in the real application against the local service's interviewer, timed
// on the sound server's output: the question is heard in full before "Your turn to respond..."
// shows, and the question's hint ends "Analyzing conversation..." before that. The practice
// form's select is legible on the panel.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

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

// Every moment `what` took `value`, in wall-clock milliseconds, in order.
std::vector<std::int64_t> times(const Json& timeline, const std::string& what, const Json& value) {
  std::vector<std::int64_t> out;
  for (const auto& e : timeline)
    if (e["what"] == what && e["value"] == value) out.push_back(e["at"].get<std::int64_t>());
  return out;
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
  s.screenshot("practice-turn");
  // The first answer (a tone: speech, then silence), while the speaker has nothing to play; then
  // the second question, after the answer's tip.
  Child answer = coach.pulse.play_tone(PulseServer::MIC_1, 300, 0.3, 1.5);
  auto timeline = [&] { return s.execute("return window.__timeline"); };
  ASSERT_TRUE(wait_until([&] { return times(timeline(), "turn", true).size() == 2; }, 60s)) << timeline();
  // The voice is over well before the turn shows; wait for its quiet after.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto heard = speaker.sounds();
        return !heard.empty() &&
               std::chrono::system_clock::now().time_since_epoch() - std::chrono::milliseconds(heard.back().to_ms) > 1s;
      },
      30s));
  const Json seen = timeline();
  const auto heard = speaker.sounds();
  // The first moment of each value, -1 for none.
  auto first = [&](const std::string& what, const Json& value) {
    const auto all = times(seen, what, value);
    return all.empty() ? std::int64_t{-1} : all.front();
  };
  const std::vector<std::int64_t> asked = {first("questions", 1), first("questions", 2)};
  std::string report = "timeline " + seen.dump() + "; voice (ms after the first question showed)";
  for (const auto& h : heard) report += " " + std::to_string(h.from_ms - asked[0]) + ".." + std::to_string(h.to_ms - asked[0]);
  const auto turns = times(seen, "turn", true);
  const auto analysing = times(seen, "analyzing", true);
  ASSERT_GE(asked[0], 0) << report;
  ASSERT_GE(asked[1], 0) << report;
  ASSERT_EQ(turns.size(), 2u) << report;
  // One spoken line for each question (the first with the opening), heard in full before its turn.
  ASSERT_EQ(heard.size(), 2u) << report;
  for (std::size_t q = 0; q < 2; ++q) {
    EXPECT_GE(heard[q].from_ms, asked[q]) << "question " << q + 1 << ": " << report;
    EXPECT_GE(turns[q], heard[q].to_ms) << "question " << q + 1 << ": " << report;
  }

  // Each question set the coach to work, and a tip event ended that before the turn: the first
  // question's hint; then the answer's tip and the second question's hint.
  const std::vector<std::int64_t> tipped = {first("tips", 1), first("tips", 3)};
  ASSERT_GE(analysing.size(), 2u) << report;
  for (std::size_t q = 0; q < 2; ++q) {
    EXPECT_GE(analysing[q], asked[q]) << "question " << q + 1 << ": " << report;
    EXPECT_GE(tipped[q], analysing[q]) << "question " << q + 1 << ": " << report;
    EXPECT_LE(tipped[q], turns[q]) << "question " << q + 1 << ": " << report;
  }
  EXPECT_EQ(s.execute("return document.querySelector('.tip-thinking')"), nullptr);
  EXPECT_EQ(s.execute("return [...document.querySelectorAll('.suggestion')].map((t) => t.textContent)"),
            Json::array({"In a minute: what you do now, what led you here, and why this role is your next step.",
                         "I could not make out your answer. Speak a little louder or closer to the microphone.",
                         "One real disagreement: the situation, how you listened, what you agreed on, and the result."}));
  std::cout << report << "\n";
}

INSTANTIATE_TEST_SUITE_P(SoundServers, PracticeE2e, ::testing::Values(SoundServer::pulseaudio, SoundServer::pipewire),
                         [](const auto& info) { return std::string(to_string(info.param)); });
