#pragma once

// The practice interviewer's espeak-ng voice: text to 24 kHz mono 16-bit samples; how espeak-ng
// would say a word; and the phonemes and sentences the neural voices are given.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace parlowick::service {

// The rate of the speech frames the client plays.
inline constexpr int SPEECH_RATE = 24000;

struct SpeechError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Speaks `text` with espeak-ng (English) and resamples it to SPEECH_RATE. Blocks for about as
// long as the synthesis takes; callers keep it off the server's thread. Throws SpeechError.
std::vector<std::int16_t> synthesize_speech(const std::string& text);

// espeak-ng's phoneme names for `word` as American English says it, space-separated with
// stress marks ("k j 'u: b 3 n ,i: t s" for "kubernetes"). Throws SpeechError.
std::string english_phonemes(const std::string& word);

// espeak-ng's IPA for `text` as the espeak-ng voice `espeak_voice` ("en-us") says it, the way
// the neural voices were trained on it: clause by clause, each clause's phonemes followed by
// its closing punctuation (and a space after ",", ";" and ":"). Throws SpeechError.
std::string espeak_ipa(const std::string& text, const std::string& espeak_voice);

// The sentences of `text`, each with its closing ".", "?" or "!"; the whole text when it has
// none. Blank text has no sentences.
std::vector<std::string> speech_sentences(const std::string& text);

// Mono 16-bit samples from `from_rate` to SPEECH_RATE, with a proper (band-limited) resampler.
std::vector<std::int16_t> resample_to_speech_rate(std::span<const std::int16_t> samples, double from_rate);

}  // namespace parlowick::service
