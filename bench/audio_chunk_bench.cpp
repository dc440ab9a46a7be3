// What the reader thread spends on one 3,200-byte chunk: the level, the copy handed
// to the session's queue and the recorder's push with its file write. A chunk
// stands for 100 ms of audio, which puts the figures in proportion. The whole
// chunk also builds the level event's JSON payload.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cmath>

#include "audio/audio.h"
#include "audio/chunk_queue.h"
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

void BM_QueueCopy(benchmark::State& state) {
  auto chunk = tone_chunk();
  auto [tx, rx] = audio::make_chunk_queue(100);
  for (auto _ : state) {
    tx.try_push(audio::Chunk(chunk.begin(), chunk.end()));
    benchmark::DoNotOptimize(rx.try_pop());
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
  auto [tx, rx] = audio::make_chunk_queue(100);
  audio::SharedRecorder recorder(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  bool mic = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(audio::to_json(audio::measure_level(chunk)));
    tx.try_push(audio::Chunk(chunk.begin(), chunk.end()));
    audio::record_chunk(recorder, mic ? audio::Side::microphone : audio::Side::system_audio, chunk);
    mic = !mic;
    benchmark::DoNotOptimize(rx.try_pop());
  }
}

}  // namespace

BENCHMARK(BM_Level);
BENCHMARK(BM_QueueCopy);
BENCHMARK(BM_RecorderPush);
BENCHMARK(BM_WholeChunk);
BENCHMARK_MAIN();
