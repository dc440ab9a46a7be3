#pragma once

// The one queue between the capture and the session's socket: each capture thread puts
// ready frames (its source's tag byte, then the chunk) on it; the session's sender task
// writes them out as they are.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace parlowick::audio {

// A source's tag byte followed by one chunk of its audio.
using Frame = std::vector<std::uint8_t>;

struct FrameQueueState;

// One source's end of the queue, held by its capture thread. Handing over never waits,
// so a slow consumer costs dropped frames, never a stalled capture. The queue ends
// once every sender has been dropped and the receiver has taken what was left.
class FrameSender {
 public:
  FrameSender(std::shared_ptr<FrameQueueState> state, std::uint8_t tag);
  ~FrameSender();
  FrameSender(FrameSender&&) noexcept = default;
  FrameSender& operator=(FrameSender&&) noexcept;

  // A frame of this source with room for `chunk_bytes` after its tag, for the capture
  // to read into directly.
  Frame new_frame(std::size_t chunk_bytes) const;
  // False, dropping the frame, when this source already has its share waiting or the
  // receiver is gone.
  bool try_push(Frame frame);

 private:
  void close();
  std::shared_ptr<FrameQueueState> state_;
  std::uint8_t tag_ = 0;
};

// The session's end. Dropping it makes every later push fail. Await frames from a
// coroutine with receive_frame (frame_queue_asio.h).
class FrameReceiver {
 public:
  explicit FrameReceiver(std::shared_ptr<FrameQueueState> state);
  ~FrameReceiver();
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&&) noexcept;

  std::optional<Frame> try_pop();
  // Every sender is gone and every frame has been taken.
  bool finished() const;
  // Calls `wake` once when a frame or the end can be seen: at once on this thread if
  // that is already so, else later on a capture thread. One waiter at a time.
  void notify_when_ready(std::function<void()> wake);

 private:
  void close();
  std::shared_ptr<FrameQueueState> state_;
};

struct FrameQueue {
  FrameReceiver receiver;
  std::vector<FrameSender> senders;  // one per tag, in the order given
};

// At most `capacity_per_source` frames of each source wait at once (the session's 200
// are twenty seconds of audio per side).
FrameQueue make_frame_queue(std::initializer_list<std::uint8_t> tags, std::size_t capacity_per_source);

}  // namespace parlowick::audio
