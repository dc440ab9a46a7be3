#pragma once

// Recorded speech with reference transcripts for the transcription tests and benchmark: the
// LibriVox clips of Debian's pocketsphinx-testdata, and small WAV helpers.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace parlowick::service::coach {

struct Clip {
  std::filesystem::path wav;  // 16 kHz mono 16-bit
  std::string reference;      // lower-case words
};

// Throws when the clips are not installed.
std::vector<Clip> librivox_clips();

std::vector<std::int16_t> read_wav_16k_mono(const std::filesystem::path& wav);
void write_mono_wav(const std::filesystem::path& wav, const std::vector<std::int16_t>& samples, int rate);
void write_stereo_wav(const std::filesystem::path& wav, const std::vector<std::int16_t>& left,
                      const std::vector<std::int16_t>& right);

// Word error rate of `heard` against `reference`: (substitutions + deletions + insertions) per
// reference word, by edit distance over words. "mr" and "mrs" count as "mister" and "missus".
struct WordErrors {
  int errors = 0;
  int reference_words = 0;
};
WordErrors word_errors(const std::string& reference, const std::string& heard);

// The share of `reference`'s words found in `heard` (each heard word counts once).
double recall(const std::string& reference, const std::string& heard);

}  // namespace parlowick::service::coach
