// The capture's pacing against a model of parec's pipe: pieces of fixed size at a period of
// their own, with jitter, a sound card clock off from ours, and a reader that stalls.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <random>

#include "audio/audio.h"
#include "audio/chunk_pacer.h"

namespace parlowick::audio {
namespace {

using namespace std::chrono_literals;
using Clock = ChunkPacer::Clock;
using us = std::chrono::microseconds;

struct PipeCase {
  const char* name;
  std::size_t first_piece;  // parec's first piece may be a few bytes short
  us jitter;                // each piece comes up to this late
  double card_rate;         // the sound card's clock against ours
  int stall_before;         // the reader stalls 300 ms before this chunk (-1: never)
};

struct Piece {
  Clock::time_point at;
  std::size_t bytes;
};

struct Outcome {
  double wakes_per_chunk = 0;
  us longest_wait{0};  // a complete chunk left in the pipe
};

// The reader as ParecOutput runs it: sleep until the pacer's time unless the chunk is
// already there, then take what is in the pipe and wait on it for the rest. Counted from
// the second second on, and not in the second after a stall.
Outcome run(const PipeCase& c, int chunks) {
  constexpr std::size_t PIECE = CHUNK_BYTES / 2;  // 50 ms of latency
  const Clock::time_point start{};
  std::mt19937 random(7);
  std::uniform_int_distribution<long> jitter(0, c.jitter.count());
  std::deque<Piece> coming, in_pipe;
  for (int i = 0; coming.size() < static_cast<std::size_t>(chunks) * 3; ++i) {
    const auto on_time = start + us(static_cast<long>((i + 1) * 50'000 / c.card_rate));
    coming.push_back({on_time + us(jitter(random)), i == 0 ? c.first_piece : PIECE});
  }
  ChunkPacer pacer(CHUNK_DURATION);
  Clock::time_point now = start;
  auto take_arrived = [&] {
    while (!coming.empty() && coming.front().at <= now) {
      in_pipe.push_back(coming.front());
      coming.pop_front();
    }
  };
  auto bytes_in_pipe = [&] {
    std::size_t n = 0;
    for (const auto& p : in_pipe) n += p.bytes;
    return n;
  };
  Outcome out;
  int wakes = 0, counted = 0;
  for (int chunk = 0; chunk < chunks; ++chunk) {
    if (chunk == c.stall_before) now += 300ms;
    const bool counts = chunk >= 10 && (c.stall_before < 0 || chunk < c.stall_before || chunk >= c.stall_before + 10);
    counted += counts;
    take_arrived();
    if (const auto due = pacer.wake_at(); due && bytes_in_pipe() < CHUNK_BYTES && *due > now) {
      now = *due;
      wakes += counts;
      take_arrived();
    }
    int reads = 0;
    std::size_t needed = CHUNK_BYTES;
    Clock::time_point last_byte_came{};
    for (;;) {
      if (!in_pipe.empty()) {
        ++reads;
        while (needed > 0 && !in_pipe.empty()) {
          const std::size_t n = std::min(in_pipe.front().bytes, needed);
          needed -= n;
          last_byte_came = in_pipe.front().at;
          if ((in_pipe.front().bytes -= n) == 0) in_pipe.pop_front();
        }
      }
      if (needed == 0) break;
      now = coming.front().at;  // waits on the pipe
      wakes += counts;
      take_arrived();
    }
    if (counts) out.longest_wait = std::max(out.longest_wait, std::chrono::duration_cast<us>(now - last_byte_came));
    pacer.completed(now, reads > 1);
  }
  out.wakes_per_chunk = static_cast<double>(wakes) / counted;
  return out;
}

TEST(ChunkPacer, WakesAboutOncePerChunkAndLeavesNoChunkWaitingLong) {
  const PipeCase cases[] = {
      {"pieces in line with the chunks", CHUNK_BYTES / 2, 0us, 1.0, -1},
      {"first piece 16 bytes short", CHUNK_BYTES / 2 - 16, 0us, 1.0, -1},
      {"pieces up to 5 ms late", CHUNK_BYTES / 2 - 16, 5000us, 1.0, -1},
      {"card clock 0.1 % fast", CHUNK_BYTES / 2 - 16, 3000us, 1.001, -1},
      {"card clock 0.1 % slow", CHUNK_BYTES / 2 - 16, 3000us, 0.999, -1},
      {"reader stalled for 300 ms", CHUNK_BYTES / 2 - 16, 3000us, 1.0, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(c, 3000);  // five minutes
    // A look now and then to see an arrival again costs a second wake-up for that chunk.
    EXPECT_LE(o.wakes_per_chunk, 1.1);
    // Its jitter, the timer's slack and what a faster card gains between two looks.
    EXPECT_LE(o.longest_wait, c.jitter + ChunkPacer::SLACK + 6ms);
  }
}

TEST(ChunkPacer, WaitsOnThePipeUntilAnArrivalIsSeen) {
  ChunkPacer pacer(CHUNK_DURATION);
  const Clock::time_point t0{};
  EXPECT_FALSE(pacer.wake_at());
  pacer.completed(t0, false);  // already there at the start: nothing learnt
  EXPECT_FALSE(pacer.wake_at());
  pacer.completed(t0 + 100ms, true);
  EXPECT_EQ(pacer.wake_at(), t0 + 200ms + ChunkPacer::SLACK);
  pacer.completed(t0 + 201ms, false);  // found whole: the phase holds
  EXPECT_EQ(pacer.wake_at(), t0 + 300ms + ChunkPacer::SLACK);
  pacer.completed(t0 + 304ms, true);  // came late: looked for later from now on
  EXPECT_EQ(pacer.wake_at(), t0 + 404ms + ChunkPacer::SLACK);
}

}  // namespace
}  // namespace parlowick::audio
