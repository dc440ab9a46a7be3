// The coaching server's wire format: start message, audio frames, server messages.

#include <gtest/gtest.h>

#include "coach_text/protocol.h"
#include "coach_text/session.h"

namespace ct = parlowick::coach_text;

namespace {

// An empty optional and an empty string are different inputs here. The expected value is the full
// text, so key order and spacing count too.
struct StartCase {
  std::optional<std::string> context, mode, interview_type;
  bool include_resume;
  std::string expected;
};

// Absent fields leave no key, and include_resume appears only when true. An empty context is
// treated as absent, but a single space is kept, so the text is not trimmed. Quotes and newlines
// are escaped while é stays as it is.
TEST(CoachProtocol, StartMessageKeysSortedAndPresenceRules) {
  const StartCase cases[] = {
      {{}, "practice", "behavioral", true,
       R"({"include_resume":true,"interview_type":"behavioral","mode":"practice","type":"start"})"},
      {{}, "coaching", {}, false, R"({"mode":"coaching","type":"start"})"},
      {"", "coaching", {}, false, R"({"mode":"coaching","type":"start"})"},
      {" ", "coaching", {}, false, R"({"context":" ","mode":"coaching","type":"start"})"},
      {"Acme \"Q3\"\nrole: café", {}, {}, true, R"({"context":"Acme \"Q3\"\nrole: café","include_resume":true,"type":"start"})"},
      {{}, {}, {}, false, R"({"type":"start"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ct::build_start_message(c.context, c.mode, c.interview_type, c.include_resume), c.expected);
  }
}

TEST(CoachProtocol, AudioFrameIsTagThenChunk) {
  std::vector<std::uint8_t> chunk(3200);
  // 7 shares no factor with 256, so the pattern repeats only after 256 bytes and a frame shifted
  // by a byte or two would not match.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7);
  for (std::uint8_t tag : {ct::MIC_TAG, ct::SYSTEM_TAG}) {
    auto frame = ct::frame_audio_chunk(tag, chunk);
    ASSERT_EQ(frame.size(), 3201u);
    EXPECT_EQ(frame[0], tag);
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), frame.begin() + 1));
  }
  // An empty chunk still gives a frame, made of the tag alone.
  EXPECT_EQ(ct::frame_audio_chunk(1, {}), std::vector<std::uint8_t>{1});
}

TEST(CoachProtocol, DecodesEveryMessageType) {
  using namespace ct;
  // EXPECT_TRUE does not stop the test, so a failed decode needs some value to return. TtsStart
  // makes std::get for another type throw, which ends the test, and in the tts_start case the
  // failed expectation has already been recorded.
  auto decode = [](std::string_view text) {
    auto msg = decode_server_msg(text);
    EXPECT_TRUE(msg) << text;
    return msg.value_or(ServerMsg{TtsStart{}});
  };
  EXPECT_EQ(std::get<Ready>(decode(R"({"type":"ready","tracking_id":"t-1"})")).tracking_id, "t-1");
  // A missing tracking_id and an explicit null both come out as no value.
  EXPECT_EQ(std::get<Ready>(decode(R"({"type":"ready"})")).tracking_id, std::nullopt);
  EXPECT_EQ(std::get<Ready>(decode(R"({"type":"ready","tracking_id":null})")).tracking_id, std::nullopt);

  // The same message with its type first and last: the decoder must not count on seeing the type
  // before the other members.
  auto first = std::get<Transcript>(decode(R"({"type":"transcript","speaker":"You","text":"hi","final":true})"));
  auto last = std::get<Transcript>(decode(R"({"speaker":"You","text":"hi","final":true,"type":"transcript"})"));
  EXPECT_EQ(first.speaker, "You");
  EXPECT_EQ(first.text, "hi");
  EXPECT_TRUE(first.final);
  EXPECT_EQ(std::tie(first.speaker, first.text, first.final), std::tie(last.speaker, last.text, last.final));
  EXPECT_FALSE(std::get<Transcript>(decode(R"({"type":"transcript","speaker":"Them","text":"x","final":false})")).final);

  EXPECT_EQ(std::get<TipDelta>(decode(R"({"type":"tip_delta","text":"Ask"})")).text, "Ask");
  EXPECT_EQ(std::get<TipDone>(decode(R"({"type":"tip_done","text":"Ask about"})")).text, "Ask about");
  EXPECT_EQ(std::get<Interviewer>(decode(R"({"type":"interviewer","text":"Tell me"})")).text, "Tell me");
  EXPECT_EQ(std::get<Turn>(decode(R"({"type":"turn","speaker":"You"})")).speaker, "You");
  EXPECT_TRUE(std::holds_alternative<TtsStart>(decode(R"({"type":"tts_start"})")));
  EXPECT_EQ(std::get<DurationWarning>(decode(R"({"type":"duration_warning","remaining_secs":300})")).remaining_secs, 300u);
  // 2^64 - 1 is the largest value the field can hold. Reading it through a signed integer or a
  // double would change it.
  EXPECT_EQ(std::get<DurationWarning>(decode(R"({"type":"duration_warning","remaining_secs":18446744073709551615})"))
                .remaining_secs,
            18446744073709551615ull);
  EXPECT_TRUE(std::holds_alternative<DurationLimit>(decode(R"({"type":"duration_limit"})")));
  EXPECT_EQ(std::get<Error>(decode(R"({"type":"error","message":"Quota used"})")).message, "Quota used");
  // Members not listed are ignored, repeated or not.
  EXPECT_EQ(std::get<TipDone>(decode(R"({"type":"tip_done","text":"a","extra":{"x":1,"x":2},"n":1,"n":2})")).text, "a");
}

