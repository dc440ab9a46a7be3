#include "audio/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "shell/os_error.h"

namespace parlowick::audio {
namespace fs = std::filesystem;

namespace {

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void fail(int err) { throw std::runtime_error(os_error_text(err)); }

// Opens `dir` as a directory that is ours alone; -1 with errno set otherwise.
int open_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  // A directory left by an older version may be readable by others: tighten it.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

int write_wav_header(int fd, std::uint32_t data_size) {
  std::uint8_t h[WAV_HEADER_BYTES];
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, data_size + 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);       // PCM
  put_u16(h + 22, 2);       // channels
  put_u32(h + 24, 16000);   // sample rate
  put_u32(h + 28, 64000);   // byte rate
  put_u16(h + 32, 4);       // block align
  put_u16(h + 34, 16);      // bits per sample
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data_size);
  if (::lseek(fd, 0, SEEK_SET) < 0) return errno;
  errno = EIO;
  if (!write_all(fd, h, sizeof h)) return errno;
  return 0;
}

StereoRecorder::StereoRecorder(int fd) : fd_(fd) {}

StereoRecorder::~StereoRecorder() {
  if (fd_ >= 0) ::close(fd_);
}

void StereoRecorder::push(Side side, std::span<const std::uint8_t> chunk) {
  auto& samples = pending_[static_cast<int>(side)];
  for (std::size_t i = 0; i + 1 < chunk.size(); i += 2) {
    samples.push_back(static_cast<std::int16_t>(chunk[i] | (chunk[i + 1] << 8)));
  }
  write_ready_frames();
}

void StereoRecorder::end_side(Side side) {
  ended_[static_cast<int>(side)] = true;
  write_ready_frames();
}

void StereoRecorder::write_ready_frames() {
  auto& mic = pending_[0];
  auto& sys = pending_[1];
  std::size_t n = std::min(mic.size(), sys.size());
  // An ended side no longer holds the other one back; its channel gets silence.
  if (ended_[0]) n = std::max(n, sys.size());
  if (ended_[1]) n = std::max(n, mic.size());
  if (n == 0) return;
  frames_.resize(4 * n);
  for (std::size_t i = 0; i < n; ++i) {
    auto l = static_cast<std::uint16_t>(i < mic.size() ? mic[i] : 0);
    auto r = static_cast<std::uint16_t>(i < sys.size() ? sys[i] : 0);
    put_u16(&frames_[4 * i], l);
    put_u16(&frames_[4 * i + 2], r);
  }
  // A failed write loses these frames only; the recording goes on.
  write_all(fd_, frames_.data(), frames_.size());
  mic.erase(mic.begin(), mic.begin() + static_cast<std::ptrdiff_t>(std::min(n, mic.size())));
  sys.erase(sys.begin(), sys.begin() + static_cast<std::ptrdiff_t>(std::min(n, sys.size())));
}

void record_chunk(SharedRecorder& shared, Side side, std::span<const std::uint8_t> chunk) {
  std::lock_guard lock(shared.mutex);
  if (shared.abandoned) return;
  try {
    shared.recorder.push(side, chunk);
  } catch (...) {
    shared.abandoned = true;
  }
}

void end_recorded_side(SharedRecorder& shared, Side side) {
  std::lock_guard lock(shared.mutex);
  if (shared.abandoned) return;
  try {
    shared.recorder.end_side(side);
  } catch (...) {
    shared.abandoned = true;
  }
}

fs::path recording_dir() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) throw std::runtime_error(os_error_text(ec.value()));

  fs::path dir = base / "parlowick";
  int fd = open_private_dir(dir);
  if (fd < 0) {
    // Someone else holds the shared name (another user, a link, a file).
    dir = base / ("parlowick-" + std::to_string(::geteuid()));
    fd = open_private_dir(dir);
    if (fd < 0) fail(errno);
  }
  ::close(fd);
  return dir;
}

PreparedRecording prepare_recording() {
  const fs::path dir = recording_dir();
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) throw std::runtime_error("system clock is before the Unix epoch");
  const std::string stamp = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  // Created exclusively and never through a link; a name already taken (two
  // recordings within one second) gets a suffix.
  fs::path path;
  int fd = -1;
  for (int n = 0; fd < 0; ++n) {
    path = dir / ("session-" + stamp + (n == 0 ? "" : "-" + std::to_string(n)) + ".wav");
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || n == 999)) fail(errno);
  }
  if (int err = write_wav_header(fd, 0)) {
    ::close(fd);
    fail(err);
  }
  std::fprintf(stderr, "[audio] recording stereo to %s\n", path.c_str());
  return {path, std::make_shared<SharedRecorder>(fd)};
}

void finish_recording(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) fail(errno);
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail(errno);
  auto size32 = static_cast<std::uint32_t>(st.st_size);
  std::uint32_t data_size = size32 < WAV_HEADER_BYTES ? 0 : size32 - WAV_HEADER_BYTES;
  if (int err = write_wav_header(fd, data_size)) {
    ::close(fd);
    fail(err);
  }
  std::fprintf(stderr, "[audio] stereo recording saved: %s (%lld bytes)\n", path.c_str(),
               static_cast<long long>(st.st_size));
  ::close(fd);
}

}  // namespace parlowick::audio
