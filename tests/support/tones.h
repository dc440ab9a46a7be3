#pragma once

// Tones in 16 kHz 16-bit PCM, for tests that check which sound ended up where.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace parlowick::test {

// s16le samples as values in [-1, 1): every `stride` bytes from `offset`, so one
// channel of interleaved audio (or all of a mono stream with a stride of 2).
std::vector<double> pcm_samples(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t stride);

// The amplitude of the `hz` sine in a block of 16 kHz samples (Goertzel); exact for a
// 1,600-sample block (100 ms, one chunk) and any multiple of 10 Hz.
double tone_amplitude(std::span<const double> block, double hz);

// The amplitude of `hz` in each 100 ms block.
std::vector<double> tone_per_block(const std::vector<double>& samples, double hz);

}  // namespace parlowick::test
