#pragma once

// The models that every test's local service hears and matches with: the smallest Whisper and the
// smallest sentence model, fetched by name from the hub once and kept between runs in the build
// tree, as a user's cache keeps it; the interviewer's neural voices are kept there too.

#include <map>
#include <string>
#include <vector>

namespace parlowick::test {

inline constexpr const char* TEST_SPEECH_MODEL = "openai/whisper-tiny";
// The smallest sentence-embedding model the tips find sentences with.
inline constexpr const char* TEST_SENTENCE_MODEL = "sentence-transformers/all-MiniLM-L6-v2";
inline constexpr const char* TEST_HUB_CACHE = PARLOWICK_TEST_RUN "/test-artifacts/hub-cache";
// The service keeps its converted models under $XDG_CACHE_HOME.
inline constexpr const char* TEST_CACHE_HOME = PARLOWICK_TEST_RUN "/test-artifacts/cache";

inline std::map<std::string, std::string> test_model_env() {
  return {{"HF_HUB_CACHE", TEST_HUB_CACHE}, {"XDG_CACHE_HOME", TEST_CACHE_HOME}};
}
// The interviewer speaks with espeak-ng, whose speech the tests know; a test of the neural
// voices names one after these (the last --voice counts).
inline std::vector<std::string> test_model_args() {
  return {"--model", TEST_SPEECH_MODEL, "--recording-model", TEST_SPEECH_MODEL, "--sentence-model", TEST_SENTENCE_MODEL,
          "--multilingual-sentence-model", TEST_SENTENCE_MODEL, "--voice", "espeak"};
}

}  // namespace parlowick::test
