#pragma once

// Takes the other side's voice out of the microphone when the user's speakers play it into the
// room: the system audio is the far-end reference of an adaptive echo canceller (speexdsp) that
// cleans the microphone before it is transcribed as "You". Both streams are 16 kHz mono and
// counted in samples from their start, so the result depends only on the audio.

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace parlowick::service::coach {

class EchoCanceller {
 public:
  static constexpr int FRAME = 160;       // 10 ms, the canceller's step
  // The system audio is fed this far ahead of the microphone: its capture may have started a
  // little before the microphone's, and the canceller must still see each piece of it before
  // its echo.
  static constexpr int LEAD = 800;
  // The filter's length: echoes up to TAIL - LEAD (150 ms) behind the system audio are learnt,
  // which covers a computer's own speakers. A longer one learns more slowly, and until it has
  // learnt, the echo gets through.
  static constexpr int TAIL = 3200;
  // The microphone never waits longer than this for system audio that does not come.
  static constexpr int MAX_WAIT = 8000;

  EchoCanceller();
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // Each returns the microphone samples that are now cleaned, in order (possibly none).
  std::vector<std::int16_t> microphone(std::span<const std::int16_t> samples);
  std::vector<std::int16_t> system_audio(std::span<const std::int16_t> samples);
  // The end of both streams: the microphone's rest, with silence for system audio that never came.
  std::vector<std::int16_t> finish();

 private:
  std::vector<std::int16_t> ready(bool all);
  // System audio before the next microphone frame's + LEAD is never fed.
  void drop_passed_far();

  SpeexEchoState_* echo_ = nullptr;
  SpeexPreprocessState_* residual_ = nullptr;
  std::deque<std::int16_t> mic_;     // not yet cleaned
  std::deque<std::int16_t> far_;     // system audio from the next microphone frame + LEAD on
  std::int64_t mic_at_ = 0;          // stream position of mic_.front()
  std::int64_t far_at_ = 0;          // stream position of far_.front(); + far_.size() = all received
};

}  // namespace parlowick::service::coach
