#pragma once

// Recorded speech with reference transcripts for the transcription tests and benchmark: the
// LibriVox clips of Debian's pocketsphinx-testdata, the model the tests hear them with, and
// small WAV helpers.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace parlowick::service::coach {

struct Clip {
  std::filesystem::path wav;  // 16 kHz mono 16-bit
  std::string reference;      // lower-case words
};

// Throws when the clips are not installed.
std::vector<Clip> librivox_clips();

class SpeechModel;
// The smallest multilingual Whisper model (openai/whisper-tiny), fetched once per machine and
// loaded once per process; throws when it cannot be had.
std::shared_ptr<const SpeechModel> test_speech_model();

std::vector<std::int16_t> read_wav_16k_mono(const std::filesystem::path& wav);
void write_mono_wav(const std::filesystem::path& wav, const std::vector<std::int16_t>& samples, int rate);
void write_stereo_wav(const std::filesystem::path& wav, const std::vector<std::int16_t>& left,
                      const std::vector<std::int16_t>& right);

// A stereo WAV compressed as the app compresses a session before uploading it (Opus, 32 kbit/s).
void compress_as_uploaded(const std::filesystem::path& wav, const std::filesystem::path& ogg);

// Laptop speakers, simulated: `near` (silence when empty) with `far` added `delay_ms` later at
// `gain_db`, as the microphone hears the other side played into the room. As long as the longer.
std::vector<std::int16_t> with_echo(const std::vector<std::int16_t>& near, const std::vector<std::int16_t>& far,
                                    double gain_db, int delay_ms);

// The clips one after the other with half a second between, in order or reversed: two people
// talking over each other; and their reference transcripts in the same order.
std::vector<std::int16_t> clips_in_a_row(const std::vector<Clip>& clips, bool reversed);
std::string references_in_a_row(const std::vector<Clip>& clips, bool reversed);

// `text` spoken by the espeak-ng command in `voice` at `words_per_minute`, as 16 kHz mono
// samples (ffmpeg brings it to the recogniser's rate); `dir` holds the scratch files.
std::vector<std::int16_t> espeak_16k(const std::filesystem::path& dir, const std::string& voice, int words_per_minute,
                                     const std::string& text);

// Steady sounds that are no speech, `seconds` long at `dbfs` RMS (dB below full scale), the same
// samples on every run: a sine tone at `frequency`, a mains hum (50 Hz with its harmonics), white
// and pink noise (a telephone line's hiss).
enum class Steady { tone, hum, white_noise, pink_noise };
std::vector<std::int16_t> steady_sound(Steady kind, double seconds, double dbfs, double frequency = 440);
// `speech` added onto `bed` from `at_s` seconds on (the bed lengthened with silence if shorter).
std::vector<std::int16_t> mixed(std::vector<std::int16_t> bed, const std::vector<std::int16_t>& speech, double at_s);
// Where the sound of `clean` speech begins and ends, seconds: the first and last 10 ms whose level
// is within 40 dB of its loudest.
struct Extent {
  double start_s = 0, end_s = 0;
};
Extent sound_extent(const std::vector<std::int16_t>& clean);

// Word error rate of `heard` against `reference`: (substitutions + deletions + insertions) per
// reference word, by edit distance over words. "mr" and "mrs" count as "mister" and "missus".
struct WordErrors {
  int errors = 0;
  int reference_words = 0;
};
WordErrors word_errors(const std::string& reference, const std::string& heard);

// The share of `reference`'s words found in `heard` (each heard word counts once), both spelled
// as word_errors spells them.
double recall(const std::string& reference, const std::string& heard);

}  // namespace parlowick::service::coach
