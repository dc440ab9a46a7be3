// Streaming transcription: the utterance cutter feeding a recogniser, inline or on its own thread.

#include "coach/transcriber.h"

#include <algorithm>
#include <utility>

#include "coach/speaker_adaptation.h"

namespace parlowick::service::coach {
namespace {

// The recogniser's words timed in the stream: their utterance began at `start_s`.
std::vector<TimedWord> in_stream(std::vector<TimedWord> words, double start_s) {
  for (auto& w : words) {
    w.start_s += start_s;
    w.end_s += start_s;
  }
  return words;
}

}  // namespace

std::vector<Utterance> StreamDecoder::feed(std::span<const std::int16_t> samples) {
  std::vector<Utterance> out;
  decode(cutter_.feed(samples), out);
  return out;
}

std::vector<Utterance> StreamDecoder::finish() {
  std::vector<Utterance> out;
  decode(cutter_.finish(), out);
  return out;
}

void StreamDecoder::decode(std::vector<Cut> cuts, std::vector<Utterance>& out) {
  for (auto& cut : cuts) {
    if (cut.begins) {
      recognizer_.begin();
      last_partial_.clear();
    }
    recognizer_.feed(cut.audio);
    if (keep_audio_) audio_.insert(audio_.end(), cut.audio.begin(), cut.audio.end());
    if (!cut.ends) {
      if (cut.steady) continue;
      auto guess = recognizer_.partial();
      if (!guess.empty() && guess != last_partial_) {
        last_partial_ = guess;
        out.push_back({std::move(guess), false, cut.start_s, cut.end_s, {}, in_stream(recognizer_.words(), cut.start_s)});
      }
      continue;
    }
    // The closing silence is part of the cut but not of the speech, and a steady sound (a hum,
    // a tone) is no speech at all.
    const double end = std::max(cut.start_s, cut.end_s - UtteranceCutter::TRAILING_SILENCE);
    if (!cut.steady) speech_seconds_ += end - cut.start_s;
    auto text = recognizer_.end();
    if (cut.steady) text.clear();
    last_partial_.clear();
    auto audio = std::exchange(audio_, {});
    if (!text.empty())
      out.push_back({std::move(text), true, cut.start_s, end, recognizer_.alternatives(), in_stream(recognizer_.words(), cut.start_s),
                     std::move(audio)});
  }
}

std::vector<Utterance> transcribe(Recognizer& recognizer, std::span<const std::int16_t> samples,
                                  double* speech_seconds) {
  StreamDecoder decoder(recognizer);
  std::vector<Utterance> finals;
  auto keep = [&](std::vector<Utterance> results) {
    for (auto& u : results) {
      if (u.final) finals.push_back(std::move(u));
    }
  };
  constexpr std::size_t STEP = RECOGNIZER_RATE;  // a second at a time keeps the pieces small
  for (std::size_t at = 0; at < samples.size(); at += STEP) {
    keep(decoder.feed(samples.subspan(at, std::min(STEP, samples.size() - at))));
  }
  keep(decoder.finish());
  if (speech_seconds) *speech_seconds = decoder.speech_seconds();
  return finals;
}

LiveTranscriber::LiveTranscriber(TranscriberSettings settings) {
  if (settings.adapt_to_speaker) adapter_ = std::thread([this, dir = settings.model_dir] { adapt(dir); });
  thread_ = std::thread([this, settings = std::move(settings)] { run(settings); });
}

LiveTranscriber::~LiveTranscriber() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // A fit under way ends with its tool's process, not seconds later.
    if (adaptation_) adaptation_->cancel();
  }
  wake_.notify_one();
  adapt_wake_.notify_one();
  thread_.join();
  if (adapter_.joinable()) adapter_.join();
}

std::vector<std::int16_t> pcm_samples(std::span<const std::uint8_t> pcm) {
  std::vector<std::int16_t> samples(pcm.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
  }
  return samples;
}

bool LiveTranscriber::push(std::vector<std::int16_t> samples) {
  {
    std::lock_guard lock(mutex_);
    if (failure_ || ending_ || queue_.size() >= MAX_QUEUED_CHUNKS) return false;
    queue_.push_back(std::move(samples));
  }
  wake_.notify_one();
  return true;
}

std::vector<Utterance> LiveTranscriber::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(results_, {});
}

