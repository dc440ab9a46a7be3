// The capture's chunk pacing: sleep until the next chunk is expected complete.

#include "audio/chunk_pacer.h"

namespace parlowick::audio {

std::optional<ChunkPacer::Clock::time_point> ChunkPacer::wake_at() const {
  if (!expected_ || unseen_ >= RELEARN_EVERY) return std::nullopt;
  return *expected_ + SLACK;
}

void ChunkPacer::completed(Clock::time_point now, bool seen_arriving) {
  if (seen_arriving) {
    expected_ = now + period_;
    unseen_ = 0;
  } else if (expected_) {
    // Already there when looked for: the phase holds. Behind after a stall, the next
    // looks come at once until the pipe is drained, and a wait sees an arrival again.
    *expected_ += period_;
    ++unseen_;
  }
}

}  // namespace parlowick::audio
