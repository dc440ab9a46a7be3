// The recording's WAV header, paired stereo writes and the private recording directory.

#include "audio/recorder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/os_error.h"
#include "log.h"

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

// The data size a header can declare: whole frames, at most what 32 bits hold.
std::uint32_t declared_size(std::uint64_t data_bytes) {
  constexpr std::uint64_t most = (0xffffffffull - 36) / FRAME_BYTES * FRAME_BYTES;
  return static_cast<std::uint32_t>(std::min(data_bytes - data_bytes % FRAME_BYTES, most));
}

std::array<std::uint8_t, WAV_HEADER_BYTES> header_for(std::uint32_t data_size) {
  std::array<std::uint8_t, WAV_HEADER_BYTES> h;
  std::memcpy(&h[0], "RIFF", 4);
  put_u32(&h[4], data_size + 36);
  std::memcpy(&h[8], "WAVEfmt ", 8);
  put_u32(&h[16], 16);
  put_u16(&h[20], 1);       // PCM
  put_u16(&h[22], 2);       // channels
  put_u32(&h[24], 16000);   // sample rate
  put_u32(&h[28], BYTES_PER_SECOND);
  put_u16(&h[32], static_cast<std::uint16_t>(FRAME_BYTES));  // block align
  put_u16(&h[34], 16);      // bits per sample
  std::memcpy(&h[36], "data", 4);
  put_u32(&h[40], data_size);
  return h;
}

// Rewrites the header in place, leaving the file position where it is. One 44-byte
// write: a process killed around it leaves either the old header or the new one.
int put_header(int fd, std::uint32_t data_size) {
  const auto h = header_for(data_size);
  for (;;) {
    ssize_t n = ::pwrite(fd, h.data(), h.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    return n == static_cast<ssize_t>(h.size()) ? 0 : EIO;
  }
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
  const auto h = header_for(data_size);
  if (::lseek(fd, 0, SEEK_SET) < 0) return errno;
  errno = EIO;
  if (!write_all(fd, h.data(), h.size())) return errno;
  return 0;
}

bool is_recording_header(std::span<const std::uint8_t> header) {
  if (header.size() < WAV_HEADER_BYTES) return false;
  const auto ours = header_for(0);
  // Everything but the two sizes (bytes 4..7 and 40..43).
  return std::equal(ours.begin(), ours.begin() + 4, header.begin()) &&
         std::equal(ours.begin() + 8, ours.begin() + 40, header.begin() + 8);
}

int settle_wav_sizes(int fd, std::uint32_t& data_size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  const auto length = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t body = length < WAV_HEADER_BYTES ? 0 : length - WAV_HEADER_BYTES;
  const std::uint64_t whole = body - body % FRAME_BYTES;
  if (whole != body && ::ftruncate(fd, static_cast<off_t>(WAV_HEADER_BYTES + whole)) != 0) return errno;
  data_size = declared_size(whole);
  const auto wanted = header_for(data_size);
  std::uint8_t current[WAV_HEADER_BYTES];
  if (::pread(fd, current, sizeof current, 0) == static_cast<ssize_t>(sizeof current) &&
      std::equal(wanted.begin(), wanted.end(), current)) {
    return 0;
  }
  return put_header(fd, data_size);
}

StereoRecorder::StereoRecorder(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}

StereoRecorder::~StereoRecorder() {
  if (fd_ < 0) return;
  if (data_bytes_ != header_bytes_) update_header();
  ::close(fd_);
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
  frames_.resize(FRAME_BYTES * n);
  for (std::size_t i = 0; i < n; ++i) {
    auto l = static_cast<std::uint16_t>(i < mic.size() ? mic[i] : 0);
    auto r = static_cast<std::uint16_t>(i < sys.size() ? sys[i] : 0);
    put_u16(&frames_[FRAME_BYTES * i], l);
    put_u16(&frames_[FRAME_BYTES * i + 2], r);
  }
  write_frames(frames_);
  mic.erase(mic.begin(), mic.begin() + static_cast<std::ptrdiff_t>(std::min(n, mic.size())));
  sys.erase(sys.begin(), sys.begin() + static_cast<std::ptrdiff_t>(std::min(n, sys.size())));
}

// A failed write loses its frames only, whole: the file is cut back to the last
// whole frame so that later frames keep left and right in place, and the recording
// goes on when the disk has room again.
void StereoRecorder::write_frames(std::span<const std::uint8_t> frames) {
  // The header is brought up first when these frames would leave it more than a
  // second behind, so it never lags further even if the process dies mid-write.
  if (data_bytes_ - header_bytes_ + frames.size() > BYTES_PER_SECOND) update_header();
  std::size_t done = 0;
  int err = 0;
  while (done < frames.size()) {
    ssize_t n = ::write(fd_, frames.data() + done, frames.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  data_bytes_ += done - done % FRAME_BYTES;
  if (err != 0) {
    if (done % FRAME_BYTES != 0) {
      const auto end = static_cast<off_t>(WAV_HEADER_BYTES + data_bytes_);
      if (::ftruncate(fd_, end) != 0) {
        // The next write still starts at the frame boundary and covers the partial frame.
      }
      ::lseek(fd_, end, SEEK_SET);
    }
    if (!write_failed_) {
      write_failed_ = true;
      log_to_stderr("[audio] recording: could not write to " + path_.string() + ": " + os_error_text(err) +
                    "; frames are being dropped");
    }
  }
  if (data_bytes_ - header_bytes_ >= BYTES_PER_SECOND) update_header();
}

// No fsync: a killed process's writes survive in the page cache, and a listing of
// unsent recordings repairs what a power cut leaves behind.
void StereoRecorder::update_header() {
  put_header(fd_, declared_size(data_bytes_));
  header_bytes_ = data_bytes_;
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

PreparedRecording prepare_recording(const RecordingClaim& claim) {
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
  // Locked before it holds a header: a listing never takes it for an unsent recording.
  if (::flock(fd, LOCK_EX) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    fail(err);
  }
  if (int err = write_wav_header(fd, 0)) {
    ::close(fd);
    ::unlink(path.c_str());
    fail(err);
  }
  // Claimed before the first sample: whatever happens next, it stays its account's.
  try {
    write_claim(path, claim);
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  log_to_stderr("[audio] recording stereo to " + path.string());
  return {path, std::make_shared<SharedRecorder>(fd, path)};
}

void finish_recording(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail(errno);
  std::uint32_t data_size = 0;
  const int err = settle_wav_sizes(fd, data_size);
  ::close(fd);
  if (err) fail(err);
  log_to_stderr("[audio] stereo recording saved: " + path.string() + " (" +
                std::to_string(WAV_HEADER_BYTES + std::uint64_t{data_size}) + " bytes)");
}

}  // namespace parlowick::audio
