// Band suppression of an echo: 20 ms windows at 10 ms steps, square-root Hann on both sides, so
// that a window left as it was comes out as it went in.

#include "coach/echo_suppressor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace parlowick::service::coach {
namespace {

// Band edges in bins of 50 Hz: narrow where speech keeps its vowels, wider above.
constexpr int BAND_EDGES[] = {0, 2, 4, 6, 8, 10, 12, 15, 18, 22, 26, 31, 37, 44, 52, 62, 74, 88, 105, 125, EchoSuppressor::BINS};
// The echo is taken as this much louder than predicted (the coupling is a low estimate, and a
// codec's noise follows the echo), and a band is turned down at most this far (-30 dB in power).
constexpr float OVERESTIMATE = 20;
constexpr float FLOOR = 0.001F;
// The coupling's steps per frame, in log power: down when the microphone is under it, up when
// over. At a clear lag it settles where a fifth of the frames are under: the lower end of what
// the microphone hears per unit of system audio, which an echo alone shows and the user's voice
// only adds to. From the start it falls by up to 17 dB a second to what the room does, at any
// lag; it rises at a clear lag only. Falling at any lag, against the whole window's loudest, it
// comes out low, which lets a moment of echo through (whose words are taken out by their timing,
// EchoedWords); falling at a clear lag only, it kept its start value on a headset, whose
// microphone never follows the system audio, and turned the user's words down while both spoke
// (echo_bench).
constexpr float COUPLING_DOWN = 0.04F;
constexpr float COUPLING_UP = 0.01F;
// The lag's agreement forgets with this weight per frame (a time constant of 1 s), and must be
// at least this good to be taken.
constexpr double LAG_FORGET = 0.99;
constexpr double MIN_AGREEMENT = 0.3;
// What is left of an echo one frame later, as the room's reverberation dies away (-3 dB per 10 ms).
constexpr float ECHO_DECAY = 0.5F;
// System audio whose windows stay under this power (about -60 dBFS) plays nothing that echoes.
constexpr float SILENT = 1e7F;
constexpr int SILENT_SAMPLE = 32;

}  // namespace

EchoSuppressor::EchoSuppressor() : cos_(WINDOW), sin_(WINDOW), window_(WINDOW), band_of_(BINS) {
  for (int i = 0; i < WINDOW; ++i) {
    const double phase = 2 * std::numbers::pi * i / WINDOW;
    cos_[i] = static_cast<float>(std::cos(phase));
    sin_[i] = static_cast<float>(std::sin(phase));
    window_[i] = static_cast<float>(std::sin(std::numbers::pi * i / WINDOW));
  }
  bands_ = static_cast<int>(std::size(BAND_EDGES)) - 1;
  for (int b = 0; b < bands_; ++b)
    for (int k = BAND_EDGES[b]; k < BAND_EDGES[b + 1]; ++k) band_of_[k] = b;
  // Until the room is learnt, the microphone is taken to hear the system audio as loud as it plays.
  coupling_.assign(bands_, 1.0F);
  echo_.assign(bands_, 0.0F);
}

void EchoSuppressor::spectrum(const float* samples, std::array<float, BINS>& re, std::array<float, BINS>& im) const {
  for (int k = 0; k < BINS; ++k) {
    float r = 0, i = 0;
    for (int n = 0, at = 0; n < WINDOW; ++n, at = (at + k) % WINDOW) {
      const float x = samples[n] * window_[n];
      r += x * cos_[at];
      i -= x * sin_[at];
    }
    re[k] = r;
    im[k] = i;
  }
}

std::vector<float> EchoSuppressor::band_powers(const std::array<float, BINS>& re, const std::array<float, BINS>& im) const {
  std::vector<float> power(bands_, 0.0F);
  for (int k = 0; k < BINS; ++k) power[band_of_[k]] += re[k] * re[k] + im[k] * im[k];
  return power;
}

int EchoSuppressor::echo_lag(float near_loudness) {
  const float x = near_loudness - near_loudness_;
  near_loudness_ = near_loudness;
  const int n = static_cast<int>(far_loudness_.size());
  for (int j = 0; j + 1 < n; ++j) {
    const float y = far_loudness_[n - 1 - j] - far_loudness_[n - 2 - j];
    lag_xy_[j] = LAG_FORGET * lag_xy_[j] + x * y;
    lag_xx_[j] = LAG_FORGET * lag_xx_[j] + x * x;
    lag_yy_[j] = LAG_FORGET * lag_yy_[j] + y * y;
  }
  int lag = -1;
  double best = MIN_AGREEMENT;
  for (int j = 0; j + 1 < n; ++j) {
    if (lag_xx_[j] <= 0 || lag_yy_[j] <= 0) continue;
    const double agreement = lag_xy_[j] / std::sqrt(lag_xx_[j] * lag_yy_[j]);
    if (agreement > best) {
      best = agreement;
      lag = j;
    }
  }
  return lag;
}

