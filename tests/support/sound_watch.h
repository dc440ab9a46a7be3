// When sound comes out of a sink: its monitor read as the sound server plays it, each 10 ms
// block stamped with the wall clock, which the page's Date.now() shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/pulse.h"

namespace parlowick::test {

class SoundWatch {
 public:
  // Listens to `monitor` (a source such as PulseServer::SPEAKER_MONITOR) from now on.
  SoundWatch(const PulseServer& pulse, const std::string& monitor);
  ~SoundWatch();
  SoundWatch(const SoundWatch&) = delete;
  SoundWatch& operator=(const SoundWatch&) = delete;

  // A stretch of sound, in wall-clock milliseconds since the epoch: from its first loud block
  // to the end of its last, with no quiet gap longer than `gap` inside.
  struct Span {
    std::int64_t from_ms, to_ms;
  };
  std::vector<Span> sounds(std::chrono::milliseconds gap = std::chrono::milliseconds(700)) const;
  // Blocks heard so far.
  std::size_t blocks() const;

 private:
  void read_loop(int fd);

  TempDir dir_{"parlowick-sound-watch"};
  std::filesystem::path fifo_;
  std::thread reader_;
  std::optional<Child> parec_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::int64_t, bool>> blocks_;  // when each block arrived, whether it was loud
};

}  // namespace parlowick::test
