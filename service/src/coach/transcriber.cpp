// Streaming transcription: the utterance cutter feeding a recogniser, inline or on its own thread.

#include "coach/transcriber.h"

#include <algorithm>
#include <cmath>
#include <utility>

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

// Samples pass through the cutter, and its cuts drive the recogniser's begin, feed, partial and
// end calls to produce interim and final utterances. A recording runs through this decoder on the
// caller's thread. A live source instead queues chunks for a worker thread that owns the
// recogniser and decoder, and the mutex guards the queue, results and status shared with callers.
// Finishing the stream closes an utterance still open at its end.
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
      ahead_.reset();
    }
    recognizer_.feed(cut.audio);
    const double silence_from = cut.end_s - cut.silence_s;
    if (!cut.ends) {
      // A steady sound's words would be dropped anyway.
      if (decode_ahead_ && cut.pause && !cut.steady) {
        // The rest of the closing silence as silence: Whisper hears the utterance as it will be
        // when it closes (with less silence after its words it may make some up).
        auto text = recognizer_.guess(cut.to_close);
        ahead_ = Ahead{silence_from, std::move(text), recognizer_.words(), recognizer_.language()};
        ++decodes_ahead_;
      }
      continue;
    }
    // The closing silence is part of the cut but not of the speech, and a steady sound (a hum,
    // a tone) is no speech at all.
    const double end = std::max(cut.start_s, cut.end_s - UtteranceCutter::TRAILING_SILENCE);
    if (!cut.steady) speech_seconds_ += end - cut.start_s;
    // The decode made ahead holds everything said if the silence it was made in is the one
    // that closed the utterance.
    const bool ahead = ahead_ && std::abs(ahead_->silence_from_s - silence_from) < 1e-6;
    Utterance u{.start_s = cut.start_s, .end_s = end, .decoded_ahead = ahead};
    if (ahead) {
      recognizer_.discard();
      u.text = std::move(ahead_->text);
      u.words = std::move(ahead_->words);
      u.language = std::move(ahead_->language);
    } else {
      u.text = recognizer_.end();
      u.words = recognizer_.words();
      u.language = recognizer_.language();
    }
    ahead_.reset();
    if (cut.steady || u.text.empty()) continue;
    u.words = in_stream(std::move(u.words), cut.start_s);
    out.push_back(std::move(u));
  }
}

std::vector<Utterance> transcribe(Recognizer& recognizer, std::span<const std::int16_t> samples,
                                  double* speech_seconds) {
  StreamDecoder decoder(recognizer);
  std::vector<Utterance> finals;
  auto keep = [&](std::vector<Utterance> results) {
    for (auto& u : results) finals.push_back(std::move(u));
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
  thread_ = std::thread([this, settings = std::move(settings)] { run(settings); });
}

LiveTranscriber::~LiveTranscriber() {
  {
    // Setting the flag under the mutex means the worker cannot miss it between testing its
    // condition and going to sleep. Chunks still queued are abandoned.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::vector<std::int16_t> pcm_samples(std::span<const std::uint8_t> pcm) {
  std::vector<std::int16_t> samples(pcm.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Low byte first: 0x34, 0x12 becomes 0x1234.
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

void LiveTranscriber::run(const TranscriberSettings& settings) {
  std::unique_ptr<Recognizer> recognizer;
  try {
    auto model = settings.model(stopping_);
    if (!model) return;  // stopped while waiting for it
    recognizer = std::make_unique<Recognizer>(std::move(model), settings.recognizer);
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    failure_ = e.what();
    queue_.clear();
    return;
  }
  StreamDecoder decoder(*recognizer, settings.decode_ahead);
  for (;;) {
    std::vector<std::int16_t> chunk;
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
    }
    auto results = last ? decoder.finish() : decoder.feed(chunk);
    std::lock_guard lock(mutex_);
    speech_seconds_ = decoder.speech_seconds();
    for (auto& r : results) results_.push_back(std::move(r));
    if (last) {
      busy_ = false;
      finished_ = true;
      return;
    }
  }
}

}  // namespace parlowick::service::coach
