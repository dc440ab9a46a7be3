// The interviewer's voices, apart from the synthesis: sentences, espeak-ng's phonemes clause by
// clause, the voices' names on the hub, and what a piper voice is given for sherpa-onnx.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "neural_voice.h"
#include "speech.h"
#include "support/process.h"

namespace parlowick::service {
namespace {

namespace fs = std::filesystem;

// A cut needs white space after the closing mark, so "3.5" stays whole, and a run such as "?!"
// closes one sentence. Text after the last mark is a sentence too, spaces between sentences are
// dropped, and a blank line gives an empty list.
TEST(SpeechSentences, ALineIsCutAfterEachSentencesClosingMark) {
  struct Case {
    const char* text;
    std::vector<std::string> sentences;
  };
  const Case cases[] = {
      {"Hello, and thank you for joining me today. Let's begin. Tell me about yourself.",
       {"Hello, and thank you for joining me today.", "Let's begin.", "Tell me about yourself."}},
      {"How did you resolve it?  Take your time!", {"How did you resolve it?", "Take your time!"}},
      {"Costs rose 3.5 percent. Why?", {"Costs rose 3.5 percent.", "Why?"}},
      {"Really?! Yes", {"Really?!", "Yes"}},
      {"No closing mark", {"No closing mark"}},
      {"  \n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(speech_sentences(c.text), c.sentences) << c.text;
}

// The clauses are first spoken alone and the whole is compared with their join, so the test does
// not depend on the exact phonemes of the installed espeak-ng.
TEST(EspeakIpa, EachClauseIsFollowedByItsPunctuation) {
  const std::string hello = espeak_ipa("Hello", "en-us"), rest = espeak_ipa("and thank you", "en-us");
  ASSERT_FALSE(hello.empty());
  ASSERT_FALSE(rest.empty());
  // Were a mark already in the clause's phonemes, the joins below could match without showing
  // where the punctuation came from.
  EXPECT_EQ(hello.find_first_of(".,?!"), std::string::npos) << hello;
  EXPECT_EQ(espeak_ipa("Hello, and thank you.", "en-us"), hello + ", " + rest + ".");
  EXPECT_EQ(espeak_ipa("Hello; and thank you?", "en-us"), hello + "; " + rest + "?");
  EXPECT_EQ(espeak_ipa("Hello: and thank you!", "en-us"), hello + ": " + rest + "!");
  // IPA, not espeak-ng's own phoneme names.
  EXPECT_NE(espeak_ipa("thank", "en-us").find("θ"), std::string::npos);
  // An unknown voice throws instead of falling back to the one in use.
  EXPECT_THROW(espeak_ipa("Hello", "no-such-voice"), SpeechError);
  // The espeak-ng voice is English again afterwards.
  EXPECT_FALSE(synthesize_speech("Hello").empty());
}

// The language is the part before the underscore, so "en_US-john-medium" gives "en", then "en_US",
// "john" and "medium" as directories, and the full name again as the file's stem.
TEST(PiperVoicePath, ANameIsLanguageRegionNameAndQuality) {
  EXPECT_EQ(piper_voice_path("en_US-john-medium"), "en/en_US/john/medium/en_US-john-medium");
  EXPECT_EQ(piper_voice_path("en_GB-cori-high"), "en/en_GB/cori/high/en_GB-cori-high");
  EXPECT_EQ(piper_voice_path("fr_FR-siwis-x_low"), "fr/fr_FR/siwis/x_low/fr_FR-siwis-x_low");
  // Refused here are a missing part, an unknown quality, a hyphen for the underscore, a slash
  // inside a part, an added extension and an empty name. The result is used as a path, so a name
  // must match in full.
  for (const char* bad : {"john", "en_US-john", "en_US-john-loud", "en-us-john-medium", "../../x-y-medium",
                          "en_US-jo/hn-medium", "en_US-john-medium.onnx", ""})
    EXPECT_THROW(piper_voice_path(bad), VoiceError) << bad;
}

// Protobuf's variable-length integer: seven bits a byte, lowest first, the high bit set on each
// byte but the last. 300 becomes AC 02: 300 & 7f is 2C, with the high bit AC, and 300 >> 7 is 2.
// Zero still gives one byte.
std::string varint(std::uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
  return out + static_cast<char>(v);
}
// A length-delimited field: the tag is the field number shifted by three, with wire type 2, then
// the length, then the bytes. Field 14 has the tag 14 * 8 + 2 = 114, which fits one byte.
std::string bytes_field(int field, const std::string& bytes) { return varint(field << 3 | 2) + varint(bytes.size()) + bytes; }
// One entry of a ModelProto's metadata_props, field 14, holding a nested message with the key as
// field 1 and the value as field 2. For "voice" and "en" the inner message is 7 + 4 = 11 bytes,
// and the whole entry 13.
std::string entry(const std::string& key, const std::string& value) {
  return bytes_field(14, bytes_field(1, key) + bytes_field(2, value));
}
// A ModelProto's head: ir_version 8, a producer, a graph, opset 15.
const std::string MODEL = varint(1 << 3) + varint(8) + bytes_field(2, "pytorch") + bytes_field(7, std::string(300, 'g')) +
                          bytes_field(8, varint(2 << 3) + varint(15));

TEST(OnnxMetadata, EntriesAreAppendedAndThoseOfTheSameKeysReplaced) {
  // Whole byte strings are compared, so the model's own fields must come through untouched and the
  // entries must follow in the order given.
  EXPECT_EQ(with_onnx_metadata(MODEL, {{"voice", "en"}, {"sample_rate", "22050"}}),
            MODEL + entry("voice", "en") + entry("sample_rate", "22050"));
  // The old "voice" is taken out of its place and the new one goes to the end, after "author",
  // whose key was not given and which is kept.
  EXPECT_EQ(with_onnx_metadata(MODEL + entry("voice", "old") + entry("author", "them"), {{"voice", "en"}}),
            MODEL + entry("author", "them") + entry("voice", "en"));
}

// Lengths must be checked against the bytes that remain. The half model is 159 of 318 bytes, so
// its graph announces 300 bytes and has 145; the last case is a whole model followed by a field
// that announces 2^30 bytes and has none.
TEST(OnnxMetadata, WhatIsNotAModelIsRefused) {
  const std::string cases[] = {
      "",                                        // no graph
      varint(1 << 3) + varint(8),                // no graph
      "a plain text file, not protobuf at all",  // wire types that do not exist
      MODEL.substr(0, MODEL.size() / 2),         // cut off inside the graph
      MODEL + varint(9 << 3 | 2) + varint(1u << 30),  // a field longer than the file
  };
  for (const auto& bytes : cases) EXPECT_THROW(with_onnx_metadata(bytes, {{"voice", "en"}}), VoiceError) << bytes;
}

// Binary mode keeps the bytes as they are for the exact comparisons. A file that cannot be opened
// reads as empty.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
// The temporary stream is closed at the end of the statement, so the file is complete for the next
// one. An existing file is replaced, which lets a test reuse one path for several contents.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A raw string, so the \n in the phoneme map reaches the JSON parser as an escape and becomes a
// key that is a line break.
const char* VOICE_JSON = R"({
  "audio": {"sample_rate": 22050},
  "espeak": {"voice": "en-us"},
  "language": {"name_english": "English"},
  "inference": {"noise_scale": 0.5, "length_scale": 1.1, "noise_w": 0.3},
  "phoneme_type": "espeak",
  "num_speakers": 1,
  "phoneme_id_map": {" ": [3], "_": [0], "^": [1], "$": [2], "a": [14], "θ": [126], "\n": [200]}
})";

TEST(PrepareVoice, TheModelGetsItsMetadataAndThePhonemeIdsBecomeTokensOnce) {
  test::TempDir dir("parlowick-voice");
  write_file(dir.path / "v.onnx", MODEL);
  write_file(dir.path / "v.onnx.json", VOICE_JSON);
  const PreparedVoice voice = prepare_voice("en_US-test-medium", dir.path / "v.onnx", dir.path / "v.onnx.json", dir.path / "out");
  EXPECT_EQ(voice.espeak_voice, "en-us");
  EXPECT_EQ(voice.sample_rate, 22050);
  EXPECT_FLOAT_EQ(voice.noise_scale, 0.5f);
  // 1.1 and 0.3 have no exact binary form, so the floats are compared with a small tolerance.
  EXPECT_FLOAT_EQ(voice.length_scale, 1.1f);
  EXPECT_FLOAT_EQ(voice.noise_w, 0.3f);
  // The language, espeak voice, speaker count and sample rate come from the configuration, numbers
  // written as text. The order counts, since the file is compared byte for byte.
  EXPECT_EQ(read_file(voice.model), MODEL + entry("model_type", "vits") + entry("comment", "piper") +
                                        entry("language", "English") + entry("voice", "en-us") +
                                        entry("has_espeak", "1") + entry("n_speakers", "1") +
                                        entry("sample_rate", "22050") + entry("add_blank", "0"));
  // A line of the id alone is the space's; a symbol that holds a line break cannot be a line.
  EXPECT_EQ(read_file(voice.tokens), "  3\n_ 0\n^ 1\n$ 2\na 14\nθ 126\n");

  // Prepared once: a second call finds it, and nothing half-written is left beside it.
  const auto written = fs::last_write_time(voice.model);
  // Both source files are still there and unchanged, so the unchanged write time below shows that
  // the finished result was reused, not made again.
  const PreparedVoice again = prepare_voice("en_US-test-medium", dir.path / "v.onnx", dir.path / "v.onnx.json", dir.path / "out");
  EXPECT_EQ(again.model, voice.model);
  EXPECT_EQ(fs::last_write_time(again.model), written);
  // The count covers the top level of the output directory alone; a temporary left there would
  // make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "out"), fs::directory_iterator()), 1);
}

// The model is good while the configurations are bad, and then the other way round, so each
// refusal has one cause. The calls share a voice name and an output directory: a failed call that
// left something passing for a prepared voice would make a later one return instead of throw.
TEST(PrepareVoice, AConfigurationThatIsNotAPiperVoicesIsRefused) {
  test::TempDir dir("parlowick-voice");
  write_file(dir.path / "v.onnx", MODEL);
  // The last case has every field the others lack, and is refused for its phoneme type.
  const char* cases[] = {
      "not json",
      R"({"audio": {"sample_rate": 22050}, "phoneme_id_map": {"a": [14]}})",                          // no espeak voice
      R"({"espeak": {"voice": "en-us"}, "phoneme_id_map": {"a": [14]}})",                             // no sample rate
      R"({"audio": {"sample_rate": 22050}, "espeak": {"voice": "en-us"}})",                           // no phoneme ids
      R"({"audio": {"sample_rate": 22050}, "espeak": {"voice": "en-us"}, "phoneme_id_map": {"a": []}})",  // an empty id
      R"({"audio": {"sample_rate": 22050}, "espeak": {"voice": "en-us"}, "phoneme_type": "text", "phoneme_id_map": {"a": [14]}})",
  };
  for (const char* json : cases) {
    write_file(dir.path / "v.onnx.json", json);
    EXPECT_THROW(prepare_voice("en_US-test-medium", dir.path / "v.onnx", dir.path / "v.onnx.json", dir.path / "out"),
                 VoiceError)
        << json;
  }
  write_file(dir.path / "v.onnx.json", VOICE_JSON);
  write_file(dir.path / "v.onnx", "not a model");
  EXPECT_THROW(prepare_voice("en_US-test-medium", dir.path / "v.onnx", dir.path / "v.onnx.json", dir.path / "out"), VoiceError);
  // A model file that is missing is reported as a VoiceError too, so callers have one exception
  // type to catch for these failures.
  EXPECT_THROW(prepare_voice("en_US-test-medium", dir.path / "none.onnx", dir.path / "v.onnx.json", dir.path / "out"),
               VoiceError);
}

}  // namespace
}  // namespace parlowick::service
