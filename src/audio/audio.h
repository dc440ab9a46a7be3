#pragma once

// The audio records the page sees (devices, levels, scan rounds) and the capture's chunk format.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/json.h"

namespace parlowick::audio {

// One PulseAudio source or sink as the device pickers show it.
struct AudioDevice {
  std::string name;
  std::string display_name;
  bool is_input = false;
  bool is_default = false;
  bool is_monitor = false;
};

// Level of one chunk, full scale 1.0.
struct AudioLevel {
  float rms = 0;
  float peak = 0;
};

struct DeviceScanResult {
  std::string name;
  float rms = 0;
};

struct ScanRoundResult {
  std::vector<DeviceScanResult> devices;
};

// One capture chunk: 100 ms of 16 kHz mono signed 16-bit little-endian PCM.
inline constexpr std::size_t CHUNK_BYTES = 3200;
inline constexpr std::size_t CHUNK_SAMPLES = CHUNK_BYTES / 2;
inline constexpr std::size_t CAPTURE_BYTES_PER_SECOND = 32000;
inline constexpr std::chrono::microseconds CHUNK_DURATION{CHUNK_BYTES * 1'000'000 / CAPTURE_BYTES_PER_SECOND};

// rms and peak of a chunk; samples are scaled by 2^-15 and summed in single precision.
AudioLevel measure_level(std::span<const std::uint8_t> chunk);

Json to_json(const AudioDevice& device);
Json to_json(const AudioLevel& level);
Json to_json(const DeviceScanResult& result);
Json to_json(const ScanRoundResult& round);

}  // namespace parlowick::audio
