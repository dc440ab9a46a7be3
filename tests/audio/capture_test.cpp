// Capture, recording and scan against a private PulseAudio daemon and a private PipeWire stack.

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <span>
#include <sstream>

#include "audio/linux.h"
#include "audio/state.h"
#include "coach_text/protocol.h"
#include "commands.h"
#include "shell/events.h"
#include "support/call_command.h"
#include "support/pulse.h"
#include "support/tones.h"

namespace audio = parlowick::audio;
namespace lx = parlowick::audio::linux;
namespace fs = std::filesystem;
using parlowick::coach_text::MIC_TAG;
using parlowick::coach_text::SYSTEM_TAG;
using parlowick::Json;
using parlowick::test::pcm_samples;
using parlowick::test::PulseServer;
using parlowick::test::SoundServer;
using parlowick::test::tone_amplitude;
using parlowick::test::tone_per_block;
using namespace std::chrono_literals;

namespace {

// Runs capture, recording and scan against real sound servers fed with tones of known pitch and
// level, and checks the events, queue chunks and WAV samples that come out. The fixture starts a
// private server for each test, points this process at it and collects emitted events under a
// mutex; the tests wait on those events with time limits. Helper functions cut sound into 100 ms
// blocks and measure level, pitch or tone amplitude. Different tones on different devices show
// which source a chunk was recorded from. Teardown stops the audio before it removes the server,
// then looks for leftover processes.
struct Event {
  std::string name;
  Json payload;
};

// Every test runs against each sound server: PipeWire answers the same protocol, but
// links, moves and refuses streams in its own way.
class AudioTest : public ::testing::TestWithParam<SoundServer> {
 protected:
  void SetUp() override {
    pulse_ = std::make_unique<PulseServer>(GetParam());
    pulse_->apply_to_this_process();
    const char* old = std::getenv("TMPDIR");
    // Unset and empty are different states, so the old value is kept as an optional; teardown
    // either restores it or removes the variable.
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp_.path.c_str(), 1);
    parlowick::shell::set_event_sink([this](const std::string& name, const std::string& payload) {
      // The audio threads deliver events while the test thread reads the list, so both sides take
      // this lock.
      std::lock_guard lock(mutex_);
      events_.push_back({name, Json::parse(payload)});
    });
  }

  void TearDown() override {
    // Capture and scan stop first because they emit through a function that holds `this`; only
    // then is the sink removed.
    audio::stop_capture();
    audio::stop_scan();
    parlowick::shell::set_event_sink(nullptr);
    // This is checked while the server still runs: once it is gone, a forgotten parec could end by
    // itself and the leak would go unseen.
    EXPECT_TRUE(parlowick::test::children_named("parec").empty()) << "a parec child is left (alive or unreaped)";
    pulse_.reset();
    for (const char* daemon : {"pulseaudio", "pipewire", "wireplumber", "pipewire-pulse"}) {
      EXPECT_TRUE(parlowick::test::children_named(daemon).empty()) << daemon;
    }
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  // Returns copies, so a test can walk through them without the lock while new events arrive.
  std::vector<Json> events(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

  // Waits until `count` events of `name` satisfy `match`.
  bool wait_for_events(const std::string& name, std::size_t count, const std::function<bool(const Json&)>& match,
                       std::chrono::milliseconds timeout = 10s) {
    // Counts from the start of the test, not from this call. To wait for new events, a test adds
    // the number it has already seen, as in `mic_events + 20`.
    return parlowick::test::wait_until(
        [&] {
          auto all = events(name);
          return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), match)) >= count;
        },
        timeout);
  }

  std::unique_ptr<PulseServer> pulse_;
  parlowick::test::TempDir tmp_;
  std::optional<std::string> old_tmpdir_;
  std::mutex mutex_;
  std::vector<Event> events_;
};

const auto any_event = [](const Json&) { return true; };

