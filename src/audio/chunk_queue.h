#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace parlowick::audio {

using Chunk = std::vector<std::uint8_t>;

struct ChunkQueueState;

// The sending end of a bounded chunk queue, held by a capture thread. Handing over
// never waits, so a slow consumer costs dropped chunks, never a stalled capture.
// Dropping the sender closes the queue: the consumer drains what is left, then sees
// the end.
class ChunkSender {
 public:
  explicit ChunkSender(std::shared_ptr<ChunkQueueState> state);
  ~ChunkSender();
  ChunkSender(ChunkSender&&) noexcept = default;
  ChunkSender& operator=(ChunkSender&&) noexcept;

  // False when the queue is full or the receiver is gone; the chunk is then dropped.
  bool try_push(Chunk chunk);

 private:
  void close();
  std::shared_ptr<ChunkQueueState> state_;
};

// The receiving end, held by the coaching session. Dropping it makes every later
// push fail. Await chunks from a coroutine with receive_chunk (chunk_queue_asio.h).
class ChunkReceiver {
 public:
  explicit ChunkReceiver(std::shared_ptr<ChunkQueueState> state);
  ~ChunkReceiver();
  ChunkReceiver(ChunkReceiver&&) noexcept = default;
  ChunkReceiver& operator=(ChunkReceiver&&) noexcept;

  std::optional<Chunk> try_pop();
  // The sender is gone and every chunk has been taken.
  bool finished() const;
  // Calls `wake` once when a chunk or the end can be seen: at once on this thread
  // if that is already so, else later on the producer's thread. One waiter at a time.
  void notify_when_ready(std::function<void()> wake);

 private:
  void close();
  std::shared_ptr<ChunkQueueState> state_;
};

// A queue of at most `capacity` chunks (the session's is 100: ten seconds of audio).
std::pair<ChunkSender, ChunkReceiver> make_chunk_queue(std::size_t capacity = 100);

}  // namespace parlowick::audio
