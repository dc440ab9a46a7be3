// Chunk levels, and the JSON form of the audio records that the page receives.

#include "audio/audio.h"

#include <charconv>
#include <cmath>

namespace parlowick::audio {
namespace {

// A float as the shortest decimal that reads back as the same float, so that
// 0.35355338 is not sent as 0.3535533845424652. (from_chars, unlike strtod, does
// not follow the locale that GTK sets.)
Json float_json(float value) {
  if (!std::isfinite(value)) return 0.0;
  char text[32];
  char* end = std::to_chars(text, text + sizeof text, value).ptr;
  double shortest = 0;
  std::from_chars(text, end, shortest);
  return shortest;
}

}  // namespace

AudioLevel measure_level(std::span<const std::uint8_t> chunk) {
  const std::size_t samples = chunk.size() / 2;
  float sum = 0;
  float peak = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    auto raw = static_cast<std::int16_t>(chunk[2 * i] | (chunk[2 * i + 1] << 8));
    float s = static_cast<float>(raw) * (1.0f / 32768.0f);
    sum += s * s;
    peak = std::max(peak, std::fabs(s));
  }
  if (samples == 0) return {};
  return {std::sqrt(sum / static_cast<float>(samples)), peak};
}

Json to_json(const AudioDevice& d) {
  return {{"name", d.name},
          {"display_name", d.display_name},
          {"is_input", d.is_input},
          {"is_default", d.is_default},
          {"is_monitor", d.is_monitor}};
}

Json to_json(const AudioLevel& level) { return {{"rms", float_json(level.rms)}, {"peak", float_json(level.peak)}}; }

Json to_json(const DeviceScanResult& r) { return {{"name", r.name}, {"rms", float_json(r.rms)}}; }

Json to_json(const ScanRoundResult& round) {
  Json devices = Json::array();
  for (const auto& d : round.devices) devices.push_back(to_json(d));
  return {{"devices", std::move(devices)}};
}

}  // namespace parlowick::audio
