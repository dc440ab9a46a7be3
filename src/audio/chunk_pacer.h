#pragma once

// When a capture's next chunk is due in parec's pipe, learnt from when the last ones came,
// so that the reader sleeps through the pieces between and wakes about once per chunk.

#include <chrono>
#include <optional>

namespace parlowick::audio {

// parec writes a chunk in pieces that do not line up with it (with 50 ms of latency: two
// whole pieces and a few bytes of a third), so the chunk is complete only when the piece
// holding its last byte comes. Those arrivals keep the chunk's period: once one has been
// seen, the next is expected one period later.
class ChunkPacer {
 public:
  using Clock = std::chrono::steady_clock;
  // Looked for this long after the expected arrival, for the timer's own lateness. An
  // arrival later than expected is seen on the pipe and sets the expectation from then
  // on, so the looks follow the latest of the pieces' jitter: a chunk waits in the pipe
  // for about that jitter at most.
  static constexpr std::chrono::microseconds SLACK{1000};
  // An arrival is watched for again after this many chunks, so that a sound card clock
  // running faster than ours cannot make the chunks wait longer and longer.
  static constexpr int RELEARN_EVERY = 50;

  explicit ChunkPacer(std::chrono::microseconds period) : period_(period) {}

  // When to look for the next chunk; none: wait on the pipe, to see it arrive.
  std::optional<Clock::time_point> wake_at() const;
  // The chunk was complete at `now`; `seen_arriving` when its last piece came while the
  // reader waited on the pipe, so that `now` is the arrival itself.
  void completed(Clock::time_point now, bool seen_arriving);

 private:
  std::chrono::microseconds period_;
  std::optional<Clock::time_point> expected_;
  int unseen_ = 0;
};

}  // namespace parlowick::audio