// A sine's rms is its amplitude divided by the square root of 2: a tone of 0.5 gives 0.354 and one
// of 0.25 gives 0.177, the values the tests look for.
auto rms_near(double value, double tolerance = 0.01) {
  return [=](const Json& level) { return std::abs(level["rms"].get<double>() - value) < tolerance; };
}

// Per channel of a stereo WAV: rms and zero-crossing frequency of each 100 ms window.
struct Window {
  double rms;
  double frequency;
};
// Skips the 44-byte header and takes frames of 4 bytes, two 16-bit channels. A window is 1600
// frames, 100 ms at 16 kHz, and an incomplete last one is dropped. The file must hold at least the
// header, or the unsigned subtraction wraps round.
std::vector<Window> windows(const std::vector<std::uint8_t>& wav, int channel) {
  std::vector<Window> out;
  const std::size_t frames = (wav.size() - 44) / 4;
  for (std::size_t start = 0; start + 1600 <= frames; start += 1600) {
    double sum = 0;
    int crossings = 0;
    double prev = 0;
    for (std::size_t i = start; i < start + 1600; ++i) {
      std::size_t at = 44 + 4 * i + 2 * channel;
      // The cast to 16 bits brings the sign back: the bytes 00 C0 make 49152, which becomes -16384
      // and so -0.5.
      double s = static_cast<std::int16_t>(wav[at] | (wav[at + 1] << 8)) / 32768.0;
      sum += s * s;
      if (i > start && ((prev < 0) != (s < 0))) ++crossings;
      prev = s;
    }
    // A sine crosses zero twice per period and ten windows make a second, so 88 crossings give 440
    // Hz. One crossing more or less shifts the result by 5 Hz.
    out.push_back({std::sqrt(sum / 1600), crossings / 2.0 * 10});
  }
  return out;
}

// The left channel starts at byte 44 and the right one at 46, each with a step of one 4-byte
// frame. A queue chunk has a single channel, hence the step of 2 in chunk_samples.
std::vector<double> channel_of(const std::vector<std::uint8_t>& wav, int channel) {
  return pcm_samples(wav, 44 + 2 * channel, 4);
}
// The chunk of a frame, after its tag byte.
std::vector<double> chunk_samples(const audio::Frame& frame) { return pcm_samples(frame, 1, 2); }

// An empty block gives 0, the same as silence, so a test that expects silence must first check
// that there are samples.
double peak(std::span<const double> block) {
  double out = 0;
  for (double x : block) out = std::max(out, std::abs(x));
  return out;
}

// A trace of a tone a tenth of a millisecond long in a 100 ms block stands out above this.
constexpr double NO_TONE = 0.002;

// Takes what a capture thread writes to standard error.
class StderrCapture {
 public:
  // GoogleTest allows one capture of standard error at a time, so two of these objects must not be
  // alive together.
  StderrCapture() { testing::internal::CaptureStderr(); }
  ~StderrCapture() { take(); }
  std::string take() {
    // The captured text can be fetched only once. The flag lets take() be called again, and lets
    // the destructor end the capture when a failed ASSERT leaves the test early.
    if (!taken_) text_ = testing::internal::GetCapturedStderr();
    taken_ = true;
    return text_;
  }

 private:
  bool taken_ = false;
  std::string text_;
};

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  // The top byte is widened to unsigned before the shift, because a value of 0x80 or more moved up
  // by 24 bits does not fit an int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Runs a command through the command table; returns (ok, value or error).
std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
  auto r = parlowick::test::call_command(name, std::move(args));
  return {r.ok, r.ok ? r.value : Json(r.error)};
}

// Ends the parec that records `device`, as when its source goes away for good.
// (Unloading the source would not do: the daemon moves its streams to the default source.)
void end_parec_of(const std::string& device) {
  for (pid_t pid : parlowick::test::children_named("parec")) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    // The kernel separates the arguments in cmdline with null bytes. Including the one at the end
    // makes the match exact: "test_speaker" does not also hit "test_speaker.monitor".
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.find("--device=" + device + '\0') != std::string::npos) ::kill(pid, SIGTERM);
  }
}

}  // namespace

