// Records the test pattern through the live recorder until it is killed: one thread
// per side as the capture's readers, 100 ms chunks at twenty times real time, at
// most 100 s of audio. The recording goes where TMPDIR says.

#include <chrono>
#include <cstdio>
#include <thread>

#include "audio/recorder.h"
#include "audio/recording_files.h"

namespace audio = parlowick::audio;

int main() {
  auto rec = audio::prepare_recording();
  auto feed = [&rec](audio::Side side) {
    for (std::uint64_t k = 0; k < 1000; ++k) {
      audio::record_chunk(*rec.recorder, side, parlowick::test::pattern_chunk(k, side == audio::Side::system_audio));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  std::thread mic(feed, audio::Side::microphone);
  std::thread system(feed, audio::Side::system_audio);
  mic.join();
  system.join();
  rec.recorder.reset();
  audio::finish_recording(rec.path);
  return 0;
}
