// The microphone's echo of the system audio, cancelled frame by frame with speexdsp.

#include "coach/echo_canceller.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "coach/utterances.h"

namespace parlowick::service::coach {
namespace {

// System audio kept at most (10 s), should the microphone stall.
constexpr std::size_t MAX_FAR = 160000;
// Loudness curves flatter than this (variance of the log magnitude's changes) hold nothing to
// match. Three seconds of speech without a pause change by about 0.1: 0.25 took only stretches
// with pauses of silence, which a recording's noise fills.
constexpr double MIN_VARIANCE = 0.05;

}  // namespace

bool EchoCanceller::Loudness::add(std::span<const std::int16_t> samples) {
  bool completed = false;
  for (const auto s : samples) {
    sum += std::abs(static_cast<int>(s));
    if (++count < FRAME) continue;
    frames.push_back(static_cast<float>(std::log1p(sum / FRAME)));
    sum = 0;
    count = 0;
    completed = true;
  }
  return completed;
}

EchoCanceller::EchoCanceller(bool compressed) {
  if (compressed) {
    suppressor_.emplace();  // in place of the filter
    return;
  }
  echo_ = speex_echo_state_init(FRAME, TAIL);
  residual_ = speex_preprocess_state_init(FRAME, RECOGNIZER_RATE);
  if (!echo_ || !residual_) throw std::runtime_error("the echo canceller could not be set up");
  int taps = 0;
  speex_echo_ctl(echo_, SPEEX_ECHO_GET_IMPULSE_RESPONSE_SIZE, &taps);
  response_.resize(static_cast<std::size_t>(std::max(taps, 1)));
  int rate = RECOGNIZER_RATE;
  speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  // What the adaptive filter leaves is suppressed too (this runs in the denoiser's spectral
  // gain, so the denoiser stays on); no gain control, the recogniser normalises levels itself.
  speex_preprocess_ctl(residual_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
  int off = 0;
  speex_preprocess_ctl(residual_, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(residual_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  // While the user speaks too, the residue is held 20 dB down (the library's 15 let echoed
  // words through; 25 cost the user's own words): echo_bench weighs it.
  int while_both_speak = -20;
  speex_preprocess_ctl(residual_, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &while_both_speak);
}

EchoCanceller::~EchoCanceller() {
  if (residual_) speex_preprocess_state_destroy(residual_);
  if (echo_) speex_echo_state_destroy(echo_);
}

std::vector<std::int16_t> EchoCanceller::microphone(std::span<const std::int16_t> samples) {
  mic_.insert(mic_.end(), samples.begin(), samples.end());
  mic_since_far_ += static_cast<std::int64_t>(samples.size());
  // A delay is looked for every STEP frames of the microphone, as they complete.
  const auto before = mic_loudness_.end();
  if (mic_loudness_.add(samples) && mic_loudness_.end() / STEP != before / STEP) find_delay();
  while (mic_loudness_.frames.size() > static_cast<std::size_t>(WINDOW)) {
    mic_loudness_.frames.pop_front();
    ++mic_loudness_.first;
  }
  return ready(false);
}

std::vector<std::int16_t> EchoCanceller::system_audio(std::span<const std::int16_t> samples) {
  far_seen_ = true;
  mic_since_far_ = 0;
  far_.insert(far_.end(), samples.begin(), samples.end());
  far_loudness_.add(samples);
  // Kept: what the microphone's window may still be matched against.
  const std::int64_t oldest = mic_loudness_.end() - WINDOW - MAX_LAG;
  while (!far_loudness_.frames.empty() &&
         (far_loudness_.first < oldest || far_loudness_.frames.size() > MAX_FAR / FRAME)) {
    far_loudness_.frames.pop_front();
    ++far_loudness_.first;
  }
  drop_passed_far();
  return ready(false);
}

void EchoCanceller::find_delay() {
  const auto& mic = mic_loudness_;
  const auto& far = far_loudness_;
  const int window = static_cast<int>(std::min(mic.frames.size(), static_cast<std::size_t>(WINDOW)));
  if (window < FIRST_WINDOW) return;
  const std::int64_t from = mic.end() - window + 1;
  // Changes of loudness are matched, not loudness: two people talking by turns are loud and
  // quiet in similar stretches at many lags, but their words start and end together at one.
  auto change = [](const Loudness& l, std::int64_t i) {
    return static_cast<double>(l.frames[static_cast<std::size_t>(i - l.first)]) - l.frames[static_cast<std::size_t>(i - 1 - l.first)];
  };
  auto agreement_at = [&](int lag) -> std::optional<double> {
    // Microphone frame i against system-audio frame i - lag, where both exist.
    const std::int64_t first = std::max(from, far.first + 1 + lag), last = std::min(mic.end(), far.end() + lag);
    const std::int64_t n = last - first;
    if (n < window * 2 / 3) return std::nullopt;
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (std::int64_t i = first; i < last; ++i) {
      const double x = change(mic, i), y = change(far, i - lag);
      sx += x;
      sy += y;
      sxx += x * x;
      syy += y * y;
      sxy += x * y;
    }
    const double vx = sxx / n - (sx / n) * (sx / n), vy = syy / n - (sy / n) * (sy / n);
    if (vx < MIN_VARIANCE || vy < MIN_VARIANCE) return std::nullopt;
    return (sxy / n - (sx / n) * (sy / n)) / std::sqrt(vx * vy);
  };
  double best = MIN_AGREEMENT;
  std::optional<int> found;
  for (int lag = -MAX_LAG; lag <= MAX_LAG; ++lag) {
    if (auto agreement = agreement_at(lag); agreement && *agreement > best) {
      best = *agreement;
      found = lag;
    }
  }
  if (!found) return;
  echo_found_ = true;
  // An echo the filter reaches from where it is (with a margin at either end) is left to it:
  // moving makes it learn anew.
  const std::int64_t later = static_cast<std::int64_t>(*found) * FRAME - delay_;
  if (later >= -LEAD / 2 && later <= TAIL - LEAD - LEAD / 2) return;
  // The delay in use keeps its place unless the new one fits clearly better.
  const auto current = agreement_at(static_cast<int>(delay_ / FRAME));
  if (current && best < *current + BETTER) return;
  delay_ = *found * FRAME;
}

bool EchoCanceller::filter_learnt_an_echo() {
  speex_echo_ctl(echo_, SPEEX_ECHO_GET_IMPULSE_RESPONSE, response_.data());
  double total = 0, strongest = 0;
  for (const auto tap : response_) {
    const double energy = static_cast<double>(tap) * tap;
    total += energy;
    strongest = std::max(strongest, energy);
  }
  return total > 0 && strongest >= CLEAR_PEAK * total / static_cast<double>(response_.size());
}

void EchoCanceller::drop_passed_far() {
  // The delay may still move by up to MAX_LAG frames; beyond that, and beyond MAX_FAR, nothing is kept.
  const std::int64_t keep_from = std::max(mic_at_ + LEAD - static_cast<std::int64_t>(MAX_LAG) * FRAME,
                                          far_at_ + static_cast<std::int64_t>(far_.size()) - static_cast<std::int64_t>(MAX_FAR));
  const auto passed = std::clamp<std::int64_t>(keep_from - far_at_, 0, static_cast<std::int64_t>(far_.size()));
  far_.erase(far_.begin(), far_.begin() + passed);
  far_at_ += passed;
}

std::vector<std::int16_t> EchoCanceller::finish() { return ready(true); }

std::vector<std::int16_t> EchoCanceller::ready(bool all) {
  std::vector<std::int16_t> out;
  std::int16_t near[FRAME], far[FRAME], clean[FRAME];
  for (;;) {
    const bool whole_frame = mic_.size() >= FRAME;
    if (!whole_frame && !(all && !mic_.empty())) break;
    const bool far_here = far_at_ + static_cast<std::int64_t>(far_.size()) >= far_from() + FRAME;
    if (!far_here && far_seen_ && !all && mic_since_far_ < MAX_WAIT && mic_.size() < static_cast<std::size_t>(MAX_BEHIND)) break;

    const int n = static_cast<int>(std::min<std::size_t>(mic_.size(), FRAME));
    std::copy_n(mic_.begin(), n, near);
    std::fill(near + n, near + FRAME, 0);
    // The far frame: what has come of it, silence for the rest.
    const std::int64_t offset = far_from() - far_at_;
    bool quiet = true;
    for (int i = 0; i < FRAME; ++i) {
      const std::int64_t at = offset + i;
      far[i] = at >= 0 && at < static_cast<std::int64_t>(far_.size()) ? far_[static_cast<std::size_t>(at)] : 0;
      quiet = quiet && std::abs(far[i]) < QUIET;
    }
    far_quiet_ = quiet ? std::min(far_quiet_ + FRAME, TAIL) : 0;
    // While nothing has played for the filter's length there is no echo to take out, and the
    // microphone goes through as it came (the residual suppressor's smoothing would only change
    // it; the band suppressor leaves such stretches as they came by itself). The adaptive filter's
    // output is taken only once an echo has been found: with none to learn (a headset), the filter
    // learns the user's own voice while both speak and takes part of it out. At the end, the
    // echo of system audio that played but never came cannot be taken out: that last moment is
    // left silent.
    static constexpr std::int16_t silence[FRAME] = {};
    std::array<std::int16_t, FRAME> suppressed;
    const std::int16_t* cleaned = clean;
    const std::int16_t* untouched = last_near_;
    if (suppressor_) {
      // Compressed audio: the band suppressor alone.
      suppressed = suppressor_->process(near, far);
      cleaned = untouched = suppressed.data();
    } else {
      speex_echo_cancellation(echo_, near, far, clean);
      speex_preprocess_run(residual_, clean);
      if (!echo_found_ && mic_at_ % (PEAK_STEP * FRAME) == 0) echo_found_ = filter_learnt_an_echo();
    }
    const bool as_it_came = far_quiet_ >= TAIL || (!suppressor_ && !echo_found_);
    const std::int16_t* result = as_it_came ? untouched : !far_here && all ? silence : cleaned;
    out.insert(out.end(), result, result + n);
    std::copy_n(near, FRAME, last_near_);

    mic_.erase(mic_.begin(), mic_.begin() + n);
    mic_at_ += n;
    drop_passed_far();
  }
  return out;
}

}  // namespace parlowick::service::coach
