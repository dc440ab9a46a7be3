// The utterance cutter over one source's 16 kHz mono stream: speech told by the voice detector,
// or by loudness without its model.

#include "coach/utterances.h"

#include <algorithm>
#include <cmath>

namespace parlowick::service::coach {
namespace {

// Loudness of the window as a fraction of full scale, from 0 to 1; an empty window gives 0 instead
// of dividing by zero.
double rms(std::span<const std::int16_t> w) {
  double sum = 0;
  for (auto s : w) sum += (s / 32768.0) * (s / 32768.0);
  return w.empty() ? 0 : std::sqrt(sum / static_cast<double>(w.size()));
}

// Pieces go to the recogniser about every half second, for interim results.
constexpr std::size_t PIECE_SAMPLES = RECOGNIZER_RATE / 2;

}  // namespace

UtteranceCutter::UtteranceCutter() : UtteranceCutter(default_voice_model()) {}

// Without a model detector_ stays empty, and window() falls back to loudness alone.
UtteranceCutter::UtteranceCutter(std::shared_ptr<const VoiceModel> model) : model_(std::move(model)) {
  if (model_) detector_.emplace(model_);
}

// Judges whole windows only and keeps the remainder in pending_ for the next call: with 512-sample
// windows, 1600 samples make three windows and leave 64.
std::vector<Cut> UtteranceCutter::feed(std::span<const std::int16_t> samples) {
  std::vector<Cut> out;
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  const std::size_t size = window_size();
  std::size_t at = 0;
  for (; at + size <= pending_.size(); at += size) window({pending_.data() + at, size}, out);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

std::vector<Cut> UtteranceCutter::finish() {
  std::vector<Cut> out;
  if (in_utterance_) {
    // The tail is shorter than a window, so it joins the utterance unjudged; position_ moves
    // before piece() so that the cut's end time covers it.
    piece_.insert(piece_.end(), pending_.begin(), pending_.end());
    position_ += static_cast<std::int64_t>(pending_.size());
    out.push_back(piece(true));
  }
  *this = UtteranceCutter(model_);
  return out;
}

void UtteranceCutter::window(std::span<const std::int16_t> w, std::vector<Cut>& out) {
  bool voiced = false;
  const double level = rms(w);
  if (detector_) {
    const float p = detector_->probability(w);
    // The threshold depends on the previous window's verdict, so every window must pass through
    // here in order.
    speaking_ = p >= (speaking_ ? SPEECH_END : SPEECH_START);
    voiced = speaking_ && level >= MIN_SPEECH_RMS;
  } else {
    // The stream's first window sets the floor (never above what is surely speech), so that a
    // hum present from the start is not taken for speech.
    if (position_ == 0) noise_floor_ = std::min(level, MIN_SPEECH_RMS);
    voiced = level >= std::max(MIN_SPEECH_RMS, noise_floor_ * OVER_NOISE);
  }
  // In decibels for steady(); the tiny minimum keeps the logarithm finite.
  if (voiced) voiced_levels_.push_back(20 * std::log10(std::max(level, 1e-9)));
  position_ += static_cast<std::int64_t>(w.size());
  if (!in_utterance_) {
    if (voiced) {
      candidate_.insert(candidate_.end(), w.begin(), w.end());
      // Voiced windows wait in candidate_ until they add up to SPEECH_TO_START; 1e-9 absorbs
      // rounding in the sum.
      if (static_cast<double>(candidate_.size()) / RECOGNIZER_RATE + 1e-9 < SPEECH_TO_START) return;
      in_utterance_ = true;
      silence_run_ = 0;
      Cut first;
      first.begins = true;
      first.audio.assign(lead_in_.begin(), lead_in_.end());
      first.audio.insert(first.audio.end(), candidate_.begin(), candidate_.end());
      // Counted back from now over lead-in and candidate, so the start lies before the first
      // voiced window.
      utterance_start_ = now() - static_cast<double>(first.audio.size()) / RECOGNIZER_RATE;
      first.start_s = utterance_start_;
      first.end_s = now();
      first.steady = steady();
      out.push_back(std::move(first));
      lead_in_.clear();
      candidate_.clear();
      return;
    }
    // Silence: the loudness floor follows it slowly; a short burst stays as lead-in.
    if (!detector_) noise_floor_ = 0.95 * noise_floor_ + 0.05 * level;
    // The burst goes in ahead of this window to keep the samples in stream order.
    lead_in_.insert(lead_in_.end(), candidate_.begin(), candidate_.end());
    candidate_.clear();
    voiced_levels_.clear();
    lead_in_.insert(lead_in_.end(), w.begin(), w.end());
    const auto keep = static_cast<std::size_t>(LEAD_IN * RECOGNIZER_RATE);
    while (lead_in_.size() > keep) lead_in_.pop_front();
    return;
  }
  piece_.insert(piece_.end(), w.begin(), w.end());
  // Taken before silence_run_ changes, so that a pause is reported once per silence, in the window
  // that reaches PAUSE_SILENCE.
  const bool paused_before = silence_run_ + 1e-9 >= PAUSE_SILENCE;
  silence_run_ = voiced ? 0 : silence_run_ + static_cast<double>(w.size()) / RECOGNIZER_RATE;
  const bool ends = silence_run_ + 1e-9 >= TRAILING_SILENCE || now() - utterance_start_ + 1e-9 >= MAX_UTTERANCE;
  const bool pause = !paused_before && silence_run_ + 1e-9 >= PAUSE_SILENCE;
  if (ends || pause || piece_.size() >= PIECE_SAMPLES) out.push_back(piece(ends, pause && !ends));
  if (pause && !ends) {
    const double window_s = static_cast<double>(w.size()) / RECOGNIZER_RATE;
    // Whole windows still needed to close: 0.3 s left at 0.032 s each gives 10, or 5120 samples.
    // Subtracting 1e-9 stops an exact multiple from rounding up to one more.
    const auto windows = static_cast<std::size_t>(std::ceil((TRAILING_SILENCE - silence_run_ - 1e-9) / window_s));
    out.back().to_close = windows * w.size();
  }
  if (ends) {
    in_utterance_ = false;
    silence_run_ = 0;
    // Only after piece() above, which still needs these levels for steady().
    voiced_levels_.clear();
  }
}

Cut UtteranceCutter::piece(bool ends, bool pause) {
  Cut cut{std::move(piece_), false, ends, utterance_start_, now(), steady(), pause, silence_run_};
  piece_.clear();
  return cut;
}

// Compares the 90th and 10th percentile levels, so a few outliers don't count: of 11 levels, those
// at sorted positions 9 and 1. It works on a copy because nth_element reorders.
bool UtteranceCutter::steady() const {
  std::vector<double> levels = voiced_levels_;
  if (levels.empty()) return false;
  const auto at = [&](double share) {
    auto nth = levels.begin() + static_cast<std::ptrdiff_t>(share * static_cast<double>(levels.size() - 1));
    std::nth_element(levels.begin(), nth, levels.end());
    return *nth;
  };
  return at(0.9) - at(0.1) < STEADY_SPREAD_DB;
}

}  // namespace parlowick::service::coach
