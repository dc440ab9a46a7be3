// The practice interviewer's voice: espeak-ng synthesis, resampled with soxr.

#include "speech.h"

#include <espeak-ng/speak_lib.h>
#include <soxr.h>

#include <cmath>
#include <mutex>

namespace parlowick::service {
namespace {

// espeak-ng keeps one global synthesizer: one caller at a time.
std::mutex ESPEAK_MUTEX;
// Read and written only with ESPEAK_MUTEX held. It is set last in initialise_locked, so a failure
// part way leaves it at 0 and the next call tries again.
int ESPEAK_RATE = 0;  // 0 until initialised

// espeak-ng calls this with each chunk of audio while espeak_Synth runs. The chunk is appended to
// the vector that was handed over as user data; returning 0 lets synthesis go on.
int collect(short* wav, int count, espeak_EVENT* events) {
  auto* out = static_cast<std::vector<std::int16_t>*>(events->user_data);
  if (wav && count > 0) out->insert(out->end(), wav, wav + count);
  return 0;
}

// The caller must hold ESPEAK_MUTEX. After the first success this returns at once.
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
    // The size counts the closing zero byte. `native` reaches collect through the last argument,
    // so it must outlive the synthesis.
    auto result = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8 | espeakENDPAUSE,
                               nullptr, &native);
    if (result != EE_OK) throw SpeechError("espeak-ng could not speak the text");
    espeak_Synchronize();
  }
  // Resampling touches no espeak-ng state, so it runs after the lock is released and other callers
  // need not wait for it.
  return resample_to_speech_rate(native, rate);
}

std::string english_phonemes(const std::string& word) {
  std::lock_guard lock(ESPEAK_MUTEX);
  initialise_locked();
  // The recogniser's model is American English; the interviewer's voice is set back after.
  if (espeak_SetVoiceByName("en-us") != EE_OK) throw SpeechError("espeak-ng has no American English voice");
  std::string names;
  // espeak_TextToPhonemes moves `at` past the clause it has read and sets it to null at the end of
  // the text, which ends the loop.
  const void* at = word.c_str();
  while (at) {
    // Bits 8-23 of the mode: the character between two phoneme names.
    if (const char* more = espeak_TextToPhonemes(&at, espeakCHARS_UTF8, ' ' << 8)) names += (names.empty() ? "" : " ") + std::string(more);
  }
  espeak_SetVoiceByName("en");
  return names;
}

std::vector<std::int16_t> resample_to_speech_rate(std::span<const std::int16_t> samples, double from_rate) {
  if (samples.empty()) return {};
  if (from_rate == SPEECH_RATE) return {samples.begin(), samples.end()};
  const double ratio = SPEECH_RATE / from_rate;
  // Room for the rounded-up length plus a small margin: 1000 samples at 22050 Hz give 1088.4, so
  // 1089 + 16 = 1105 places. The vector is cut to what soxr really wrote below.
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