TEST_P(AudioTest, ListingShowsTheTestDevicesWithFlagsAndDefaults) {
  auto [ok, list] = call("list_audio_devices");
  ASSERT_TRUE(ok) << list;
  std::map<std::string, Json> by_name;
  for (const auto& d : list) by_name[d["name"].get<std::string>()] = d;
  // Comparing the dumped text pins the keys, their order and the value types at once. More than
  // one entry is a default: the microphone, the sink and the sink's monitor each carry the flag.
  EXPECT_EQ(by_name[PulseServer::MIC_1].dump(),
            R"({"name":"test_mic_1","display_name":"Test Microphone 1","is_input":true,"is_default":true,"is_monitor":false})");
  EXPECT_EQ(by_name[PulseServer::MIC_2].dump(),
            R"({"name":"test_mic_2","display_name":"Test Microphone 2","is_input":true,"is_default":false,"is_monitor":false})");
  EXPECT_EQ(by_name[PulseServer::SPEAKER_MONITOR].dump(),
            R"({"name":"test_speaker.monitor","display_name":"Monitor of Test Speaker","is_input":true,"is_default":true,"is_monitor":true})");
  EXPECT_EQ(by_name[PulseServer::SPEAKER].dump(),
            R"({"name":"test_speaker","display_name":"Test Speaker","is_input":false,"is_default":true,"is_monitor":false})");
  // Sources first, then sinks.
  auto first_sink = std::find_if(list.begin(), list.end(), [](const Json& d) { return !d["is_input"].get<bool>(); });
  // With no sink in the list this range would be empty and the check would pass, but the lookup of
  // the speaker above already rules that out.
  EXPECT_TRUE(std::all_of(first_sink, list.end(), [](const Json& d) { return !d["is_input"].get<bool>(); }));
}

TEST_P(AudioTest, CaptureMetersASineAndCommandsGuardASecondStart) {
  auto tone = pulse_->play_tone(PulseServer::MIC_1, 440, 0.5, 8);
  auto [ok, value] = call("start_capture", {{"micDevice", PulseServer::MIC_1}, {"speakerDevice", nullptr}});
  ASSERT_TRUE(ok) << value;
  // The refused start must leave the first capture running: the levels awaited next come from it.
  EXPECT_EQ(call("start_capture", Json::object()), (std::pair<bool, Json>{false, "Already capturing"}));

  ASSERT_TRUE(wait_for_events("audio-level", 5, rms_near(0.354)));
  // A tone player starved by a loaded machine leaves a gap that the server's resampler
  // rings over, lifting one chunk's peak: one such chunk is allowed, not two.
  std::vector<double> off_peaks;
  // Only chunks at the full level are judged, since one that holds just the beginning of the tone
  // has a lower rms and says nothing about the peak.
  for (const auto& level : events("audio-level")) {
    const double peak = level["peak"].get<double>();
    if (rms_near(0.354)(level) && std::abs(peak - 0.5) > 0.02) off_peaks.push_back(peak);
  }
  EXPECT_LE(off_peaks.size(), 1u) << "peaks of a 0.5 sine: " << ::testing::PrintToString(off_peaks);
  EXPECT_TRUE(events("audio-level-speaker").empty()) << "no system-audio thread without a device or queue";

  EXPECT_EQ(call("stop_capture"), (std::pair<bool, Json>{true, nullptr}));
  EXPECT_FALSE(audio::CAPTURING);
  // A stopped capture can start again.
  EXPECT_TRUE(call("start_capture", Json::object()).first);
}

