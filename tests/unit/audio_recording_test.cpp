/*
 * Checks the level meter, the WAV header writer and the recorder by feeding them short hand-made
 * sample lists and comparing the outcome with exact numbers or bytes. The recorder tests share a
 * fixture that points TMPDIR at a directory of their own, and mostly follow one order: prepare a
 * recording, push chunks for each side, reset the recorder, finish the file by its path, then read
 * it back. Samples are read from byte 44, right after the header, and alternate between microphone
 * and system audio. Further tests look at where the file is created, with which permissions, and
 * what happens when its usual place is taken.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "audio/audio.h"
#include "audio/recorder.h"
#include "support/process.h"

namespace audio = parlowick::audio;
namespace fs = std::filesystem;
using audio::Side;

namespace {

// Writes each sample low byte first, by shifting, so the host's byte order plays no part: -7 is
// 0xfff9 and becomes f9 ff.
std::vector<std::uint8_t> pcm(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> out;
  for (auto s : samples) {
    out.push_back(static_cast<std::uint8_t>(s & 0xff));
    out.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(s) >> 8) & 0xff));
  }
  return out;
}

// A file that cannot be opened gives an empty vector, not an error. The empty braces are the
// end-of-stream iterator.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The inverse of pcm() from a byte offset on. A lone last byte is left out, and an offset at or
// past the end gives an empty list.
std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& bytes, std::size_t from) {
  std::vector<std::int16_t> out;
  for (std::size_t i = from; i + 1 < bytes.size(); i += 2) out.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return out;
}

// The top byte is widened to unsigned before its shift, because 0x80 or more shifted by 24 does
// not fit a signed int. The caller must make sure that four bytes exist at the offset.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// TMPDIR pointed at a private directory for the recording's location.
class RecordingDir : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so the old value is kept for TearDown. The new
  // one has to be in place before a test calls prepare_recording, which chooses its directory
  // under it.
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    old_ = old ? old : "";
    ::setenv("TMPDIR", tmp_.path.c_str(), 1);
  }
  void TearDown() override {
    if (old_.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", old_.c_str(), 1);
  }
  // Makes a whole recording with at most one chunk per side. An empty list sends no chunk at all,
  // so that side looks as if it never delivered.
  fs::path record(const std::vector<std::int16_t>& mic, const std::vector<std::int16_t>& sys) {
    auto rec = audio::prepare_recording();
    if (!mic.empty()) audio::record_chunk(*rec.recorder, Side::microphone, pcm(mic));
    if (!sys.empty()) audio::record_chunk(*rec.recorder, Side::system_audio, pcm(sys));
    // The recorder is let go before the file is finished; the path is a separate member and stays
    // usable.
    rec.recorder.reset();
    audio::finish_recording(rec.path);
    return rec.path;
  }

  parlowick::test::TempDir tmp_;
  std::string old_;
};

}  // namespace

TEST(Level, SilenceSquareWaveAndSine) {
  std::vector<std::int16_t> silence(1600, 0), square, sine;
  for (int i = 0; i < 1600; ++i) {
    // Against a full scale of 32768 the negative half is exactly 1, so the peak can be compared
    // exactly. The positive half is 32767/32768, which puts the RMS a little under 1 and calls for
    // a tolerance.
    square.push_back(i % 2 ? 32767 : -32768);
    // 400 Hz at 16000 samples a second is 40 samples per period, so 1600 samples hold 40 whole
    // periods. No partial period disturbs the RMS of amplitude / sqrt(2), and sample 10 falls
    // right on the crest.
    sine.push_back(static_cast<std::int16_t>(std::lround(0.5 * 32767 * std::sin(2 * M_PI * 400 * i / 16000.0))));
  }
  auto quiet = audio::measure_level(pcm(silence));
  EXPECT_EQ(quiet.rms, 0.0f);
  EXPECT_EQ(quiet.peak, 0.0f);

  auto full = audio::measure_level(pcm(square));
  EXPECT_EQ(full.peak, 1.0f);
  EXPECT_NEAR(full.rms, 1.0, 1e-4);

  auto tone = audio::measure_level(pcm(sine));
  EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 1e-4);
  EXPECT_NEAR(tone.peak, 0.5, 1e-4);
}

TEST(Level, JsonKeepsKeyOrderAndFloatDigits) {
  // Sorted keys would put peak before rms. A float widened to double before printing would show
  // extra digits, 0.1f as 0.10000000149011612.
  EXPECT_EQ(audio::to_json(audio::AudioLevel{0.35355338f, 0.5f}).dump(), R"({"rms":0.35355338,"peak":0.5})");
  EXPECT_EQ(audio::to_json(audio::ScanRoundResult{{{"a", 0.1f}, {"", 0}}}).dump(),
            R"({"devices":[{"name":"a","rms":0.1},{"name":"","rms":0.0}]})");
}

TEST(WavHeader, BytesForZeroAndOneSecond) {
  parlowick::test::TempDir dir;
  const fs::path file = dir.path / "h.wav";
  for (std::uint32_t data_size : {0u, 64000u}) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "xxxx", 4), 4);  // the header goes to the start whatever the position
    ASSERT_EQ(audio::write_wav_header(fd, data_size), 0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 44);
    ::close(fd);
    // The RIFF size counts what follows its own first 8 bytes: 44 - 8 = 36 header bytes plus the
    // data, so 64036 for one second.
    const std::uint32_t riff = data_size + 36;
    std::vector<std::uint8_t> expected = {'R', 'I', 'F', 'F',
                                          std::uint8_t(riff), std::uint8_t(riff >> 8), std::uint8_t(riff >> 16), 0,
                                          'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0,
                                          0x80, 0x3e, 0, 0, 0x00, 0xfa, 0, 0, 4, 0, 16, 0, 'd', 'a', 't', 'a',
                                          std::uint8_t(data_size), std::uint8_t(data_size >> 8), std::uint8_t(data_size >> 16), 0};
    EXPECT_EQ(read_bytes(file), expected) << data_size;
  }
}

TEST_F(RecordingDir, PairsSidesBySampleCount) {
  // Chunks of different sizes and moments still pair sample k with sample k.
  auto rec = audio::prepare_recording();
  // The first system chunk completes 1 with 10 while 2 waits. The next one pairs 20 with 2 and
  // leaves 30 waiting for the 3 in the last chunk.
  audio::record_chunk(*rec.recorder, Side::microphone, pcm({1, 2}));
  audio::record_chunk(*rec.recorder, Side::system_audio, pcm({10}));
  audio::record_chunk(*rec.recorder, Side::system_audio, pcm({20, 30}));
  audio::record_chunk(*rec.recorder, Side::microphone, pcm({3, 4}));
  rec.recorder.reset();
  audio::finish_recording(rec.path);
  auto bytes = read_bytes(rec.path);
  EXPECT_EQ(samples_of(bytes, 44), (std::vector<std::int16_t>{1, 10, 2, 20, 3, 30}));  // 4 waits, then is dropped
  // Three pairs of two 2-byte samples make 12 bytes of data, and 12 + 36 = 48 for the RIFF size.
  EXPECT_EQ(u32_at(bytes, 40), 12u);
  EXPECT_EQ(u32_at(bytes, 4), 48u);
}

// Only complete pairs reach the file. A side that is silent but not ended is still waited for, so
// 16000 microphone samples alone leave just the header, while 16000 pairs make 64000 bytes.
TEST_F(RecordingDir, SizesOfEmptyOneSidedAndOneSecondRecordings) {
  struct Case {
    const char* what;
    std::size_t mic, sys;
    std::uint32_t data;
  } cases[] = {
      {"stop right after start", 0, 0, 0},
      {"only the microphone delivered", 16000, 0, 0},
      {"one second of both", 16000, 16000, 64000},
  };
  for (const auto& c : cases) {
    auto path = record(std::vector<std::int16_t>(c.mic, 7), std::vector<std::int16_t>(c.sys, -7));
    auto bytes = read_bytes(path);
    EXPECT_EQ(bytes.size(), 44 + c.data) << c.what;
    EXPECT_EQ(u32_at(bytes, 40), c.data) << c.what;
    EXPECT_EQ(u32_at(bytes, 4), c.data + 36) << c.what;
  }
}

TEST_F(RecordingDir, AnEndedSideBecomesSilenceInsteadOfStallingTheOther) {
  auto rec = audio::prepare_recording();
  audio::record_chunk(*rec.recorder, Side::microphone, pcm({1, 2, 3}));
  audio::record_chunk(*rec.recorder, Side::system_audio, pcm({10}));
  // 2 and 3 are waiting for partners at this point. They get zeros, and so does the 4 that arrives
  // later.
  audio::end_recorded_side(*rec.recorder, Side::system_audio);  // its parec exited
  audio::record_chunk(*rec.recorder, Side::microphone, pcm({4}));
  rec.recorder.reset();
  audio::finish_recording(rec.path);
  EXPECT_EQ(samples_of(read_bytes(rec.path), 44), (std::vector<std::int16_t>{1, 10, 2, 0, 3, 0, 4, 0}));

  // The side that had run ahead still pairs its real samples first.
  auto ahead = audio::prepare_recording();
  // 10 and 20 are queued when their side ends, so they go to 1 and 2, and only 3 is paired with
  // silence.
  audio::record_chunk(*ahead.recorder, Side::system_audio, pcm({10, 20}));
  audio::end_recorded_side(*ahead.recorder, Side::system_audio);
  audio::record_chunk(*ahead.recorder, Side::microphone, pcm({1, 2, 3}));
  ahead.recorder.reset();
  audio::finish_recording(ahead.path);
  EXPECT_EQ(samples_of(read_bytes(ahead.path), 44), (std::vector<std::int16_t>{1, 10, 2, 20, 3, 0}));
}

TEST_F(RecordingDir, PrivateDirectoryAndExclusiveFiles) {
  // An older, looser directory of ours is tightened.
  fs::create_directory(tmp_.path / "parlowick");
  ::chmod((tmp_.path / "parlowick").c_str(), 0755);

  // Links planted at the next names must not be followed.
  const fs::path victim = tmp_.path / "victim.txt";
  std::ofstream(victim) << "precious";
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // File names carry the time in seconds. Links at three successive seconds still cover the name
  // if the clock ticks over before the recordings are prepared.
  for (int s = 0; s < 3; ++s) {
    fs::create_symlink(victim, tmp_.path / "parlowick" / ("session-" + std::to_string(now + s) + ".wav"));
  }

  // Two recordings prepared within the same second must still get different files.
  auto first = audio::prepare_recording();
  auto second = audio::prepare_recording();
  EXPECT_NE(first.path, second.path);
  EXPECT_EQ(first.path.parent_path(), tmp_.path / "parlowick");
  EXPECT_TRUE(first.path.filename().string().starts_with("session-")) << first.path;
  EXPECT_FALSE(fs::is_symlink(first.path));
  EXPECT_FALSE(fs::is_symlink(second.path));

  struct stat st;
  ASSERT_EQ(::stat((tmp_.path / "parlowick").c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits too, so a stray one would also fail the
  // comparison.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(first.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::ifstream in(victim);
  std::string text;
  in >> text;
  // Writing through a link would have changed this text, and truncating through it would have left
  // it empty.
  EXPECT_EQ(text, "precious");
}

TEST_F(RecordingDir, SharedNameTakenBySomethingElseFallsBackToAPerUserDirectory) {
  const fs::path shared = tmp_.path / "parlowick";
  const fs::path elsewhere = tmp_.path / "elsewhere";
  struct Case {
    const char* what;
    std::function<bool()> plant;  // false: cannot be set up by this user
  } cases[] = {
      {"a link to another directory", [&] { fs::create_directory_symlink(elsewhere, shared); return true; }},
      {"a plain file", [&] { return static_cast<bool>(std::ofstream(shared) << "x"); }},
      {"another user's directory",
       [&] {
         fs::create_directory(shared);
         // Without the right to give files away chown fails, and the loop skips this case.
         return ::chown(shared.c_str(), ::geteuid() + 1, ::getegid()) == 0;  // root only
       }},
  };
  for (const auto& c : cases) {
    // On a link this removes the link itself, not the directory it points to. The fallback
    // directory goes as well, so each case has to create it afresh.
    fs::remove_all(shared);
    fs::remove_all(tmp_.path / ("parlowick-" + std::to_string(::geteuid())));
    fs::create_directory(elsewhere);
    if (!c.plant()) continue;
    auto rec = audio::prepare_recording();
    EXPECT_EQ(rec.path.parent_path(), tmp_.path / ("parlowick-" + std::to_string(::geteuid()))) << c.what;
    // Nothing may have been created through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.what;
  }
}

TEST_F(RecordingDir, FinishingAMissingFileFails) {
  // Finishing needs the file to exist already; a missing one is reported by an exception.
  EXPECT_THROW(audio::finish_recording(tmp_.path / "gone.wav"), std::runtime_error);
}
