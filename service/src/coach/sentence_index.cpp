// The session's sentence embeddings, built on their own thread, and the nearest-sentence search.

#include "coach/sentence_index.h"

namespace parlowick::service::coach {

// Embeds a fixed list of sentences in the background and finds the one nearest to a text. The
// constructor starts build() at once, which is why thread_ is declared last: the other members
// exist before the thread uses them. build() fills embeddings_ and encoder_ before it sets ready_,
// and closest() checks ready_ first, so searching takes no lock. mutex_ guards failure_ and
// finished_.
SentenceIndex::SentenceIndex(EncoderSource source, std::vector<std::string> sentences)
    : sentences_(std::move(sentences)), thread_([this, source = std::move(source)]() mutable { build(std::move(source)); }) {}

SentenceIndex::~SentenceIndex() {
  // Set before join(), or the join would wait for the whole list.
  cancel_ = true;
  thread_.join();
}

void SentenceIndex::build(EncoderSource source) {
  std::optional<std::string> failure;
  try {
    auto encoder = source(cancel_);
    if (encoder) {
      std::vector<std::vector<float>> embeddings;
      for (const auto& s : sentences_) {
        if (cancel_) break;
        embeddings.push_back(encoder->embed(s));
      }
      if (!cancel_) {
        embeddings_ = std::move(embeddings);
        encoder_ = std::move(encoder);
        ready_.store(true, std::memory_order_release);
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
    // Set after success, failure and cancellation alike, so that wait() returns in each case.
    finished_ = true;
  }
  done_.notify_all();
}

std::optional<std::string> SentenceIndex::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void SentenceIndex::wait() const {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return finished_; });
}

std::optional<SentenceIndex::Match> SentenceIndex::closest(const std::string& text) const {
  if (!ready() || sentences_.empty()) return std::nullopt;
  const auto asked = encoder_->embed(text);
  std::size_t best = 0;
  // Below any cosine, so the first sentence takes the lead.
  float top = -2, second = -2;
  for (std::size_t i = 0; i < sentences_.size(); ++i) {
    const float similarity = cosine(asked, embeddings_[i]);
    if (similarity > top) {
      // The old leader becomes the runner-up: 0.7 followed by 0.9 gives a lead of 0.2.
      second = top;
      top = similarity;
      best = i;
    } else if (similarity > second) {
      second = similarity;
    }
  }
  return Match{sentences_[best], top, sentences_.size() > 1 ? top - second : 1.0f};
}

}  // namespace parlowick::service::coach