TEST_P(AudioTest, ChunksReachTheQueueAndItEndsWithTheCapture) {
  // Named variables, not a structured binding: clang 14 cannot capture one in a lambda.
  auto queue = audio::make_frame_queue({MIC_TAG}, 100);
  audio::FrameSender tx = std::move(queue.senders[0]);
  audio::FrameReceiver rx = std::move(queue.receiver);
  auto tone = pulse_->play_tone(PulseServer::MIC_1, 440, 0.5, 8);
  lx::start_capture(std::nullopt, std::nullopt, std::move(tx), std::nullopt, false);  // the default source
  std::vector<audio::Frame> chunks;
  ASSERT_TRUE(parlowick::test::wait_until(
      [&] {
        while (auto c = rx.try_pop()) chunks.push_back(std::move(*c));
        return chunks.size() >= 10;
      },
      10s));
  // A frame is one tag byte and 3200 bytes of sound: 1600 samples of 16 bits, or 100 ms.
  EXPECT_TRUE(std::all_of(chunks.begin(), chunks.end(), [](const auto& c) { return c.size() == 3201 && c[0] == MIC_TAG; }));
  EXPECT_FALSE(rx.finished());
  EXPECT_EQ(audio::stop_capture(), std::nullopt);
  // Chunks still waiting are popped first, so that finished() is asked about a queue that is both
  // ended and empty.
  while (rx.try_pop()) {
  }
  EXPECT_TRUE(rx.finished());
}

TEST_P(AudioTest, RecordsMicrophoneLeftAndSystemAudioRight) {
  auto mic = pulse_->play_tone(PulseServer::MIC_1, 440, 0.5, 8);
  // The tones differ in pitch and in level, so swapped or mixed channels show up in the file.
  auto speaker = pulse_->play_tone(PulseServer::SPEAKER, 1000, 0.25, 8);
  lx::start_capture(PulseServer::MIC_1, PulseServer::SPEAKER_MONITOR, std::nullopt, std::nullopt, true);
  // Waiting for 15 good chunks on each side leaves a margin over the 10 matching windows demanded
  // of the file.
  ASSERT_TRUE(wait_for_events("audio-level", 15, rms_near(0.354)));
  ASSERT_TRUE(wait_for_events("audio-level-speaker", 15, rms_near(0.177)));
  auto path = audio::stop_capture();
  ASSERT_TRUE(path);

  struct stat st;
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  // The mask also covers the set-id and sticky bits, so the mode must be exactly 0700, and 0600
  // for the file.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto wav = read_bytes(*path);
  ASSERT_GT(wav.size(), 44u);
  // Bytes 40 to 43 of the header hold the length of the sample data, which must match what really
  // follows.
  EXPECT_EQ(u32_at(wav, 40), wav.size() - 44);
  EXPECT_EQ((wav.size() - 44) % 4, 0u);
  auto count = [](const std::vector<Window>& ws, double rms, double hz) {
    return std::count_if(ws.begin(), ws.end(), [&](const Window& w) {
      return std::abs(w.rms - rms) < 0.01 && std::abs(w.frequency - hz) < 30;
    });
  };
  EXPECT_GE(count(windows(wav, 0), 0.354, 440), 10);
  EXPECT_GE(count(windows(wav, 1), 0.177, 1000), 10);
  EXPECT_EQ(count(windows(wav, 0), 0.177, 1000), 0);
}

