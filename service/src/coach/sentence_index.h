#pragma once

// The sentences of a session's context and résumé embedded once, at its start, on a thread of
// their own (the model may still be downloading), and the one closest in meaning to a line.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coach/sentence_encoder.h"

namespace parlowick::service::coach {

// The encoder, waited for: null when `cancel` is set meanwhile; throws with why it cannot be had.
using EncoderSource = std::function<std::shared_ptr<const SentenceEncoder>(const std::atomic<bool>& cancel)>;

class SentenceIndex {
 public:
  SentenceIndex(EncoderSource source, std::vector<std::string> sentences);
  // Stops the embedding (within one sentence, or a tenth of a second of a model's wait).
  ~SentenceIndex();
  SentenceIndex(const SentenceIndex&) = delete;
  SentenceIndex& operator=(const SentenceIndex&) = delete;

  struct Match {
    std::string sentence;
    float similarity = 0;  // cosine, -1 to 1
    float lead = 0;        // how far ahead of the next closest sentence (1 when there is no other)
  };
  // Whether every sentence is embedded; false while the model comes, and for good once it failed.
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  // Why the model could not be had, once it could not.
  std::optional<std::string> failure() const;
  // Blocks until ready() or failure().
  void wait() const;
  // The sentence closest in meaning to `text`; nothing before ready() or without sentences.
  // Embeds `text` on the caller's thread.
  std::optional<Match> closest(const std::string& text) const;

 private:
  void build(EncoderSource source);

  std::vector<std::string> sentences_;
  std::vector<std::vector<float>> embeddings_;  // written before ready_, read only after it
  std::shared_ptr<const SentenceEncoder> encoder_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> cancel_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable done_;
  std::optional<std::string> failure_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace parlowick::service::coach
