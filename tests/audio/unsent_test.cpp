// Recordings left behind: which the listing offers, how it repairs their headers
// (read back by the real ffprobe and ffmpeg), and what discarding may delete.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "audio/recorder.h"
#include "audio/state.h"
#include "audio/recording_files.h"
#include "support/call_command.h"
#include "support/process.h"

namespace audio = parlowick::audio;
namespace fs = std::filesystem;
using parlowick::Json;
using namespace parlowick::test;

namespace {

// Lays out recording directories file by file, runs the list and discard commands on them, and
// checks the replies and what is left on disk. The fixture points TMPDIR at a fresh directory, so
// that recording_dir() and the commands work there. The WAV bytes are built with a declared size
// set apart from the real data length, which gives the listing something to repair. A recording
// counts as in progress on either of two grounds, set up separately here: its path in the global
// RECORDING_PATH, or a lock on its file.
std::string header(std::uint32_t declared) {
  std::string h = "RIFF____WAVEfmt ";
  // The explicit length keeps the zero bytes; without it the string would end at the first of
  // them. The header comes to 16 + 20 + 8 = 44 bytes.
  h += std::string("\x10\0\0\0\x01\0\x02\0\x80\x3e\0\0\x00\xfa\0\0\x04\0\x10\0", 20);
  h += "data____";
  for (int i = 0; i < 4; ++i) {
    // Both sizes are written over the placeholders, lowest byte first: 96000 is 0x17700, so bytes
    // 40 to 43 become 00 77 01 00, and bytes 4 to 7 hold 96036.
    h[4 + i] = static_cast<char>((declared + 36) >> (8 * i));
    h[40 + i] = static_cast<char>(declared >> (8 * i));
  }
  return h;
}

// `bytes` of the pattern after a header declaring `declared`.
std::string recording(std::uint32_t declared, std::size_t bytes) {
  std::string data;
  for (std::uint64_t k = 0; data.size() < bytes; ++k) {
    auto l = pattern_chunk(k, false, 1), r = pattern_chunk(k, true, 1);
    data.append(l.begin(), l.end());
    data.append(r.begin(), r.end());
  }
  // Cuts into the last frame when `bytes` is no multiple of 4: for 192003 the loop stops at
  // 192004, and 3 bytes of a torn frame remain.
  data.resize(bytes);
  return header(declared) + data;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// command reads it.
void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class Unsent : public ::testing::Test {
 protected:
  // The path is global and outlives the fixture. Left set, it would still mark a running recording
  // in the next test.
  void TearDown() override { audio::RECORDING_PATH.take(); }

  TempDir tmp_;
  // Has to stand between its neighbours: it needs the directory of `tmp_`, and `dir_` is worked
  // out under the TMPDIR set here.
  TmpdirOverride tmpdir_{tmp_.path};
  const fs::path dir_ = audio::recording_dir();
};

}  // namespace

TEST_F(Unsent, ListsOurRecordingsOldestFirstAndRepairsTheirHeaders) {
  struct Case {
    const char* what;
    const char* name;
    std::string bytes;
    std::int64_t listed_data;  // -1: not listed, and left as it was
  } cases[] = {
      {"a whole recording", "session-100.wav", recording(96000, 96000), 96000},
      {"an older version's header, never completed", "session-1000.wav", recording(0, 130000), 130000},
      {"a partial last frame", "session-200-1.wav", recording(0, 3 * 64000 + 3), 3 * 64000},
      {"a header claiming more than the file holds", "session-200.wav", recording(500000, 64000), 64000},
      {"too short for a header", "session-300.wav", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), -1},
      {"not a WAV of ours", "session-400.wav", "RIFX" + recording(0, 64000).substr(4), -1},
      {"mono", "session-401.wav", recording(0, 64000).replace(22, 1, "\x01"), -1},
      {"the running recording", "session-500.wav", recording(0, 64000), -1},
      {"being written by a recorder", "session-600.wav", recording(0, 64000), -1},
      {"another name", "notes.wav", recording(0, 64000), -1},
      {"another name alike", "session-7x.wav", recording(0, 64000), -1},
  };
  for (const auto& c : cases) write(dir_ / c.name, c.bytes);
  // A link with a recording's name leads elsewhere: neither listed nor followed.
  const fs::path outside = tmp_.path / "outside.wav";
  // Declares 0 although 64000 bytes follow, so a listing that repaired through the link would show
  // as a change in this file.
  write(outside, recording(0, 64000));
  fs::create_symlink(outside, dir_ / "session-1.wav");
  audio::RECORDING_PATH.replace(dir_ / "session-500.wav");
  const int writer = ::open((dir_ / "session-600.wav").c_str(), O_WRONLY | O_CLOEXEC);
  // A flock belongs to the open file, not to the process, so it also conflicts with a second open
  // of session-600 made by the listing in this same process.
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);

  // Claims: a valid one, one that is not JSON, and a link to a claim elsewhere (never followed).
  write(dir_ / "session-100.json", R"({"account":"ana","trackingId":"trk-1","context":"Pricing"})");
  write(dir_ / "session-200.json", "{not json");
  // One nested 200,000 deep: read without building (or recursing into) the nesting.
  write(dir_ / "session-200-1.json", R"({"account":"eve","context":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}");
  write(tmp_.path / "elsewhere.json", R"({"account":"mallory"})");
  fs::create_symlink(tmp_.path / "elsewhere.json", dir_ / "session-1000.json");

  const auto reply = call_command("list_unsent_recordings");
  ::close(writer);
  ASSERT_TRUE(reply.ok) << reply.error;

  Json expected = Json::array();
  // Numeric order: sorted as text, session-1000 would come before session-200. For the same start
  // time, the name with a suffix follows the plain one.
  for (const char* name : {"session-100.wav", "session-200.wav", "session-200-1.wav", "session-1000.wav"}) {
    for (const auto& c : cases) {
      if (std::string(c.name) != name) continue;
      const std::string stem = fs::path(name).stem().string();
      const bool claimed = std::string(name) == "session-100.wav";
      // The account is still read although the context beside it is a huge nested array; that
      // context is reported as null.
      const bool nested = std::string(name) == "session-200-1.wav";
      // The start time runs from position 8 to the next dash: 200 in "session-200-1". Without a
      // dash the count is huge, and substr stops at the end of the name.
      expected.push_back({{"path", (dir_ / name).string()},
                          {"startedAt", std::stoll(stem.substr(8, stem.find('-', 8) - 8))},
                          {"durationSecs", c.listed_data / 64000},
                          {"account", claimed ? Json("ana") : nested ? Json("eve") : Json(nullptr)},
                          {"trackingId", claimed ? Json("trk-1") : Json(nullptr)},
                          {"context", claimed ? Json("Pricing") : Json(nullptr)}});
    }
  }
  EXPECT_EQ(reply.value, expected);

  for (const auto& c : cases) {
    const fs::path path = dir_ / c.name;
    const std::string bytes = read_file(path);
    // What is not listed must not be repaired either: a header that declared 0 still does.
    if (c.listed_data < 0) {
      EXPECT_EQ(bytes, c.bytes) << c.what;
      continue;
    }
    // The real data decides, not the declared size: 192003 bytes are cut to 192000, and a claim of
    // 500000 falls to the 64000 present.
    ASSERT_EQ(bytes.size(), 44 + static_cast<std::size_t>(c.listed_data)) << c.what;
    EXPECT_EQ(u32_at(bytes, 40), c.listed_data) << c.what;
    EXPECT_EQ(u32_at(bytes, 4), c.listed_data + 36) << c.what;
    const Probe p = probe(path);
    EXPECT_EQ(p.codec, "pcm_s16le") << c.what;
    EXPECT_EQ(p.sample_rate, 16000) << c.what;
    EXPECT_EQ(p.channels, 2) << c.what;
    // The fraction counts here: 130000 bytes are 2.03125 s, where the listing says 2.
    EXPECT_NEAR(p.duration, c.listed_data / 64000.0, 1e-3) << c.what;
    const std::string pcm = decoded_pcm(path);
    EXPECT_EQ(pcm, bytes.substr(44)) << c.what;
    EXPECT_EQ(pattern_break(pcm, true), std::nullopt) << c.what;
  }
  EXPECT_EQ(read_file(outside), recording(0, 64000));
  EXPECT_TRUE(fs::is_symlink(dir_ / "session-1.wav"));
}