TEST_P(AudioTest, RecordingKeepsTheMicrophoneWhenSystemAudioEnds) {
  auto mic = pulse_->play_tone(PulseServer::MIC_1, 440, 0.5, 10);
  lx::start_capture(PulseServer::MIC_1, PulseServer::SPEAKER_MONITOR, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(wait_for_events("audio-level-speaker", 5, any_event));
  end_parec_of(PulseServer::SPEAKER_MONITOR);
  // Both counts are taken right after the signal. Up to two speaker chunks already under way may
  // still be reported, while 20 more from the microphone, about two seconds, prove that its side
  // goes on.
  const auto speaker_events = events("audio-level-speaker").size();
  const auto mic_events = events("audio-level").size();
  ASSERT_TRUE(wait_for_events("audio-level", mic_events + 20, any_event));
  EXPECT_LE(events("audio-level-speaker").size(), speaker_events + 2);

  auto path = audio::stop_capture();
  ASSERT_TRUE(path);
  auto wav = read_bytes(*path);
  // Every microphone chunk, also those after the other side ended, is in the file.
  auto left = windows(wav, 0);
  const auto total_mic_chunks = events("audio-level").size();
  // Each microphone event stands for one 100 ms chunk and so for one window of the file; a
  // difference of two is tolerated.
  EXPECT_GE(left.size() + 2, total_mic_chunks);
  ASSERT_GE(left.size(), 20u);
  EXPECT_NEAR(left[left.size() - 2].rms, 0.354, 0.01);
  // The right channel is continued with silence, so the file ends with a quiet window there
  // although the left one still carries the tone.
  EXPECT_LT(windows(wav, 1).back().rms, 0.001);
}

TEST_P(AudioTest, StalledParecDoesNotHangTheStops) {
  lx::start_capture(PulseServer::MIC_1, std::nullopt, std::nullopt, std::nullopt, false);
  audio::start_scan({PulseServer::MIC_2});
  ASSERT_TRUE(wait_for_events("audio-level", 3, any_event));
  ASSERT_TRUE(wait_for_events("scan-round", 3, any_event));
  auto parecs = parlowick::test::children_named("parec");
  ASSERT_EQ(parecs.size(), 2u);
  // A stopped process keeps its pipe open, so a reader gets neither data nor an end of file. It
  // also does not act on SIGTERM until it is continued; only SIGKILL ends it in this state.
  for (pid_t pid : parecs) ::kill(pid, SIGSTOP);

  // The stops run on threads of their own, both at once, so that a hang appears as an expired wait
  // and a failed check.
  auto capture = std::async(std::launch::async, [] { return audio::stop_capture(); });
  auto scan = std::async(std::launch::async, [] { audio::stop_scan(); });
  EXPECT_EQ(capture.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(scan.wait_for(20s), std::future_status::ready);
}

TEST_P(AudioTest, ScanReportsEachNameInOrderAndAnUnknownOneAtZero) {
  auto tone = pulse_->play_tone(PulseServer::MIC_1, 440, 0.5, 8);
  EXPECT_TRUE(call("start_device_scan", {{"deviceNames", {PulseServer::MIC_1, "no_such_source"}}}).first);
  ASSERT_TRUE(wait_for_events("scan-round", 5, [](const Json& round) {
    return std::abs(round["devices"][0]["rms"].get<double>() - 0.354) < 0.01;
  }));
  EXPECT_EQ(call("stop_device_scan"), (std::pair<bool, Json>{true, nullptr}));
  // All rounds are checked, including those before the tone was heard: the unknown source keeps
  // its place in the list and reads 0 instead of being left out.
  for (const auto& round : events("scan-round")) {
    ASSERT_EQ(round["devices"].size(), 2u) << round;
    EXPECT_EQ(round["devices"][0]["name"], PulseServer::MIC_1);
    EXPECT_EQ(round["devices"][1], (Json{{"name", "no_such_source"}, {"rms", 0.0}}));
  }
  EXPECT_FALSE(audio::SCANNING);
}

TEST_P(AudioTest, ScanOfEndedSourcesIsPacedAndAnEmptyScanEndsByItself) {
  // With no names there is nothing to read, and the scan must clear its flag without a call to
  // stop_scan.
  EXPECT_TRUE(call("start_device_scan", {{"deviceNames", Json::array()}}).first);
  EXPECT_TRUE(parlowick::test::wait_until([] { return !audio::SCANNING; }, 5s));

  audio::start_scan({"no_such_source"});
  ASSERT_TRUE(wait_for_events("scan-round", 3, any_event));
  const auto before = events("scan-round").size();
  std::this_thread::sleep_for(1s);
  // Rounds of zeros come at the chunk rate (about ten a second), not in a busy loop.
  EXPECT_LE(events("scan-round").size() - before, 20u);
  audio::stop_scan();
}

TEST_P(AudioTest, OneShotProbeReturnsOneEntryPerName) {
  auto tone = pulse_->play_tone(PulseServer::MIC_2, 440, 0.5, 8);
  // The tone needs a moment to reach the source. Probing until it is heard comes first, because
  // the command below gets a single reading.
  ASSERT_TRUE(parlowick::test::wait_until(
      [] { return std::abs(lx::scan_devices({PulseServer::MIC_2})[0].rms - 0.354) < 0.01; }, 10s));
  // The unknown name comes first, so the test also shows that it neither shifts nor spoils the
  // result of the next one.
  auto [ok, results] = call("scan_audio_devices", {{"deviceNames", {"no_such_source", PulseServer::MIC_2}}});
  ASSERT_TRUE(ok) << results;
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (Json{{"name", "no_such_source"}, {"rms", 0.0}}));
  EXPECT_EQ(results[1]["name"], PulseServer::MIC_2);
  EXPECT_NEAR(results[1]["rms"].get<double>(), 0.354, 0.01);
}

TEST_P(AudioTest, AlsaDefaultPlaysIntoTheSpeakerSink) {
  // What a later ALSA playback relies on: "default" of this process reaches the
  // fixture's daemon, and the speaker sink's monitor records it.
  audio::start_scan({PulseServer::SPEAKER_MONITOR});
  snd_pcm_t* pcm = nullptr;
  ASSERT_EQ(snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0), 0);
  // One channel at 24 kHz, with resampling allowed and a latency of 200000 microseconds, or 0.2 s.
  ASSERT_EQ(snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 24000, 1, 200000), 0);
  std::vector<std::int16_t> tone(24000 * 3);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<std::int16_t>(std::lround(0.5 * 32767 * std::sin(2 * M_PI * 440 * i / 24000.0)));
  }
  // Each write hands over 2400 frames, 100 ms. The device was opened in blocking mode, so the loop
  // is held back whenever the buffer is full.
  for (std::size_t at = 0; at < tone.size(); at += 2400) snd_pcm_writei(pcm, tone.data() + at, 2400);
  // Closing alone would discard what is still buffered; draining waits until it has been played.
  snd_pcm_drain(pcm);
  snd_pcm_close(pcm);
  // The scan has been collecting rounds during playback and those count too, so a short wait is
  // enough.
  EXPECT_TRUE(wait_for_events("scan-round", 3, [](const Json& round) {
    return std::abs(round["devices"][0]["rms"].get<double>() - 0.354) < 0.01;
  }, 1s));
}

