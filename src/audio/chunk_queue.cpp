/*
 * Passes chunks from one sender to one receiver through a bounded queue in a mutex-guarded state
 * that both ends share. A push does not wait for room: it fails when the queue is full or the
 * receiver has closed. A receiver that finds nothing leaves a one-shot waiter, which the next push
 * or the sender's close takes under the lock and calls after releasing it.
 */
#include "audio/chunk_queue.h"

#include <deque>
#include <mutex>

namespace parlowick::audio {

struct ChunkQueueState {
  explicit ChunkQueueState(std::size_t capacity) : capacity(capacity) {}

  const std::size_t capacity;
  mutable std::mutex mutex;
  std::deque<Chunk> chunks;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::function<void()> waiter;

  // Under the lock: the waiter to wake, if any.
  std::function<void()> take_waiter() { return std::exchange(waiter, nullptr); }
};

namespace {
// Call this with the mutex released: a waiter that calls try_pop() would otherwise lock the same
// non-recursive mutex again.
void wake(std::function<void()> waiter) {
  if (waiter) waiter();
}
}  // namespace

std::pair<ChunkSender, ChunkReceiver> make_chunk_queue(std::size_t capacity) {
  auto state = std::make_shared<ChunkQueueState>(capacity);
  return {ChunkSender(state), ChunkReceiver(state)};
}

ChunkSender::ChunkSender(std::shared_ptr<ChunkQueueState> state) : state_(std::move(state)) {}
ChunkSender::~ChunkSender() { close(); }

ChunkSender& ChunkSender::operator=(ChunkSender&& other) noexcept {
  if (this != &other) {
    // Closing first marks the old queue's sender as gone, so its receiver can finish.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool ChunkSender::try_push(Chunk chunk) {
  if (!state_) return false;
  std::function<void()> waiter;
  {
    std::lock_guard lock(state_->mutex);
    // With capacity 2 and two chunks queued, a third is refused and, being held by value, dropped.
    if (state_->receiver_gone || state_->chunks.size() >= state_->capacity) return false;
    state_->chunks.push_back(std::move(chunk));
    waiter = state_->take_waiter();
  }
  wake(std::move(waiter));
  return true;
}

void ChunkSender::close() {
  if (!state_) return;
  std::function<void()> waiter;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
    waiter = state_->take_waiter();
  }
  wake(std::move(waiter));
  state_.reset();
}

ChunkReceiver::ChunkReceiver(std::shared_ptr<ChunkQueueState> state) : state_(std::move(state)) {}
ChunkReceiver::~ChunkReceiver() { close(); }

ChunkReceiver& ChunkReceiver::operator=(ChunkReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

std::optional<Chunk> ChunkReceiver::try_pop() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->chunks.empty()) return std::nullopt;
  Chunk chunk = std::move(state_->chunks.front());
  state_->chunks.pop_front();
  return chunk;
}

bool ChunkReceiver::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  // If the sender closes with two chunks queued, this stays false until both are popped.
  return state_->sender_gone && state_->chunks.empty();
}

void ChunkReceiver::notify_when_ready(std::function<void()> waiter) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    // Checking and storing under one lock keeps a push from slipping between them and leaving the
    // waiter uncalled.
    if (state_->chunks.empty() && !state_->sender_gone) {
      state_->waiter = std::move(waiter);
      return;
    }
  }
  wake(std::move(waiter));
}

void ChunkReceiver::close() {
  if (!state_) return;
  std::function<void()> waiter;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->chunks.clear();
    // Moved out so that whatever the waiter captured is destroyed after the lock is released.
    waiter = state_->take_waiter();
  }
  // A pending waiter belongs to this receiver; drop it without calling it.
  waiter = nullptr;
  state_.reset();
}

}  // namespace parlowick::audio
