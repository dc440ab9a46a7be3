#pragma once

// Takes the other side's voice out of the microphone when the user's speakers play it into the
// room: the system audio is the far-end reference of an adaptive echo canceller (speexdsp) that
// cleans the microphone before it is transcribed as "You". Both streams are 16 kHz mono, counted
// in samples from their start. How far the echo trails the system audio in those counts is not
// known beforehand (each capture has its own latency, and one may start late), so it is found
// from the audio itself: the loudness of the microphone follows that of the system audio, one
// echo delay later.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "coach/echo_suppressor.h"

struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace parlowick::service::coach {

class EchoCanceller {
 public:
  static constexpr int FRAME = EchoSuppressor::FRAME;  // 10 ms, the canceller's step
  // The microphone comes out this many samples late: the suppressor's window.
  static constexpr int LATENCY = FRAME;
  // The system audio is fed this far ahead of where its echo was found: the canceller must
  // see each piece of it before its echo.
  static constexpr int LEAD = 800;
  // The filter's length: echoes up to TAIL - LEAD (150 ms) behind that are learnt, which covers
  // a room's reverberation. A longer one learns more slowly, and until it has learnt, the echo
  // gets through.
  static constexpr int TAIL = 3200;
  // The microphone waits for the system audio that played with it while that keeps coming,
  // even late (its capture may run behind), up to MAX_BEHIND; once none has come for
  // MAX_WAIT, it goes on without.
  static constexpr int MAX_WAIT = 8000;
  static constexpr int MAX_BEHIND = 32000;
  // System audio whose peak stays under this is silence: nothing of it can echo.
  static constexpr int QUIET = 128;
  // The echo's delay is looked for up to this many frames either way (1 s) ...
  static constexpr int MAX_LAG = 100;
  // ... over this many frames of the microphone (3 s), every STEP frames.
  static constexpr int WINDOW = 300;
  static constexpr int STEP = 50;
  // The first look needs no more than this (1 s): until an echo is found, the microphone goes
  // through as it came.
  static constexpr int FIRST_WINDOW = 100;
  // The adaptive filter has learnt an echo path when its strongest tap holds this many times the
  // mean tap's energy: a room's passed it within 0.4 s, even reverberant and while both spoke; a
  // headset's filter, which has only the user's own voice to learn, stayed under 70. Looked at
  // every PEAK_STEP frames (100 ms) until an echo is found.
  static constexpr double CLEAR_PEAK = 200;
  static constexpr int PEAK_STEP = 10;
  // The loudness changes must agree this well (correlation) for a delay to be taken, and this
  // much better than at the delay in use for it to move.
  static constexpr double MIN_AGREEMENT = 0.6;
  static constexpr double BETTER = 0.1;

  // `compressed`: both streams went through a lossy codec (an uploaded recording), which keeps
  // too little of the echo's waveform for the adaptive filter; the band suppressor
  // (EchoSuppressor) takes its place, on the system audio lined up the same way.
  explicit EchoCanceller(bool compressed = false);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // Each returns the microphone samples that are now cleaned, in order (possibly none), one
  // frame later than they came in.
  std::vector<std::int16_t> microphone(std::span<const std::int16_t> samples);
  std::vector<std::int16_t> system_audio(std::span<const std::int16_t> samples);
  // The end of both streams: the microphone's rest, with silence for system audio that never came.
  std::vector<std::int16_t> finish();

  // Samples by which the echo trails the system audio, as found so far.
  std::int64_t echo_delay() const { return delay_; }

 private:
  // A stream's loudness, frame by frame: the log of its mean magnitude.
  struct Loudness {
    std::deque<float> frames;
    std::int64_t first = 0;  // frame number of frames.front()
    double sum = 0;
    int count = 0;           // samples in the frame being summed
    // True when a frame was completed.
    bool add(std::span<const std::int16_t> samples);
    std::int64_t end() const { return first + static_cast<std::int64_t>(frames.size()); }
  };

  std::vector<std::int16_t> ready(bool all);
  void find_delay();
  bool filter_learnt_an_echo();
  // System audio no longer needed, whatever the delay turns out to be, is dropped.
  void drop_passed_far();
  std::int64_t far_from() const { return mic_at_ + LEAD - delay_; }

  SpeexEchoState_* echo_ = nullptr;
  SpeexPreprocessState_* residual_ = nullptr;
  std::deque<std::int16_t> mic_;     // not yet cleaned
  std::deque<std::int16_t> far_;     // system audio kept
  std::int64_t mic_at_ = 0;          // stream position of mic_.front()
  std::int64_t far_at_ = 0;          // stream position of far_.front()
  std::int64_t delay_ = 0;           // system audio at position p echoes at microphone position p + delay_
  Loudness mic_loudness_, far_loudness_;
  bool far_seen_ = false;            // without any system audio the microphone never waits
  std::int64_t mic_since_far_ = 0;   // microphone samples received since the last system audio
  int far_quiet_ = TAIL;             // samples of silence last fed as system audio
  // The microphone's loudness has followed the system audio's, or the filter learnt an echo path.
  bool echo_found_ = false;
  std::vector<std::int32_t> response_;  // the filter's, when looked at
  std::int16_t last_near_[FRAME] = {};  // the raw frame before, for the frame of delay
  std::optional<EchoSuppressor> suppressor_;
};

}  // namespace parlowick::service::coach
