#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace parlowick::audio {

enum class Side { microphone = 0, system_audio = 1 };

inline constexpr std::size_t WAV_HEADER_BYTES = 44;

// Writes the 44-byte header of a 16 kHz 16-bit stereo PCM file at the start of
// `fd`, leaving the position at 44. Returns 0 or the errno of the failure.
int write_wav_header(int fd, std::uint32_t data_size);

// Writes microphone (left) and system audio (right) into one WAV file, pairing the
// two streams by sample count. Not thread-safe: see SharedRecorder.
class StereoRecorder {
 public:
  // Takes ownership of `fd`, positioned after the header; closes it when destroyed.
  explicit StereoRecorder(int fd);
  ~StereoRecorder();
  StereoRecorder(const StereoRecorder&) = delete;
  StereoRecorder& operator=(const StereoRecorder&) = delete;

  // Adds one chunk of s16le samples and writes every frame that can be paired.
  void push(Side side, std::span<const std::uint8_t> chunk);
  // The side's stream has ended: from now on the other side is written alone,
  // with silence in this side's channel, instead of piling up in memory.
  void end_side(Side side);

 private:
  void write_ready_frames();

  int fd_;
  std::array<std::vector<std::int16_t>, 2> pending_;
  std::array<bool, 2> ended_{};
  std::vector<std::uint8_t> frames_;
};

// The recorder as the two reader threads of a capture share it; each holds the
// lock for one push with its file write.
struct SharedRecorder {
  explicit SharedRecorder(int fd) : recorder(fd) {}
  std::mutex mutex;
  StereoRecorder recorder;
  bool abandoned = false;  // a push failed midway; later pushes are skipped
};

void record_chunk(SharedRecorder& shared, Side side, std::span<const std::uint8_t> chunk);
void end_recorded_side(SharedRecorder& shared, Side side);

// The user's own recording directory: "parlowick" in the temporary directory,
// mode 0700, or a per-user name beside it when that name is taken by anything else.
// Throws std::runtime_error with the system's error text.
std::filesystem::path recording_dir();

struct PreparedRecording {
  std::filesystem::path path;
  std::shared_ptr<SharedRecorder> recorder;
};

// Creates "session-{seconds}.wav" (a "-N" suffix when that name is taken) with a
// provisional header. Throws std::runtime_error.
PreparedRecording prepare_recording();

// Patches the header of a finished recording with its real sizes. Throws std::runtime_error.
void finish_recording(const std::filesystem::path& path);

}  // namespace parlowick::audio