TEST_P(AudioTest, SessionWithoutSystemDeviceRecordsTheDefaultSinksMonitor) {
  // The microphone is the default source: the one thing the system side must not record.
  auto mic = pulse_->play_tone(PulseServer::MIC_1, 440, 0.5, 10);
  auto speaker = pulse_->play_tone(PulseServer::SPEAKER, 1000, 0.25, 10);
  auto queue = audio::make_frame_queue({SYSTEM_TAG}, 100);
  audio::FrameSender tx = std::move(queue.senders[0]);
  audio::FrameReceiver rx = std::move(queue.receiver);
  // No system device is named, but a queue for its chunks is passed, and that is what has the
  // system side started.
  lx::start_capture(PulseServer::MIC_1, std::nullopt, std::nullopt, std::move(tx), true);

  std::vector<audio::Frame> chunks;
  auto with_speaker_tone = [&] {
    return std::count_if(chunks.begin(), chunks.end(), [](const audio::Frame& c) {
      // This is the tone's amplitude, so the speaker's 0.25 is expected here, not the rms of 0.177
      // that level events report.
      return std::abs(tone_amplitude(chunk_samples(c), 1000) - 0.25) < 0.02;
    });
  };
  ASSERT_TRUE(parlowick::test::wait_until(
      [&] {
        while (auto c = rx.try_pop()) chunks.push_back(std::move(*c));
        return with_speaker_tone() >= 15;
      },
      15s));
  ASSERT_TRUE(wait_for_events("audio-level", 15, rms_near(0.354)));
  auto path = audio::stop_capture();
  while (auto c = rx.try_pop()) chunks.push_back(std::move(*c));
  // Every chunk is checked by itself: one single chunk of the microphone would show about 0.5 at
  // 440 Hz, far above the limit.
  for (const auto& c : chunks) ASSERT_LT(tone_amplitude(chunk_samples(c), 440), NO_TONE);

  ASSERT_TRUE(path);
  auto wav = read_bytes(*path);
  auto right_440 = tone_per_block(channel_of(wav, 1), 440);
  auto right_1000 = tone_per_block(channel_of(wav, 1), 1000);
  auto left_440 = tone_per_block(channel_of(wav, 0), 440);
  // This must stay an ASSERT ahead of the maximum below, which cannot be read from an empty list.
  ASSERT_GE(right_440.size(), 15u) << "microphone chunks: " << events("audio-level").size();
  EXPECT_LT(*std::max_element(right_440.begin(), right_440.end()), NO_TONE);
  EXPECT_GE(std::count_if(right_1000.begin(), right_1000.end(), [](double a) { return std::abs(a - 0.25) < 0.02; }), 15);
  EXPECT_GE(std::count_if(left_440.begin(), left_440.end(), [](double a) { return std::abs(a - 0.5) < 0.02; }), 15);
}

