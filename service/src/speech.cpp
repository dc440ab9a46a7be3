// The practice interviewer's espeak-ng voice and phonemes, and speech resampled with soxr.

#include "speech.h"

#include <espeak-ng/speak_lib.h>
#include <soxr.h>

#include <cmath>
#include <cstring>
#include <mutex>

namespace parlowick::service {
namespace {

// espeak-ng keeps one global synthesizer: one caller at a time.
std::mutex ESPEAK_MUTEX;
// Read and written only with ESPEAK_MUTEX held. It stays 0 when initialisation fails part way, so
// the next caller tries again.
int ESPEAK_RATE = 0;  // 0 until initialised

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether text[i] ends a clause (or, with `sentence_only`, a sentence): punctuation followed by
// a space or the end, so that "3.5" and "e.g" stay whole.
bool ends_part(const std::string& text, std::size_t i, bool sentence_only) {
  const char* marks = sentence_only ? ".?!" : ".?!,;:";
  // strchr also finds the NUL that ends `marks`, so without the second test a NUL byte inside the
  // text would pass for punctuation.
  if (!std::strchr(marks, text[i]) || text[i] == '\0') return false;
  return i + 1 == text.size() || is_space(text[i + 1]);
}

// Works on the half-open range [from, to) and gives an empty string when that range is blank.
std::string trimmed(const std::string& text, std::size_t from, std::size_t to) {
  while (from < to && is_space(text[from])) ++from;
  while (to > from && is_space(text[to - 1])) --to;
  return text.substr(from, to - from);
}

// espeak-ng calls this with each chunk of samples; `user_data` is the vector that
// synthesize_speech passed to espeak_Synth. `wav` is null once the speech has ended, and returning
// 0 lets the synthesis go on.
int collect(short* wav, int count, espeak_EVENT* events) {
  auto* out = static_cast<std::vector<std::int16_t>*>(events->user_data);
  if (wav && count > 0) out->insert(out->end(), wav, wav + count);
  return 0;
}

// The caller must already hold ESPEAK_MUTEX, which is not recursive.
void initialise_locked() {
  if (ESPEAK_RATE > 0) return;
  int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, nullptr, espeakINITIALIZE_DONT_EXIT);
  if (rate <= 0) throw SpeechError("espeak-ng could not be initialised");
  espeak_SetSynthCallback(collect);
  if (espeak_SetVoiceByName("en") != EE_OK) throw SpeechError("espeak-ng has no English voice");
  ESPEAK_RATE = rate;
}

}  // namespace

std::vector<std::int16_t> synthesize_speech(const std::string& text) {
  std::vector<std::int16_t> native;
  int rate = 0;
  {
    std::lock_guard lock(ESPEAK_MUTEX);
    initialise_locked();
    rate = ESPEAK_RATE;
    // The size counts the terminating NUL, and `&native` comes back in collect as the place to
    // append samples.
    auto result = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8 | espeakENDPAUSE,
                               nullptr, &native);
    if (result != EE_OK) throw SpeechError("espeak-ng could not speak the text");
    espeak_Synchronize();
  }
  // Resampling touches only this call's own samples, so it runs after the lock is released and
  // other callers can use espeak-ng meanwhile.
  return resample_to_speech_rate(native, rate);
}

std::string english_phonemes(const std::string& word) {
  std::lock_guard lock(ESPEAK_MUTEX);
  initialise_locked();
  // The recogniser's model is American English; the interviewer's voice is set back after.
  if (espeak_SetVoiceByName("en-us") != EE_OK) throw SpeechError("espeak-ng has no American English voice");
  std::string names;
  // Each espeak_TextToPhonemes call translates one clause and moves `at` past it, then sets it to
  // null at the end of the text, which ends the loop.
  const void* at = word.c_str();
  while (at) {
    // Bits 8-23 of the mode: the character between two phoneme names.
    if (const char* more = espeak_TextToPhonemes(&at, espeakCHARS_UTF8, ' ' << 8)) names += (names.empty() ? "" : " ") + std::string(more);
  }
  espeak_SetVoiceByName("en");
  return names;
}

std::string espeak_ipa(const std::string& text, const std::string& espeak_voice) {
  // This espeak-ng has no espeak_TextToPhonemesWithTerminator, which would tell what ended each
  // clause: the clauses are cut here, each spoken alone, and their punctuation put back.
  std::vector<std::pair<std::string, char>> clauses;
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!ends_part(text, i, false)) continue;
    // The mark is kept apart from the words: "Hi, you." becomes ("Hi", ',') and ("you", '.'). A
    // mark with nothing before it still gets an entry, so it is not lost.
    clauses.emplace_back(trimmed(text, from, i), text[i]);
    from = i + 1;
  }
  if (auto rest = trimmed(text, from, text.size()); !rest.empty()) clauses.emplace_back(rest, '\0');

  std::lock_guard lock(ESPEAK_MUTEX);
  initialise_locked();
  if (espeak_SetVoiceByName(espeak_voice.c_str()) != EE_OK) {
    // synthesize_speech never picks a voice itself and relies on "en" being selected, so the voice
    // is put back before throwing too.
    espeak_SetVoiceByName("en");
    throw SpeechError("espeak-ng has no voice " + espeak_voice);
  }
  std::string ipa;
  for (const auto& [clause, mark] : clauses) {
    const void* at = clause.c_str();
    while (at) {
      const char* phonemes = espeak_TextToPhonemes(&at, espeakCHARS_UTF8, espeakPHONEMES_IPA);
      if (phonemes && *phonemes) ipa += (ipa.empty() || ipa.back() == ' ' ? "" : " ") + std::string(phonemes);
    }
    if (mark) ipa += mark;
    // After ".", "?" or "!" no space is added here; the next clause with phonemes brings its own,
    // so neither case doubles it.
    if (mark == ',' || mark == ';' || mark == ':') ipa += ' ';
  }
  espeak_SetVoiceByName("en");
  while (!ipa.empty() && ipa.back() == ' ') ipa.pop_back();
  return ipa;
}

std::vector<std::string> speech_sentences(const std::string& text) {
  std::vector<std::string> sentences;
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!ends_part(text, i, true)) continue;
    // Cutting at i + 1 keeps the closing mark in the sentence.
    if (auto s = trimmed(text, from, i + 1); !s.empty()) sentences.push_back(std::move(s));
    from = i + 1;
  }
  if (auto rest = trimmed(text, from, text.size()); !rest.empty()) sentences.push_back(std::move(rest));
  return sentences;
}

std::vector<std::int16_t> resample_to_speech_rate(std::span<const std::int16_t> samples, double from_rate) {
  if (samples.empty()) return {};
  if (from_rate == SPEECH_RATE) return {samples.begin(), samples.end()};
  const double ratio = SPEECH_RATE / from_rate;
  // Room for the rounded-up length and a small margin: 1001 samples at 48000 Hz have ratio 0.5, so
  // 501 + 16 = 517 places. The surplus is cut off below, once soxr has told how many it wrote.
  std::vector<std::int16_t> out(static_cast<std::size_t>(std::ceil(samples.size() * ratio)) + 16);
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  std::size_t written = 0;
  soxr_error_t error = soxr_oneshot(from_rate, SPEECH_RATE, 1, samples.data(), samples.size(), nullptr, out.data(),
                                    out.size(), &written, &io, &quality, nullptr);
  if (error) throw SpeechError(std::string("resampling failed: ") + error);
  out.resize(written);
  return out;
}

}  // namespace parlowick::service