// Values are not converted: "true" and 1 are no booleans, and "300" is no number. A member the
// message type uses may not appear twice, even with equal values, unlike the unknown members
// ignored above. Null is fine for tracking_id but not for speaker or remaining_secs.
// 18446744073709551616 is 2^64, one more than the largest accepted value.
TEST(CoachProtocol, RejectsInvalidMessages) {
  const char* invalid[] = {
      "",
      "not json",
      R"(["type","ready"])",
      R"("ready")",
      R"({"tracking_id":"t"})",
      R"({"type":"bogus"})",
      R"({"type":"Ready"})",
      R"({"type":5})",
      R"({"type":"ready","tracking_id":5})",
      R"({"type":"ready","tracking_id":"a","tracking_id":"b"})",
      R"({"type":"ready","type":"ready"})",
      R"({"type":"transcript","speaker":"You","text":"hi"})",
      R"({"type":"transcript","speaker":"You","text":"hi","final":"true"})",
      R"({"type":"transcript","speaker":"You","text":"hi","final":1})",
      R"({"type":"transcript","speaker":"You","text":"a","text":"b","final":true})",
      R"({"type":"transcript","speaker":null,"text":"hi","final":true})",
      R"({"type":"tip_delta"})",
      R"({"type":"tip_done","text":3})",
      R"({"type":"interviewer","text":["x"]})",
      R"({"type":"turn"})",
      R"({"type":"error"})",
      R"({"type":"error","message":{}})",
      R"({"type":"duration_warning"})",
      R"({"type":"duration_warning","remaining_secs":"300"})",
      R"({"type":"duration_warning","remaining_secs":-1})",
      R"({"type":"duration_warning","remaining_secs":1.5})",
      R"({"type":"duration_warning","remaining_secs":18446744073709551616})",
      R"({"type":"duration_warning","remaining_secs":null})",
      R"({"type":"tts_start"} trailing)",
  };
  // Each text gets its own expectation, so one run names all the texts that were wrongly accepted.
  for (const char* text : invalid) EXPECT_FALSE(ct::decode_server_msg(text)) << text;
}

TEST(CoachProtocol, EncodedMessagesDecodeToThemselves) {
  using namespace ct;
  // Ready appears with and without its id, since the optional member takes a different path in
  // each case.
  const ServerMsg messages[] = {Ready{"id"}, Ready{}, Transcript{"Them", "ok", false}, TipDelta{"a"}, TipDone{"b"},
                                Interviewer{"c"}, Turn{"You"}, TtsStart{}, DurationWarning{60}, DurationLimit{},
                                Error{"e"}};
  for (const auto& msg : messages) {
    auto back = decode_server_msg(encode_server_msg(msg));
    // Must stop the test here, because the next line dereferences the optional.
    ASSERT_TRUE(back);
    // Comparing the encoded texts avoids needing an equality operator for the message types.
    EXPECT_EQ(encode_server_msg(*back), encode_server_msg(msg));
  }
}

// The value is replaced up to the next & or #, wherever the parameter stands, and an empty value
// is masked as well. The name has to match whole, so mytoken is left alone. Everything else stays
// byte for byte, with %20 not decoded; a URL without a token comes back unchanged.
TEST(CoachSession, MaskTokenHidesOnlyTheToken) {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://coach.example/ws?token=abc%2Fdef&mode=coaching&language=multi",
       "wss://coach.example/ws?token=***&mode=coaching&language=multi"},
      {"ws://127.0.0.1:9/ws?mode=practice&token=s3cret&voice=true", "ws://127.0.0.1:9/ws?mode=practice&token=***&voice=true"},
      {"ws://h/ws?token=&x=1", "ws://h/ws?token=***&x=1"},
      {"ws://h/ws?token=a#frag", "ws://h/ws?token=***#frag"},
      {"ws://h/ws?mytoken=a&x=%20", "ws://h/ws?mytoken=a&x=%20"},
      {"ws://h/ws", "ws://h/ws"},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(ct::mask_token(url), masked);
}

}  // namespace
