// A sink's monitor read block by block as it plays, each block stamped with the wall clock.
#include "support/sound_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <stdexcept>

namespace parlowick::test {
namespace {

constexpr int RATE = 16000;
constexpr std::size_t BLOCK_BYTES = RATE / 100 * 2;  // 10 ms of 16-bit mono
// About -40 dBFS: espeak-ng's voice is far above it, a null sink's silence is zero.
constexpr double LOUD_RMS = 0.01;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SoundWatch::SoundWatch(const PulseServer& pulse, const std::string& monitor) : fifo_(dir_.path / "monitor.fifo") {
  if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  // Opening a FIFO waits for its other end: the reader opens it while parec's side is opened.
  reader_ = std::thread([this] {
    const int fd = ::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      read_loop(fd);
      ::close(fd);
    }
  });
  try {
    // A small latency, so that a block arrives about when the server plays it.
    parec_.emplace(std::vector<std::string>{"parec", "-d", monitor, "--format=s16le", "--rate=16000", "--channels=1",
                                            "--latency-msec=10", "--process-time-msec=10"},
                   pulse.env(), fifo_);
  } catch (...) {
    // Unblocks a reader still waiting in its open; one that has ended needs nothing.
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    reader_.join();
    throw;
  }
}

SoundWatch::~SoundWatch() {
  parec_->stop();  // the end of the stream ends the reader
  reader_.join();
}

void SoundWatch::read_loop(int fd) {
  std::vector<unsigned char> block(BLOCK_BYTES);
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = ::read(fd, block.data() + filled, block.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    filled += static_cast<std::size_t>(n);
    if (filled < block.size()) continue;
    filled = 0;
    double sum = 0;
    for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
      const double x = static_cast<std::int16_t>(block[i] | (block[i + 1] << 8)) / 32768.0;
      sum += x * x;
    }
    const bool loud = std::sqrt(sum / static_cast<double>(block.size() / 2)) >= LOUD_RMS;
    std::lock_guard lock(mutex_);
    blocks_.emplace_back(wall_ms(), loud);
  }
}

std::vector<SoundWatch::Span> SoundWatch::sounds(std::chrono::milliseconds gap) const {
  std::lock_guard lock(mutex_);
  std::vector<Span> out;
  for (const auto& [at, loud] : blocks_) {
    if (!loud) continue;
    // A block arrives once its 10 ms have played.
    const std::int64_t from = at - 10;
    if (!out.empty() && from - out.back().to_ms <= gap.count()) out.back().to_ms = at;
    else out.push_back({from, at});
  }
  return out;
}

std::size_t SoundWatch::blocks() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

}  // namespace parlowick::test
