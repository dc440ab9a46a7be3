#pragma once

// An echo taken down band by band: its loudness in each band is predicted from the system
// audio's (through a coupling learnt from the audio, at the lag where the microphone follows the
// system audio), and where the microphone is hardly louder than that, the band is turned down.
// An adaptive filter cancels an echo only where the recording keeps its waveform; a compressed
// one (Opus at 32 kbit/s, both channels) keeps little more than its spectrum, which this matches.

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

namespace parlowick::service::coach {

class EchoSuppressor {
 public:
  static constexpr int FRAME = 160;       // 10 ms at 16 kHz, the step
  static constexpr int WINDOW = 2 * FRAME;
  static constexpr int BINS = WINDOW / 2 + 1;
  // The echo of a moment of system audio falls at most this many frames after it.
  static constexpr int SPREAD = 20;

  EchoSuppressor();

  // One frame of microphone and of the system audio that was played with it; returns the
  // microphone frame before this one, cleaned (silence before the first).
  std::array<std::int16_t, FRAME> process(const std::int16_t* near, const std::int16_t* far);

 private:
  void spectrum(const float* samples, std::array<float, BINS>& re, std::array<float, BINS>& im) const;
  std::vector<float> band_powers(const std::array<float, BINS>& re, const std::array<float, BINS>& im) const;
  // Frames by which the microphone's loudness follows the system audio's, -1 while unclear.
  int echo_lag(float near_loudness);

  std::vector<float> cos_, sin_, window_;
  std::vector<int> band_of_;  // the band of each bin
  int bands_ = 0;
  std::array<float, WINDOW> near_{}, far_{};             // the last two frames
  std::array<float, WINDOW> overlap_{};                  // the second half of the last window's output
  std::array<std::int16_t, FRAME> held_{};               // the last raw frame, for a frame left as it was
  bool held_touched_ = false;                            // the last window's output differs from its input
  std::deque<std::vector<float>> far_history_;           // band powers of the last SPREAD + 1 far windows
  std::deque<float> far_loudness_;                       // log power of the last SPREAD + 2 far windows
  float near_loudness_ = 0;                              // log power of the last microphone window heard
  std::array<double, SPREAD + 1> lag_xy_{}, lag_xx_{}, lag_yy_{};  // loudness changes, microphone against far, per lag
  std::vector<float> coupling_;                          // echo power per unit of system-audio power, per band
  std::vector<float> echo_;                              // the echo's power predicted in the last window, per band
};

}  // namespace parlowick::service::coach
