// The microphone's echo of the system audio, cancelled frame by frame with speexdsp.

#include "coach/echo_canceller.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <stdexcept>

#include "coach/utterances.h"

namespace parlowick::service::coach {

EchoCanceller::EchoCanceller()
    : echo_(speex_echo_state_init(FRAME, TAIL)), residual_(speex_preprocess_state_init(FRAME, RECOGNIZER_RATE)) {
  if (!echo_ || !residual_) throw std::runtime_error("the echo canceller could not be set up");
  int rate = RECOGNIZER_RATE;
  speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  // What the adaptive filter leaves is suppressed too (this runs in the denoiser's spectral
  // gain, so the denoiser stays on); no gain control, the recogniser normalises levels itself.
  speex_preprocess_ctl(residual_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
  int off = 0;
  speex_preprocess_ctl(residual_, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(residual_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
}

EchoCanceller::~EchoCanceller() {
  speex_preprocess_state_destroy(residual_);
  speex_echo_state_destroy(echo_);
}

std::vector<std::int16_t> EchoCanceller::microphone(std::span<const std::int16_t> samples) {
  mic_.insert(mic_.end(), samples.begin(), samples.end());
  return ready(false);
}

std::vector<std::int16_t> EchoCanceller::system_audio(std::span<const std::int16_t> samples) {
  far_.insert(far_.end(), samples.begin(), samples.end());
  drop_passed_far();
  return ready(false);
}

void EchoCanceller::drop_passed_far() {
  const auto passed = std::clamp<std::int64_t>(mic_at_ + LEAD - far_at_, 0, static_cast<std::int64_t>(far_.size()));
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
    const std::int64_t far_from = mic_at_ + LEAD;
    const bool far_here = far_at_ + static_cast<std::int64_t>(far_.size()) >= far_from + FRAME;
    if (!far_here && !all && mic_.size() < static_cast<std::size_t>(MAX_WAIT)) break;

    const int n = static_cast<int>(std::min<std::size_t>(mic_.size(), FRAME));
    std::copy_n(mic_.begin(), n, near);
    std::fill(near + n, near + FRAME, 0);
    // The far frame: what has come of it, silence for the rest.
    const std::int64_t offset = far_from - far_at_;
    for (int i = 0; i < FRAME; ++i) {
      const std::int64_t at = offset + i;
      far[i] = at >= 0 && at < static_cast<std::int64_t>(far_.size()) ? far_[static_cast<std::size_t>(at)] : 0;
    }
    speex_echo_cancellation(echo_, near, far, clean);
    speex_preprocess_run(residual_, clean);
    out.insert(out.end(), clean, clean + n);

    mic_.erase(mic_.begin(), mic_.begin() + n);
    mic_at_ += n;
    drop_passed_far();
  }
  return out;
}

}  // namespace parlowick::service::coach