TEST_P(AudioTest, VanishedSinkLeavesSilenceNotTheMicrophone) {
  // A tone on the microphone throughout: the default source, where a server moves a
  // stream whose source went away.
  auto mic = pulse_->play_tone(PulseServer::MIC_1, 440, 0.5, 30);
  auto speaker = pulse_->play_tone(PulseServer::SPEAKER_2, 1000, 0.25, 30);
  auto queue = audio::make_frame_queue({SYSTEM_TAG}, 100);
  audio::FrameSender tx = std::move(queue.senders[0]);
  audio::FrameReceiver rx = std::move(queue.receiver);
  // Capturing begins before the audio threads start, so that nothing they print is missed.
  StderrCapture log;
  lx::start_capture(PulseServer::MIC_1, PulseServer::SPEAKER_2_MONITOR, std::nullopt, std::move(tx), true);

  std::vector<audio::Frame> chunks;
  auto take_chunks = [&] {
    while (auto c = rx.try_pop()) chunks.push_back(std::move(*c));
  };
  ASSERT_TRUE(parlowick::test::wait_until(
      [&] {
        // The queue was made with room for 100 chunks, ten seconds of sound; emptying it at each
        // poll keeps it from filling up while the test waits.
        take_chunks();
        return std::count_if(chunks.begin(), chunks.end(), [](const audio::Frame& c) {
                 return tone_amplitude(chunk_samples(c), 1000) > 0.2;
               }) >= 10;
      },
      15s));
  pulse_->remove_sink(PulseServer::SPEAKER_2);
  // The system side ends by itself and closes its queue...
  EXPECT_TRUE(parlowick::test::wait_until(
      [&] {
        take_chunks();
        return rx.finished();
      },
      15s));
  // ...while the microphone goes on, past where the system side ended in the file (each
  // side's chunks are paired in order).
  const auto system_chunks = events("audio-level-speaker").size();
  // Twenty microphone chunks beyond the system side's count give at least two seconds of file in
  // which the right channel has no source.
  ASSERT_TRUE(wait_for_events("audio-level", system_chunks + 20, any_event, 20s));
  auto path = audio::stop_capture();

  // Not one chunk of the microphone was forwarded as system audio.
  for (const auto& c : chunks) ASSERT_LT(tone_amplitude(chunk_samples(c), 440), NO_TONE);
  ASSERT_TRUE(path);
  auto wav = read_bytes(*path);
  const auto right = channel_of(wav, 1);
  auto right_440 = tone_per_block(right, 440);
  auto right_1000 = tone_per_block(right, 1000);
  auto left_440 = tone_per_block(channel_of(wav, 0), 440);
  ASSERT_FALSE(right_440.empty());
  EXPECT_LT(*std::max_element(right_440.begin(), right_440.end()), NO_TONE);
  // After the speaker's last block: silence on the right, the microphone on the left.
  auto last_speaker = std::find_if(right_1000.rbegin(), right_1000.rend(), [](double a) { return a > 0.1; });
  ASSERT_NE(last_speaker, right_1000.rend());
  // The distance from a reverse iterator to rend is the index just past the element found. With
  // four blocks and the speaker last heard in block 2, it is 3, the first block that must be
  // silent.
  const auto after = static_cast<std::size_t>(right_1000.rend() - last_speaker);
  ASSERT_GE(right_1000.size() - after, 20u);
  for (std::size_t i = after; i < right_1000.size(); ++i) {
    // The peak of the raw samples is used because the silence must hold for any sound, not just
    // for the two tones.
    EXPECT_LT(peak(std::span(right).subspan(i * 1600, 1600)), 0.001) << "block " << i << " of " << right_1000.size();
  }
  EXPECT_GE(std::count_if(left_440.begin() + static_cast<std::ptrdiff_t>(after), left_440.end(),
                          [](double a) { return std::abs(a - 0.5) < 0.02; }),
            20);

  auto lines = lines_starting(log.take(), "[audio] system audio:");
  // The end of the device is to be reported once, not on each failed read, and the line must name
  // the device.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find(PulseServer::SPEAKER_2_MONITOR), std::string::npos) << lines[0];
}

