#pragma once

// What the recording tests write and read back: a pattern that shows a swapped or
// shifted channel at once, the header's sizes, ffprobe's view of a file.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace parlowick::test {

// Microphone sample i; the system side carries its negation. Never 0, so the left
// channel is always positive and the right always negative.
inline std::int16_t pattern_sample(std::uint64_t i) { return static_cast<std::int16_t>(i % 30000 + 1); }

// Chunk `k` of one side: CHUNK_SAMPLES samples of the pattern, negated for the system side.
inline std::vector<std::uint8_t> pattern_chunk(std::uint64_t k, bool system_side, std::size_t samples = 1600) {
  std::vector<std::uint8_t> out(2 * samples);
  for (std::size_t j = 0; j < samples; ++j) {
    auto s = pattern_sample(k * samples + j);
    auto v = static_cast<std::uint16_t>(system_side ? -s : s);
    out[2 * j] = static_cast<std::uint8_t>(v);
    out[2 * j + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

inline std::int16_t s16_at(const std::string& b, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8));
}

inline std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

// The first frame of `pcm` (interleaved stereo) that breaks "left positive, right
// its negation", or none. With `contiguous`, left must also be the pattern's sample
// of that frame.
inline std::optional<std::size_t> pattern_break(const std::string& pcm, bool contiguous) {
  for (std::size_t f = 0; 4 * f + 3 < pcm.size(); ++f) {
    const auto l = s16_at(pcm, 4 * f), r = s16_at(pcm, 4 * f + 2);
    if (l <= 0 || r != -l || (contiguous && l != pattern_sample(f))) return f;
  }
  return std::nullopt;
}

// How ffprobe reads a file: {codec, sample rate, channels, duration in seconds}.
struct Probe {
  std::string codec;
  int sample_rate = 0;
  int channels = 0;
  double duration = -1;
};

inline Probe probe(const std::filesystem::path& file) {
  auto out = nlohmann::json::parse(run_command({"ffprobe", "-v", "error", "-show_entries",
                                                "stream=codec_name,sample_rate,channels,duration", "-of", "json",
                                                file.string()}));
  const auto& s = out.at("streams").at(0);
  return {s.value("codec_name", ""), std::atoi(s.value("sample_rate", "0").c_str()), s.value("channels", 0),
          std::atof(s.value("duration", "-1").c_str())};
}

// The samples ffmpeg decodes from a file, as interleaved s16le.
inline std::string decoded_pcm(const std::filesystem::path& file) {
  return run_command({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "s16le", "-"});
}

// TMPDIR pointed elsewhere for the life of the value.
class TmpdirOverride {
 public:
  explicit TmpdirOverride(const std::filesystem::path& dir) {
    const char* old = std::getenv("TMPDIR");
    if (old) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpdirOverride() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  TmpdirOverride(const TmpdirOverride&) = delete;
  TmpdirOverride& operator=(const TmpdirOverride&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace parlowick::test