TEST_F(Unsent, DiscardDeletesOnlyAnUnsentRecordingOfTheDirectory) {
  write(dir_ / "session-10.wav", recording(64000, 64000));
  write(dir_ / "session-10.ogg", "ogg");
  write(dir_ / "session-10.json", R"({"account":"ana"})");
  const fs::path victim = tmp_.path / "victim.wav";
  write(victim, recording(0, 64000));
  // A valid name in the parent directory, so the refusal has to come from the place.
  write(tmp_.path / "session-11.wav", recording(0, 64000));
  write(dir_ / "session-12.wav", recording(0, 64000));
  fs::create_symlink(victim, dir_ / "session-13.wav");
  write(dir_ / "notes.wav", recording(0, 64000));
  write(dir_ / "session-14.ogg", "ogg");
  fs::create_directory(dir_ / "session-15.wav");
  write(dir_ / "session-16.wav", recording(0, 64000));
  // Marked as running but not locked, while the file prepared next is locked but not marked here,
  // so each ground for refusal is tried by itself.
  audio::RECORDING_PATH.replace(dir_ / "session-16.wav");
  // A recorder that is writing holds its file locked from the start.
  auto writing = audio::prepare_recording();

  const std::string not_ours = "Not a session recording: ";
  // Three entries name session-12 through `..`, through `.` and by a relative path. Each is
  // refused, though the first two lead to a real recording in the directory: the path itself must
  // have the plain absolute form.
  struct Case {
    const char* what;
    std::string path;
    std::string error;
    fs::path kept;  // still there afterwards
  } refused[] = {
      {"outside the directory", (tmp_.path / "session-11.wav").string(), "", tmp_.path / "session-11.wav"},
      {"through ..", (dir_ / ".." / dir_.filename() / "session-12.wav").string(), "", dir_ / "session-12.wav"},
      {"through .", (dir_ / "." / "session-12.wav").string(), "", dir_ / "session-12.wav"},
      {"relative", "session-12.wav", "", dir_ / "session-12.wav"},
      {"a link", (dir_ / "session-13.wav").string(), "", victim},
      {"another name", (dir_ / "notes.wav").string(), "", dir_ / "notes.wav"},
      {"another extension", (dir_ / "session-14.ogg").string(), "", dir_ / "session-14.ogg"},
      {"a directory", (dir_ / "session-15.wav").string(), "", dir_ / "session-15.wav"},
      {"the running recording", (dir_ / "session-16.wav").string(), "Recording in progress", dir_ / "session-16.wav"},
      {"a recorder's locked file", writing.path.string(), "Recording in progress", writing.path},
      {"gone", (dir_ / "session-17.wav").string(), "Recording file not found", {}},
  };
  for (auto& c : refused) {
    // An empty entry stands for the general refusal, which quotes the path just as it was passed.
    if (c.error.empty()) c.error = not_ours + c.path;
    const auto reply = call_command("discard_recording", {{"path", c.path}});
    EXPECT_FALSE(reply.ok) << c.what;
    EXPECT_EQ(reply.error, c.error) << c.what;
    if (!c.kept.empty()) {
      EXPECT_TRUE(fs::exists(c.kept)) << c.what;
    }
  }
  // For the link, `kept` was the file it points to; the link itself has to survive as well.
  EXPECT_TRUE(fs::is_symlink(dir_ / "session-13.wav"));
  EXPECT_FALSE(call_command("discard_recording").ok);

  // The accepted form is the absolute path straight into the directory. The .ogg and .json of the
  // same stem go with the .wav.
  const auto reply = call_command("discard_recording", {{"path", (dir_ / "session-10.wav").string()}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_FALSE(fs::exists(dir_ / "session-10.wav"));
  EXPECT_FALSE(fs::exists(dir_ / "session-10.ogg"));
  EXPECT_FALSE(fs::exists(dir_ / "session-10.json"));
  // A recording that is written has its claim from the start.
  EXPECT_TRUE(fs::exists(fs::path(writing.path).replace_extension(".json")));
}
