// The session recording under stress: its header while it is written, a disk that
// fills up, and a recorder killed at random moments.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>

#include "audio/recorder.h"
#include "audio/recording_files.h"
#include "audio/unsent.h"
#include "support/process.h"

namespace audio = parlowick::audio;
namespace fs = std::filesystem;
using namespace parlowick::test;
using namespace std::chrono_literals;
using audio::Side;

namespace {

// Feeds a known stereo pattern through the recorder and checks the WAV file on disk from outside,
// by reading it and through ffprobe. Sizes rest on 16 kHz, 16-bit stereo: 4 bytes a frame, 64000 a
// second, so a pair of chunks is 1600 * 4 = 6400 bytes, after a 44-byte header. Two tests push
// chunks in this process; the third kills a helper process and lets the listing repair what is
// left. TMPDIR is switched before a recorder is prepared or the listing runs, as it decides where
// recordings lie.
constexpr std::size_t PAIR_BYTES = 6400;  // one 100 ms chunk of each side, as frames

// Gives 0 when stat fails. The result is unsigned, so a caller that takes off the 44 header bytes
// needs a file that exists.
std::uint64_t length_of(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void push_pair(audio::SharedRecorder& recorder, std::uint64_t k) {
  audio::record_chunk(recorder, Side::microphone, pattern_chunk(k, false));
  audio::record_chunk(recorder, Side::system_audio, pattern_chunk(k, true));
}

// Standard error sent to a file for the life of the value.
class CapturedStderr {
 public:
  explicit CapturedStderr(fs::path file) : file_(std::move(file)) {
    // Text still buffered belongs to the old destination and has to leave before the descriptor is
    // swapped.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::string text() {
    std::fflush(stderr);
    return read_file(file_);
  }

 private:
  fs::path file_;
  int saved_;
};

// A small tmpfs at `at`, mounted in a mount namespace of this process's own: nothing
// outside sees it, and it goes at the latest with the process.
class SmallTmpfs {
 public:
  SmallTmpfs(const fs::path& at, const std::string& size) : at_(at) {
    // The order matters: leave the shared mount namespace, make the whole tree private so that
    // mounts don't propagate back, then mount. A failing step skips the rest, and errno still
    // holds its cause.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

// Searches on from one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(Recording, HeaderKeepsUpWhileRecording) {
  TempDir tmp;
  TmpdirOverride tmpdir(tmp.path);
  auto rec = audio::prepare_recording();
  const int reader = ::open(rec.path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::uint32_t declared = 0;
  for (std::uint64_t k = 0; k < 25; ++k) {  // 2.5 s
    push_pair(*rec.recorder, k);
    std::string header(44, '\0');
    ASSERT_EQ(::pread(reader, header.data(), 44, 0), 44);
    const std::uint64_t data = length_of(rec.path) - 44;
    declared = u32_at(header, 40);
    // The size at byte 4 leaves out the first 8 bytes of the file, hence 44 - 8 = 36 more than the
    // data.
    EXPECT_EQ(u32_at(header, 4), declared + 36) << k;
    EXPECT_EQ(declared % 4, 0u) << k;
    EXPECT_LE(declared, data) << k;
    EXPECT_LE(data - declared, 64000u) << "chunk " << k << ": the header lags more than a second";
  }
  // After 25 pairs the file holds 160000 data bytes, but the header still declares 128000, the
  // last full second.
  EXPECT_EQ(declared, 2 * 64000u) << "the header is rewritten about every second";
  ::close(reader);

  // Dropping the recorder brings the header to the end, before any stop completes it.
  rec.recorder.reset();
  const std::string bytes = read_file(rec.path);
  EXPECT_EQ(u32_at(bytes, 40), 25 * PAIR_BYTES);
  EXPECT_EQ(pattern_break(bytes.substr(44), true), std::nullopt);
}

TEST(Recording, AFullDiskDropsWholeFramesAndTheRecordingGoesOn) {
  // The captured log lives in a second directory, so it takes no room on the small disk. The tmpfs
  // is declared after `disk` and is thus unmounted before that directory is removed.
  TempDir disk, logs;
  SmallTmpfs tmpfs(disk.path, "160k");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << tmpfs.error();

  rlimit unlimited{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  const fs::path filler = disk.path / "filler";
  struct Fault {
    const char* what;
    const char* error_text;
    std::function<void()> fill, free;
    std::int64_t data_when_full;  // -1: wherever the disk ran out
  } faults[] = {
      {"a full tmpfs", "No space left on device",
       [&] { std::ofstream(filler, std::ios::binary) << std::string(32 * 1024, 'x'); },
       [&] { fs::remove(filler); }, -1},
      // The limit ends in the middle of a frame: the short write is cut back to whole frames.
      {"a file size limit", "File too large",
       [&] {
         rlimit limit = unlimited;
         // Room for 100002 data bytes: 15 pairs take 96000 and leave 4002 for the 16th, of which
         // 4000 make whole frames.
         limit.rlim_cur = 44 + 100000 + 2;
         ::setrlimit(RLIMIT_FSIZE, &limit);
       },
       [&] { ::setrlimit(RLIMIT_FSIZE, &unlimited); }, 100000},
  };
  // Writing past the limit raises SIGXFSZ, which by default ends the process. Once it is ignored,
  // the write fails with an error instead.
  auto old_sigxfsz = ::signal(SIGXFSZ, SIG_IGN);
  for (const auto& fault : faults) {
    TmpdirOverride tmpdir(disk.path);
    CapturedStderr err(logs.path / "stderr.txt");
    auto rec = audio::prepare_recording();
    // Comes after the recording is prepared, so that the file and its header exist before the
    // space runs out.
    fault.fill();
    std::uint64_t k = 0;
    // The tmpfs has at most 160 - 32 = 128 KiB (131072 bytes) left beside the filler, and 30 pairs
    // need 192000.
    for (; k < 30; ++k) {  // 3 s: more than there is room for
      push_pair(*rec.recorder, k);
      EXPECT_EQ((length_of(rec.path) - 44) % 4, 0u) << fault.what << ", chunk " << k;
    }
    const std::uint64_t data_when_full = length_of(rec.path) - 44;
    EXPECT_LT(data_when_full, 30 * PAIR_BYTES) << fault.what;
    if (fault.data_when_full >= 0) {
      EXPECT_EQ(data_when_full, static_cast<std::uint64_t>(fault.data_when_full)) << "cut back to whole frames";
    }
    fault.free();
    // Five pairs are 32000 bytes, which fit in the 32768 that removing the filler gives back.
    for (; k < 35; ++k) push_pair(*rec.recorder, k);
    rec.recorder.reset();
    audio::finish_recording(rec.path);

    const std::string bytes = read_file(rec.path);
    const std::string data = bytes.substr(44);
    EXPECT_EQ(data.size() % 4, 0u) << fault.what;
    EXPECT_EQ(u32_at(bytes, 40), data.size()) << fault.what;
    EXPECT_EQ(data.size(), data_when_full + 5 * PAIR_BYTES) << fault.what << ": the frames after the space came back";
    // The dropped frames leave a jump in the pattern, so only the match between left and right is
    // asked for, not continuity.
    EXPECT_EQ(pattern_break(data, false), std::nullopt) << fault.what << ": channels swapped or shifted";
    // The last frame comes from k = 34: sample 55999 has the value 55999 % 30000 + 1 = 26000.
    EXPECT_EQ(s16_at(data, data.size() - 4), pattern_sample(35 * 1600 - 1)) << fault.what;

    const std::string log = err.text();
    EXPECT_EQ(count(log, "could not write"), 1) << fault.what << ":\n" << log;
    EXPECT_EQ(count(log, "[audio] recording: could not write to " + rec.path.string() + ": " + fault.error_text), 1)
        << log;
    EXPECT_NE(log.find("frames are being dropped"), std::string::npos) << log;
    // The next fault needs this room on the same small disk.
    fs::remove(rec.path);
  }
  ::signal(SIGXFSZ, old_sigxfsz);
}

TEST(Recording, AKilledRecorderLeavesAFileTheListingRepairs) {
  TempDir tmp;
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::uint64_t> kill_past(PAIR_BYTES, 3 * 64000);
  std::cout << "seed " << seed << "\n";
  constexpr int TRIALS = 20;
  for (int t = 0; t < TRIALS; ++t) {
    const fs::path trial = tmp.path / ("trial-" + std::to_string(t));
    fs::create_directory(trial);
    const std::uint64_t target = kill_past(rng);
    fs::path file;
    Child child({RECORD_PATTERN_BINARY}, {{"TMPDIR", trial.string()}}, trial / "helper.log");
    const bool grown = wait_until(
        [&] {
          std::error_code ec;
          // The directory may not exist yet. With the error code the loop then runs zero times,
          // and the next poll tries again.
          for (const auto& e : fs::directory_iterator(trial / "parlowick", ec)) {
            if (e.path().extension() == ".wav") file = e.path();
          }
          return !file.empty() && length_of(file) >= 44 + target;
        },
        30s);
    ::kill(child.pid(), SIGKILL);
    // The helper is killed and reaped before the first assertion, so a failed trial leaves no
    // process behind and no lock is held on the file when the listing runs.
    const int status = child.wait(10s);
    ASSERT_TRUE(grown) << "trial " << t << ": " << read_file(trial / "helper.log");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "trial " << t << " ended on its own";

    const std::string left = read_file(file);
    ASSERT_GE(left.size(), 44u);
    // With 100003 data bytes left, `whole` is 100000: the listing has to cut the 3 bytes of the
    // torn frame.
    const std::uint64_t length = left.size() - 44, whole = length - length % 4;
    // Signed, so that a header declaring more than the file holds shows up as a negative lag.
    const std::int64_t lag = static_cast<std::int64_t>(length) - u32_at(left, 40);
    EXPECT_GE(lag, 0) << "trial " << t;
    EXPECT_LE(lag, 64000) << "trial " << t;

    TmpdirOverride tmpdir(trial);
    const auto listed = audio::list_unsent_recordings();
    ASSERT_EQ(listed.size(), 1u) << "trial " << t;
    EXPECT_EQ(listed[0].path, file);
    // Whole seconds, rounded down: 100000 bytes give 1 here, while ffprobe's duration below is
    // 1.5625.
    EXPECT_EQ(listed[0].duration_secs, whole / 64000);
    const std::string repaired = read_file(file);
    EXPECT_EQ(repaired.size(), 44 + whole) << "trial " << t;
    EXPECT_EQ(u32_at(repaired, 40), whole) << "trial " << t;

    const Probe p = probe(file);
    EXPECT_EQ(p.codec, "pcm_s16le");
    EXPECT_EQ(p.sample_rate, 16000);
    EXPECT_EQ(p.channels, 2);
    EXPECT_NEAR(p.duration, whole / 64000.0, 1e-3) << "trial " << t;
    EXPECT_EQ(pattern_break(repaired.substr(44), true), std::nullopt) << "trial " << t;
    std::cout << "trial " << t << ": killed past " << target << " bytes with " << length << " data bytes ("
              << length / 64000.0 << " s), header " << lag << " bytes behind, " << length % 4
              << " bytes of a partial frame\n";
  }
}
