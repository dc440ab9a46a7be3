// What the reader thread spends on one 3,200-byte chunk: the level, the copy handed
// to the session's queue and the recorder's push with its file write. A chunk
// stands for 100 ms of audio, which puts the figures in proportion. The whole
// chunk also builds the level event's JSON payload.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cmath>

#include "audio/audio.h"
#include "audio/frame_queue.h"
#include "audio/recorder.h"

namespace audio = parlowick::audio;

namespace {

std::vector<std::uint8_t> tone_chunk() {
  std::vector<std::uint8_t> chunk(audio::CHUNK_BYTES);
  for (std::size_t i = 0; i < audio::CHUNK_SAMPLES; ++i) {
    auto s = static_cast<std::int16_t>(std::lround(16000 * std::sin(2 * M_PI * 440 * i / 16000.0)));
    chunk[2 * i] = static_cast<std::uint8_t>(s);
    chunk[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8);
  }
  return chunk;
}

void BM_Level(benchmark::State& state) {
  auto chunk = tone_chunk();
  for (auto _ : state) benchmark::DoNotOptimize(audio::measure_level(chunk));
}

// A frame made, filled (as parec's read fills it) and handed to the session's queue.
void BM_QueueHandOver(benchmark::State& state) {
  auto chunk = tone_chunk();
  auto queue = audio::make_frame_queue({0x00}, 200);
  for (auto _ : state) {
    audio::Frame frame = queue.senders[0].new_frame(chunk.size());
    std::copy(chunk.begin(), chunk.end(), frame.begin() + 1);
    queue.senders[0].try_push(std::move(frame));
    benchmark::DoNotOptimize(queue.receiver.try_pop());
  }
}

void BM_RecorderPush(benchmark::State& state) {
  auto chunk = tone_chunk();
  audio::SharedRecorder recorder(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  bool mic = true;
  for (auto _ : state) {
    // Sides alternate, as the two reader threads' chunks do: every second push writes.
    audio::record_chunk(recorder, mic ? audio::Side::microphone : audio::Side::system_audio, chunk);
    mic = !mic;
  }
}

void BM_WholeChunk(benchmark::State& state) {
  auto chunk = tone_chunk();
  auto queue = audio::make_frame_queue({0x00}, 200);
  audio::SharedRecorder recorder(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  bool mic = true;
  for (auto _ : state) {
    audio::Frame frame = queue.senders[0].new_frame(chunk.size());
    std::copy(chunk.begin(), chunk.end(), frame.begin() + 1);
    const std::span<const std::uint8_t> read(frame.data() + 1, chunk.size());
    benchmark::DoNotOptimize(audio::to_json(audio::measure_level(read)));
    audio::record_chunk(recorder, mic ? audio::Side::microphone : audio::Side::system_audio, read);
    mic = !mic;
    queue.senders[0].try_push(std::move(frame));
    benchmark::DoNotOptimize(queue.receiver.try_pop());
  }
}

}  // namespace

BENCHMARK(BM_Level);
BENCHMARK(BM_QueueHandOver);
BENCHMARK(BM_RecorderPush);
BENCHMARK(BM_WholeChunk);
BENCHMARK_MAIN();