std::array<std::int16_t, EchoSuppressor::FRAME> EchoSuppressor::process(const std::int16_t* near, const std::int16_t* far) {
  std::copy(near_.begin() + FRAME, near_.end(), near_.begin());
  std::copy(far_.begin() + FRAME, far_.end(), far_.begin());
  std::copy(near, near + FRAME, near_.begin() + FRAME);
  std::copy(far, far + FRAME, far_.begin() + FRAME);

  std::array<float, BINS> re{}, im{};
  std::vector<float> far_power(bands_, 0.0F);
  if (std::any_of(far_.begin(), far_.end(), [](float s) { return std::abs(s) >= SILENT_SAMPLE; })) {
    spectrum(far_.data(), re, im);
    far_power = band_powers(re, im);
  }
  float far_total_now = 0;
  for (const float p : far_power) far_total_now += p;
  far_history_.push_back(std::move(far_power));
  far_loudness_.push_back(std::log1p(far_total_now));
  if (far_history_.size() > static_cast<std::size_t>(SPREAD + 1)) far_history_.pop_front();
  if (far_loudness_.size() > static_cast<std::size_t>(SPREAD + 2)) far_loudness_.pop_front();
  // Something played within the window whose echo may fall in this one.
  const bool playing = std::any_of(far_loudness_.end() - static_cast<std::ptrdiff_t>(far_history_.size()), far_loudness_.end(),
                                   [](float loudness) { return loudness > std::log1p(SILENT); });

  std::array<float, WINDOW> out;
  bool touched = false;
  if (playing) {
    spectrum(near_.data(), re, im);
    const auto near_power = band_powers(re, im);
    float near_total = 0;
    for (const float p : near_power) near_total += p;
    // The system audio's power that echoes now, band by band: around the lag found (a codec's
    // frame either way), or anywhere in the window while none is clear.
    const int lags = static_cast<int>(far_history_.size()), lag = echo_lag(std::log1p(near_total));
    const int from = lag < 0 ? 0 : std::max(0, lag - 1), to = lag < 0 ? lags - 1 : std::min(lags - 1, lag + 1);
    std::vector<float> far_peak(bands_, 0.0F);
    float far_total = 0;
    for (int j = from; j <= to; ++j)
      for (int b = 0; b < bands_; ++b) far_peak[b] = std::max(far_peak[b], far_history_[lags - 1 - j][b]);
    for (const float p : far_peak) far_total += p;

    std::vector<float> gain(bands_, 1.0F);
    for (int b = 0; b < bands_; ++b) {
      if (far_total > SILENT && far_peak[b] > 0) {
        if (near_power[b] < coupling_[b] * far_peak[b]) coupling_[b] *= std::exp(-COUPLING_DOWN);
        else if (lag >= 0) coupling_[b] *= std::exp(COUPLING_UP);
      }
      echo_[b] = std::max(coupling_[b] * far_peak[b], echo_[b] * ECHO_DECAY);
      if (echo_[b] <= 0 || near_power[b] <= 0) continue;
      gain[b] = std::sqrt(std::max(FLOOR, 1.0F - OVERESTIMATE * echo_[b] / near_power[b]));
      touched = touched || gain[b] < 1.0F;
    }
    if (touched) {
      // Back to samples: the real inverse transform of the turned-down spectrum.
      for (int k = 0; k < BINS; ++k) {
        re[k] *= gain[band_of_[k]];
        im[k] *= gain[band_of_[k]];
      }
      for (int n = 0; n < WINDOW; ++n) {
        float x = re[0] + (n % 2 ? -re[BINS - 1] : re[BINS - 1]);
        for (int k = 1, at = n; k < BINS - 1; ++k, at = (at + n) % WINDOW) x += 2 * (re[k] * cos_[at] - im[k] * sin_[at]);
        out[n] = x / WINDOW * window_[n];
      }
    }
  } else {
    std::fill(echo_.begin(), echo_.end(), 0.0F);
  }
  if (!touched)
    for (int n = 0; n < WINDOW; ++n) out[n] = near_[n] * window_[n] * window_[n];

  std::array<std::int16_t, FRAME> result;
  if (!touched && !held_touched_) {
    result = held_;  // neither window changed anything: the frame exactly as it came
  } else {
    for (int i = 0; i < FRAME; ++i)
      result[i] = static_cast<std::int16_t>(std::clamp(std::lround(overlap_[i] + out[i]), -32768L, 32767L));
  }
  std::copy(out.begin() + FRAME, out.end(), overlap_.begin());
  std::copy(near, near + FRAME, held_.begin());
  held_touched_ = touched;
  return result;
}

}  // namespace parlowick::service::coach
