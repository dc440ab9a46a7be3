#pragma once

// A session's recording: one stereo WAV file (microphone left, system audio right) that stays playable.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/claim.h"

namespace parlowick::audio {

enum class Side { microphone = 0, system_audio = 1 };

inline constexpr std::size_t WAV_HEADER_BYTES = 44;

inline constexpr std::size_t FRAME_BYTES = 4;
inline constexpr std::uint32_t BYTES_PER_SECOND = 64000;

// Writes the 44-byte header of a 16 kHz 16-bit stereo PCM file at the start of
// `fd`, leaving the position at 44. Returns 0 or the errno of the failure.
int write_wav_header(int fd, std::uint32_t data_size);

// Whether `header` begins a file in the recording's format (RIFF, WAVE, the fmt
// chunk of 16 kHz 16-bit stereo PCM, then "data"); the sizes are not looked at.
bool is_recording_header(std::span<const std::uint8_t> header);

// Makes the header of the file open read-write on `fd` declare the file's whole
// frames, cutting a partial last frame, and sets `data_size` to what it declares.
// Returns 0 or the errno of the failure.
int settle_wav_sizes(int fd, std::uint32_t& data_size);

// Writes microphone (left) and system audio (right) into one WAV file, pairing the
// two streams by sample count. The header's sizes are kept within a second of the
// frames written, so a process killed midway leaves a playable file. A failed write
// drops whole frames only. Not thread-safe: see SharedRecorder.
class StereoRecorder {
 public:
  // Takes ownership of `fd`, positioned after the header; closes it when destroyed.
  // `path` names the file in the log.
  explicit StereoRecorder(int fd, std::filesystem::path path = {});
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
  void write_frames(std::span<const std::uint8_t> frames);
  void update_header();

  int fd_;
  std::filesystem::path path_;
  std::uint64_t data_bytes_ = 0;    // whole frames written after the header
  std::uint64_t header_bytes_ = 0;  // what the header declares
  bool write_failed_ = false;
  std::array<std::vector<std::int16_t>, 2> pending_;
  std::array<bool, 2> ended_{};
  std::vector<std::uint8_t> frames_;
};

// The recorder as the two reader threads of a capture share it; each holds the
// lock for one push with its file write.
struct SharedRecorder {
  explicit SharedRecorder(int fd, std::filesystem::path path = {}) : recorder(fd, std::move(path)) {}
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
// provisional header, and its claim beside it. The file stays locked (flock) while the
// recorder holds it, so a listing of unsent recordings can tell it is still being
// written. Throws std::runtime_error; then neither file is left.
PreparedRecording prepare_recording(const RecordingClaim& claim = {});

// Patches the header of a finished recording with its real sizes (whole frames).
// Throws std::runtime_error.
void finish_recording(const std::filesystem::path& path);

}  // namespace parlowick::audio
