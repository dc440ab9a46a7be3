// The bounded per-source frame queue between the capture threads and the session's sender.

#include "audio/frame_queue.h"

#include <deque>
#include <mutex>
#include <utility>

namespace parlowick::audio {

// Senders and the receiver share one state through a shared_ptr, and one mutex guards everything
// in it that changes. A push appends to a single FIFO, so sources stay interleaved in arrival
// order, while a count per tag byte limits each source separately. A consumer that finds nothing
// leaves a waiter, which the next accepted push or the last sender's close takes out under the
// lock and calls after releasing it.
struct FrameQueueState {
  FrameQueueState(std::size_t capacity, std::size_t senders) : capacity_per_source(capacity), senders(senders) {}

  const std::size_t capacity_per_source;
  mutable std::mutex mutex;
  std::deque<Frame> frames;
  std::array<std::size_t, 256> waiting{};  // frames queued per tag
  std::size_t senders;
  bool receiver_gone = false;
  std::function<void()> waiter;

  // Under the lock: the waiter to wake, if any.
  std::function<void()> take_waiter() { return std::exchange(waiter, nullptr); }
};

namespace {
// Call this with the mutex released: a waiter may come straight back into try_pop, which locks the
// same mutex.
void wake(std::function<void()> waiter) {
  if (waiter) waiter();
}
}  // namespace

FrameQueue make_frame_queue(std::initializer_list<std::uint8_t> tags, std::size_t capacity_per_source) {
  auto state = std::make_shared<FrameQueueState>(capacity_per_source, tags.size());
  FrameQueue queue{FrameReceiver(state), {}};
  for (std::uint8_t tag : tags) queue.senders.emplace_back(state, tag);
  return queue;
}

FrameSender::FrameSender(std::shared_ptr<FrameQueueState> state, std::uint8_t tag)
    : state_(std::move(state)), tag_(tag) {}
FrameSender::~FrameSender() { close(); }

// Closing first gives up the old queue's sender count; without it that queue would never reach its
// end.
FrameSender& FrameSender::operator=(FrameSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
    tag_ = other.tag_;
  }
  return *this;
}

Frame FrameSender::new_frame(std::size_t chunk_bytes) const {
  Frame frame(1 + chunk_bytes);
  frame[0] = tag_;
  return frame;
}

bool FrameSender::try_push(Frame frame) {
  if (!state_ || frame.empty()) return false;
  std::function<void()> waiter;
  {
    std::lock_guard lock(state_->mutex);
    std::size_t& waiting = state_->waiting[frame[0]];
    // With a capacity of 2 and two frames of tag 1 waiting, a third is refused, yet a frame of tag
    // 2 still gets in.
    if (state_->receiver_gone || waiting >= state_->capacity_per_source) return false;
    ++waiting;
    state_->frames.push_back(std::move(frame));
    waiter = state_->take_waiter();
  }
  wake(std::move(waiter));
  return true;
}

void FrameSender::close() {
  if (!state_) return;
  std::function<void()> waiter;
  {
    std::lock_guard lock(state_->mutex);
    // Only the last sender wakes the consumer, since an earlier departure does not end the queue.
    if (--state_->senders == 0) waiter = state_->take_waiter();
  }
  wake(std::move(waiter));
  // Letting go of the state makes a second close a no-op, so the count drops once per sender.
  state_.reset();
}

FrameReceiver::FrameReceiver(std::shared_ptr<FrameQueueState> state) : state_(std::move(state)) {}
FrameReceiver::~FrameReceiver() { close(); }

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

std::optional<Frame> FrameReceiver::try_pop() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->frames.empty()) return std::nullopt;
  Frame frame = std::move(state_->frames.front());
  state_->frames.pop_front();
  // Reading the tag is valid because try_push refuses empty frames.
  --state_->waiting[frame[0]];
  return frame;
}

bool FrameReceiver::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->senders == 0 && state_->frames.empty();
}

void FrameReceiver::notify_when_ready(std::function<void()> waiter) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    // Testing and storing under one lock leaves no gap in which a push could go unnoticed.
    if (state_->frames.empty() && state_->senders > 0) {
      state_->waiter = std::move(waiter);
      return;
    }
  }
  wake(std::move(waiter));
}

void FrameReceiver::close() {
  if (!state_) return;
  std::function<void()> waiter;
  {
    std::lock_guard lock(state_->mutex);
    // Set under the lock, so no later push can refill the queue cleared here.
    state_->receiver_gone = true;
    state_->frames.clear();
    state_->waiting.fill(0);
    waiter = state_->take_waiter();
  }
  // A pending waiter belongs to this receiver; drop it without calling it.
  waiter = nullptr;
  state_.reset();
}

}  // namespace parlowick::audio
