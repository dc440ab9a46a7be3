#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "interviewer.h"

namespace parlowick::service {
namespace {

// 100 ms of 16 kHz PCM: a tone at `amplitude` (full scale 1.0), or silence at 0.
std::vector<std::uint8_t> chunk(double amplitude) {
  std::vector<std::uint8_t> pcm;
  for (int i = 0; i < 1600; ++i) {
    auto s = static_cast<std::int16_t>(amplitude * 32767 * std::sin(2 * M_PI * 300 * i / 16000.0));
    pcm.push_back(static_cast<std::uint8_t>(s & 0xff));
    pcm.push_back(static_cast<std::uint8_t>((s >> 8) & 0xff));
  }
  return pcm;
}

TEST(AnswerDetectorTest, AnAnswerIsSpeechFollowedByTwoSecondsOfSilence) {
  // Each case: runs of (amplitude, chunks); the frame that ends the answer and its length.
  struct Run {
    double amplitude;
    int chunks;
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;
    int ends_at;  // index of the chunk that ends the answer, -1 for none
    double spoken;
  };
  const Case cases[] = {
      {"speech then silence", {{0.2, 15}, {0, 25}}, 15 + 19, 1.5},
      {"silence only", {{0, 50}}, -1, 0},
      {"a click is not an answer", {{0.2, 1}, {0, 40}}, -1, 0},
      {"a room's hum is silence", {{0.005, 10}, {0, 30}}, -1, 0},
      {"a pause inside the answer", {{0.2, 10}, {0, 15}, {0.2, 5}, {0, 25}}, 10 + 15 + 5 + 19, 3.0},
      {"not yet two seconds", {{0.2, 10}, {0, 19}}, -1, 0},
  };
  for (const auto& c : cases) {
    AnswerDetector detector;
    int index = 0, ended = -1;
    double spoken = 0;
    for (const auto& run : c.runs) {
      auto pcm = chunk(run.amplitude);
      for (int i = 0; i < run.chunks; ++i, ++index) {
        if (auto s = detector.feed(pcm); s && ended < 0) {
          ended = index;
          spoken = *s;
        }
      }
    }
    EXPECT_EQ(ended, c.ends_at) << c.name;
    EXPECT_NEAR(spoken, c.spoken, 0.01) << c.name;
  }
}

TEST(AnswerDetectorTest, EveryInterviewTypeHasQuestions) {
  for (const char* type : {"behavioral", "technical", "case"}) {
    ASSERT_NE(question_bank(type), nullptr) << type;
    EXPECT_GE(question_bank(type)->size(), 3u) << type;
  }
  EXPECT_EQ(question_bank("unknown"), nullptr);
}

// The hint names the résumé line that fits the question when one does, and always the shape of
// a good answer; every question has its own.
TEST(AnswerHintTest, TheFittingResumeLineThenTheShapeOfTheAnswer) {
  const std::string resume = "I led the migration of the billing system to a queue.\nI enjoy sailing.";
  const std::string shape = answer_hint("technical", 4, "", "");
  EXPECT_FALSE(shape.empty());
  EXPECT_EQ(answer_hint("technical", 4, "", resume), shape) << "no line of the résumé fits a question about a bug";
  const std::string fitted = answer_hint("technical", 0, "", resume);  // "Walk me through a system you designed..."
  EXPECT_EQ(fitted, "[system] → Mention: I led the migration of the billing system to a queue. " +
                        answer_hint("technical", 0, "", ""));
  EXPECT_EQ(answer_hint("technical", 0, resume, ""), fitted) << "the context counts as the résumé does";

  for (const char* type : {"behavioral", "technical", "case"}) {
    std::vector<std::string> hints;
    for (std::size_t i = 0; i < question_bank(type)->size(); ++i) hints.push_back(answer_hint(type, i, "", ""));
    for (std::size_t i = 0; i < hints.size(); ++i) {
      EXPECT_FALSE(hints[i].empty()) << type << " " << i;
      for (std::size_t j = 0; j < i; ++j) EXPECT_NE(hints[i], hints[j]) << type << " " << i << " " << j;
    }
    EXPECT_EQ(answer_hint(type, question_bank(type)->size(), "", ""), "") << type;
  }
  EXPECT_EQ(answer_hint("unknown", 0, "", resume), "");
}

}  // namespace
}  // namespace parlowick::service
