#pragma once

// Questions as a benchmark speaks them to the recogniser: espeak-ng's, flite's and festival's
// voices, a telephone line, and the live stream's finals with how long after the speech each came.

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "coach/recognizer.h"
#include "coach/transcriber.h"

namespace parlowick::bench {

// A synthetic voice: espeak-ng's voice and rate, flite's voice, or festival's voice.
struct Voice {
  enum Engine { ESPEAK, FLITE, FESTIVAL } engine;
  std::string name;
  int words_per_minute = 0;  // espeak-ng only
  std::string label() const;
};
// The questions' English voices: espeak-ng's four, then flite's and festival's.
extern const std::vector<Voice> ESPEAK_VOICES;
extern const std::vector<Voice> OTHER_VOICES;

// The telephone line: speech brought to this level, then a noise bed, the band and the rate.
inline constexpr double LINE_SPEECH_DBFS = -20, LINE_NOISE_DBFS = -47;

// `text` in `voice` as 16 kHz mono samples, with silence before and after; `dir` holds scratch files.
std::vector<std::int16_t> speak(const std::filesystem::path& dir, const Voice& voice, const std::string& text);
// Speech with the stream's silence before and after.
std::vector<std::int16_t> padded(const std::vector<std::int16_t>& speech);

// As a telephone line brings it: the speech at LINE_SPEECH_DBFS under white noise at
// LINE_NOISE_DBFS (from the first sample to the last), 300-3400 Hz, 8 kHz, back at 16 kHz.
std::vector<std::int16_t> through_telephone(const std::filesystem::path& dir, const std::vector<std::int16_t>& samples,
                                            std::mt19937& noise_source);

// Where the speech ends: the last sample above a whisper, in seconds.
double speech_end(const std::vector<std::int16_t>& samples);

// A stream's finals as the live transcriber hands them over, each with the time from the
// speech's end to it: the stream time until the chunk that closed it, and the decoding it waited
// for (a chunk that arrives while a decode runs, as one made in the closing silence, is queued
// behind it, as the live transcriber's queue has it).
struct Final {
  service::coach::Utterance utterance;
  double after_end_s = 0;
};
struct Heard {
  std::vector<Final> finals;
  double decode_cpu_s = 0;
  std::string text() const;
};
// `samples` fed to a stream decoder in 100 ms chunks; `ended` is where the speech ended.
Heard hear(service::coach::Recognizer& recognizer, const std::vector<std::int16_t>& samples, double ended);

}  // namespace parlowick::bench