bool LiveTranscriber::settled() {
  std::lock_guard lock(mutex_);
  return queue_.empty() && !busy_;
}

void LiveTranscriber::end_of_audio() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_one();
}

bool LiveTranscriber::finished() {
  std::lock_guard lock(mutex_);
  return finished_ || failure_;
}

double LiveTranscriber::speech_seconds() {
  std::lock_guard lock(mutex_);
  return speech_seconds_;
}

std::optional<std::string> LiveTranscriber::failure() {
  std::lock_guard lock(mutex_);
  return failure_;
}

std::optional<std::string> LiveTranscriber::adaptation_failure() {
  std::lock_guard lock(mutex_);
  return adaptation_failure_;
}

std::size_t LiveTranscriber::adaptations() {
  std::lock_guard lock(mutex_);
  return adaptations_;
}

void LiveTranscriber::run(const TranscriberSettings& settings) {
  std::unique_ptr<Recognizer> recognizer;
  try {
    recognizer = std::make_unique<Recognizer>(settings.model_dir, LIVE_DECODER_OPTIONS);
  } catch (const RecognizerError& e) {
    std::lock_guard lock(mutex_);
    failure_ = e.what();
    queue_.clear();
    return;
  }
  recognizer->expect(settings.topics);
  recognizer->keep_alternatives(settings.alternatives);
  if (settings.word_times) recognizer->keep_word_times();
  StreamDecoder decoder(*recognizer);
  if (settings.adapt_to_speaker) decoder.keep_audio();
  for (;;) {
    std::vector<std::int16_t> chunk;
    std::optional<std::filesystem::path> transform;
    bool last = false;
    {
      std::unique_lock lock(mutex_);
      busy_ = decoder.in_utterance();
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty() || ending_; });
      if (stopping_) return;
      last = queue_.empty();
      if (!last) {
        chunk = std::move(queue_.front());
        queue_.pop_front();
      }
      busy_ = true;
      if (!decoder.in_utterance()) transform = std::exchange(transform_, std::nullopt);
    }
    const bool adapted = transform && recognizer->adapt(*transform);
    auto results = last ? decoder.finish() : decoder.feed(chunk);
    bool heard = false;
    std::lock_guard lock(mutex_);
    adaptations_ += adapted;
    speech_seconds_ = decoder.speech_seconds();
    for (auto& r : results) {
      // The audio is for the adaptation only, never for the session.
      auto samples = std::exchange(r.samples, {});
      if (r.final && settings.adapt_to_speaker && !last && !adaptation_failure_) {
        to_adapt_.push_back({std::move(samples), r.text});
        heard = true;
      }
      results_.push_back(std::move(r));
    }
    if (heard) {
      // While a slow fit runs, only what the next fit can use waits for it.
      std::size_t waiting = 0;
      for (const auto& h : to_adapt_) waiting += h.samples.size();
      while (to_adapt_.size() > 1 && waiting > SpeakerAdaptation::MAX_SECONDS * RECOGNIZER_RATE) {
        waiting -= to_adapt_.front().samples.size();
        to_adapt_.pop_front();
      }
      adapt_wake_.notify_one();
    }
    if (last) {
      busy_ = false;
      finished_ = true;
      return;
    }
  }
}

void LiveTranscriber::adapt(const std::filesystem::path& model_dir) {
  std::shared_ptr<SpeakerAdaptation> adaptation;
  try {
    adaptation = std::make_shared<SpeakerAdaptation>(model_dir);
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    adaptation_failure_ = e.what();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    adaptation_ = adaptation;
  }
  for (;;) {
    std::deque<Heard> heard;
    {
      std::unique_lock lock(mutex_);
      adapt_wake_.wait(lock, [&] { return stopping_ || !to_adapt_.empty(); });
      if (stopping_) return;
      heard = std::exchange(to_adapt_, {});
    }
    // What came while the last fit ran is counted at once: one fit for all of it.
    try {
      for (const auto& h : heard) adaptation->add(h.samples, h.words);
      if (auto transform = adaptation->fit()) {
        std::lock_guard lock(mutex_);
        transform_ = std::move(transform);
      }
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex_);
      adaptation_failure_ = e.what();
      to_adapt_.clear();
      return;
    }
  }
}

}  // namespace parlowick::service::coach
