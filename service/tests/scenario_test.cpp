/*
 * Feeds JSON text to the scenario parser and checks both results: the steps and connection entries
 * it builds, and the exact message it throws for input it cannot use. Scripts come with a list of
 * connections or as one bare connection, and both forms are read through for_connection, whose
 * index counts from zero.
 */
#include <gtest/gtest.h>

#include "scenario.h"

namespace parlowick::service {
namespace {

TEST(ScenarioTest, ParsesStepsAndPicksTheEntryOfEachConnection) {
  auto s = parse_scenario(R"({"connections": [
    {"refuse_status": 503},
    {"pings": false, "steps": [{"action": "ready"}, {"after_ms": 250, "action": "text", "data": {"type": "tts_start"}},
                               {"action": "binary", "hex": "00ff7f"}, {"action": "binary", "tone_ms": 100},
                               {"action": "close", "code": 4000}]}]})");
  ASSERT_EQ(s.connections.size(), 2u);
  EXPECT_EQ(s.for_connection(0).refuse_status, 503);
  const auto& second = s.for_connection(1);
  // Addresses are compared, so index 7 must give the stored second entry itself and not an equal
  // copy.
  EXPECT_EQ(&s.for_connection(7), &second) << "the last entry repeats";
  EXPECT_FALSE(second.pings);
  ASSERT_EQ(second.steps.size(), 5u);
  EXPECT_EQ(second.steps[1].after, std::chrono::milliseconds(250));
  // The object under "data" is kept as compact JSON text, without the space the script has after
  // the colon.
  EXPECT_EQ(second.steps[1].data, R"({"type":"tts_start"})");
  // The length is given because the first byte is zero: without it the string would end there and
  // be empty.
  EXPECT_EQ(second.steps[2].data, std::string("\x00\xff\x7f", 3));
  // 2400 samples of two bytes each.
  EXPECT_EQ(second.steps[3].data.size(), 4800u) << "100 ms at 24 kHz, 16 bits";
  EXPECT_EQ(second.steps[4].code, 4000);
  // A single connection without the list.
  EXPECT_EQ(parse_scenario(R"({"steps": [{"action": "cut"}]})").for_connection(3).steps[0].action,
            ScenarioStep::Action::cut);
}

TEST(ScenarioTest, RefusesWhatItCannotRun) {
  // One broken rule per script. The whole message is compared, so rewording an error in the parser
  // means changing it here too.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "not a JSON object"},
      {R"({"connections": []})", "\"connections\" must be a non-empty list"},
      {R"({"refuse_status": 200})", "\"refuse_status\" must be an HTTP error status (400 to 599)"},
      {R"({"steps": [{"action": "dance"}]})", "unknown action \"dance\""},
      {R"({"steps": [{"action": "binary", "hex": "abc"}]})", "\"hex\" must have an even number of digits"},
      {R"({"steps": [{"action": "text"}]})", "a \"text\" step needs \"data\""},
      {R"({"steps": [{"after_ms": -1, "action": "ready"}]})", "\"after_ms\" must be a whole number from 0 to 86400000"},
  };
  for (const auto& [text, error] : cases) {
    try {
      parse_scenario(text);
      ADD_FAILURE() << text << " was accepted";
    } catch (const ScenarioError& e) {
      EXPECT_EQ(std::string(e.what()), error) << text;
    }
  }
}

}  // namespace
}  // namespace parlowick::service