TEST_P(AudioTest, UnknownSystemDeviceRecordsNothingRatherThanTheMicrophone) {
  auto mic = pulse_->play_tone(PulseServer::MIC_1, 440, 0.5, 10);
  auto queue = audio::make_frame_queue({SYSTEM_TAG}, 100);
  audio::FrameSender tx = std::move(queue.senders[0]);
  audio::FrameReceiver rx = std::move(queue.receiver);
  lx::start_capture(PulseServer::MIC_1, "no_such_monitor", std::nullopt, std::move(tx), true);
  std::vector<audio::Frame> chunks;
  ASSERT_TRUE(parlowick::test::wait_until(
      [&] {
        while (auto c = rx.try_pop()) chunks.push_back(std::move(*c));
        // The queue ends although the capture goes on: the system side gives up by itself, and the
        // later check shows that it delivered no chunk before that.
        return rx.finished();
      },
      15s));
  ASSERT_TRUE(wait_for_events("audio-level", 15, rms_near(0.354)));
  auto path = audio::stop_capture();
  EXPECT_TRUE(chunks.empty());
  EXPECT_TRUE(events("audio-level-speaker").empty());
  ASSERT_TRUE(path);
  auto wav = read_bytes(*path);
  auto right = channel_of(wav, 1);
  // Without this length check an empty right channel would pass as silent, since its peak is 0.
  ASSERT_GE(right.size(), 15u * 1600);
  EXPECT_LT(peak(right), 0.001);
}

// Each test runs once per server. The text returned here becomes part of the test's name, so it
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(SoundServers, AudioTest, ::testing::Values(SoundServer::pulseaudio, SoundServer::pipewire),
                         [](const ::testing::TestParamInfo<SoundServer>& info) {
                           return std::string(parlowick::test::to_string(info.param));
                         });
