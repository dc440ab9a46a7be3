/*
 * Turns raw PCM bytes into samples and measures how strong one frequency is in each whole
 * 1,600-sample block, leaving out a shorter tail.
 */
#include "support/tones.h"

#include <algorithm>
#include <cmath>

namespace parlowick::test {

std::vector<double> pcm_samples(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t stride) {
  std::vector<double> out;
  for (std::size_t at = offset; at + 1 < bytes.size(); at += stride) {
    // The cast restores the sign: bytes 00 80 combine to 32768, become -32768 and give -1.0.
    out.push_back(static_cast<std::int16_t>(bytes[at] | (bytes[at + 1] << 8)) / 32768.0);
  }
  return out;
}

double tone_amplitude(std::span<const double> block, double hz) {
  const double w = 2 * M_PI * hz / 16000;
  double s1 = 0, s2 = 0;
  for (double x : block) {
    const double s0 = x + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  // Rounding can leave the power of a silent block slightly negative, and sqrt would make that
  // NaN.
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(block.size());
}

std::vector<double> tone_per_block(const std::vector<double>& samples, double hz) {
  std::vector<double> out;
  for (std::size_t at = 0; at + 1600 <= samples.size(); at += 1600) {
    out.push_back(tone_amplitude(std::span(samples).subspan(at, 1600), hz));
  }
  return out;
}

}  // namespace parlowick::test
