// How the application ends: the tray's "Quit", the window manager's close, no display,
// and quitting in every state of the app.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "support/coach_app.h"
#include "support/process.h"
#include "support/xvfb.h"

// Last: Xlib's macros (None, Status...) would clash with the headers above.
#include <X11/Xlib.h>

using namespace parlowick::test;
using namespace std::chrono_literals;

namespace {

// The top-level window titled "Parlowick", or 0.
Window find_overlay(Display* display) {
  Window root = DefaultRootWindow(display), parent, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      if (std::string(name) == "Parlowick") found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// What a window manager sends when the user closes a window.
void send_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

struct LaunchedApp {
  TempDir home{"parlowick-life"};
  Xvfb xvfb;
  Display* display = nullptr;
  std::optional<Child> app;
  Window overlay = 0;

  LaunchedApp() {
    std::filesystem::create_directories(home.path / "run");
    std::filesystem::permissions(home.path / "run", std::filesystem::perms::owner_all);
    app.emplace(std::vector<std::string>{PARLOWICK_WEBDRIVER_BINARY},
                std::map<std::string, std::string>{{"DISPLAY", xvfb.display()},
                                                   {"HOME", home.path.string()},
                                                   {"XDG_RUNTIME_DIR", (home.path / "run").string()},
                                                   {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                                   {"NO_AT_BRIDGE", "1"}},
                home.path / "app.log");
    display = XOpenDisplay(xvfb.display().c_str());
    if (!display) throw std::runtime_error("cannot open " + xvfb.display());
    // Windows come and go while the app starts; a lookup racing one is not fatal.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    wait_until([&] { return (overlay = find_overlay(display)) != 0; }, 20s);
  }
  ~LaunchedApp() {
    if (display) XCloseDisplay(display);
  }
};

}  // namespace

TEST(Lifecycle, TrayQuitExitsWithStatusZero) {
  LaunchedApp launched;
  ASSERT_NE(launched.overlay, 0u);
  ::kill(launched.app->pid(), SIGUSR2);  // the test build's way to the tray's "Quit"
  int status = launched.app->wait(10s);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Lifecycle, WindowManagerCloseEndsTheProcess) {
  LaunchedApp launched;
  ASSERT_NE(launched.overlay, 0u);
  send_close(launched.display, launched.overlay);
  int status = launched.app->wait(10s);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Lifecycle, NoDisplayFailsWithAMessage) {
  TempDir home{"parlowick-life"};
  Child app({PARLOWICK_WEBDRIVER_BINARY}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"HOME", home.path.string()}},
            home.path / "app.log");
  int status = app.wait(10s);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  std::ifstream log(home.path / "app.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Parlowick could not start: cannot open the display"), std::string::npos) << text;
}

namespace {

namespace fs = std::filesystem;
using parlowick::Json;

enum class Way { tray_quit, window_close, terminate };

// ALSA's default output as a device that does not answer: a pipe nobody reads, so
// opening it waits for a reader, or, with a reader that never reads, writes wait for room.
enum class Output { sound_server, stuck_in_open, stuck_in_write };

struct Fd {
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd; }
  int fd;
};

struct QuitCase {
  const char* name;
  Json scenario;                         // the coaching server's script
  std::function<void(CoachApp&)> enter;  // brings the app into the state
  bool recording;                        // a recording is under way when it quits
  Way way;
  Output output = Output::sound_server;
};

void PrintTo(const QuitCase& c, std::ostream* out) { *out << c.name; }

Json step(const std::string& action, int after_ms = 0) { return {{"after_ms", after_ms}, {"action", action}}; }
Json steps(Json list) { return Json::object({{"steps", std::move(list)}}); }

// Counts a core event in the page, from now on.
void count_event(Session& s, const std::string& name) {
  s.execute("window.__count = window.__count || {}; window.__count[arguments[0]] = 0;"
            "window.__PARLOWICK__.listen(arguments[0], () => window.__count[arguments[0]]++);",
            Json::array({name}));
}

bool event_came(Session& s, const std::string& name) {
  return wait_until([&] { return s.execute("return window.__count[arguments[0]]", Json::array({name})) > 0; }, 20s);
}

// Starts a core command from the page, as Audio Setup does, and waits for its first event.
void start_and_see(CoachApp& coach, const std::string& command, const Json& args, const std::string& event) {
  Session& s = coach.session();
  count_event(s, event);
  ASSERT_TRUE(s.call_core(command, args).contains("ok"));
  ASSERT_TRUE(event_came(s, event)) << event;
}

void start_practice(CoachApp& coach) {
  Session& s = coach.session();
  s.click(s.find_text("Practice Interview"));
  s.click(s.find_text("Start Interview"));
  ASSERT_TRUE(coach.went_through("Interview started")) << coach.seen();
}

// The environment that makes ALSA's default output the pipe at `fifo`. The whole
// configuration: the system's would make the running sound server the default again.
std::map<std::string, std::string> output_through_pipe(const fs::path& dir, const fs::path& fifo) {
  const fs::path conf = dir / "asound.conf";
  std::ofstream(conf) << "pcm.!default { type file slave.pcm { type null } file \"" << fifo.string()
                      << "\" format \"raw\" }\n";
  return {{"ALSA_CONFIG_PATH", conf.string()}};
}

void start_coaching(CoachApp& coach, const std::string& status) {
  coach.session().click(coach.session().find_text("Start Coaching"));
  ASSERT_TRUE(coach.status_is(status)) << coach.seen();
  ASSERT_TRUE(coach.recording_holds(1)) << ::testing::PrintToString(coach.left_behind());
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// What is wrong with a recording left on disk, or empty: its header must tell its true size.
std::string wav_fault(const fs::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 44) return "no header";
  if (bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0 || bytes.compare(36, 4, "data") != 0)
    return "not a WAV file";
  if (le32(bytes, 4) != bytes.size() - 8) return "RIFF size " + std::to_string(le32(bytes, 4));
  if (le32(bytes, 40) != bytes.size() - 44) return "data size " + std::to_string(le32(bytes, 40)) + " of " + std::to_string(bytes.size() - 44);
  if ((bytes.size() - 44) % 4 != 0) return "a frame cut in half";
  const std::string probe = run_command({"ffprobe", "-v", "error", "-show_entries", "stream=channels,sample_rate",
                                         "-of", "compact=p=0:nk=1", wav.string()});
  if (probe.find("16000|2") == std::string::npos) return "ffprobe reads " + probe;
  return "";
}

}  // namespace

class QuitInEveryState : public ::testing::TestWithParam<QuitCase> {};

// Quit (the tray's item), the window manager's close and a termination signal end the app
// cleanly whatever it is doing: status 0, nothing it started left running, and the
// recording under way kept as a valid WAV file of what was captured.
TEST_P(QuitInEveryState, EndsWithStatusZeroNothingLeftAndTheRecordingIntact) {
  const QuitCase& c = GetParam();
  TempDir run{"parlowick-quit"};
  const fs::path status_file = run.path / "status";
  std::map<std::string, std::string> env{{"PARLOWICK_TEST_EXIT_STATUS", status_file.string()}};
  const fs::path fifo = run.path / "speech-output";
  std::optional<Fd> fifo_reader;
  if (c.output != Output::sound_server) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    env.merge(output_through_pipe(run.path, fifo));
    if (c.output == Output::stuck_in_write) {
      fifo_reader.emplace(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_GE(fifo_reader->get(), 0);
    }
  }
  CoachApp coach(c.scenario, {}, env);
  // Something to record on both sides.
  Child mic = coach.pulse.play_tone(PulseServer::MIC_1, 440, 0.5, 120);
  Child speaker = coach.pulse.play_tone(PulseServer::SPEAKER, 880, 0.5, 120);
  c.enter(coach);
  if (::testing::Test::HasFatalFailure()) return;
  if (fifo_reader) {
    // The voice fills the pipe (30 s of it is twenty times what the pipe holds), after
    // which the app's writes wait.
    const int capacity = ::fcntl(fifo_reader->get(), F_GETPIPE_SZ);
    ASSERT_TRUE(wait_until([&] {
      int queued = 0;
      return ::ioctl(fifo_reader->get(), FIONREAD, &queued) == 0 && queued >= capacity / 2;
    }, 20s)) << "the voice never reached the output";
  }

  const auto pid = coach.app->app_pid();
  ASSERT_TRUE(pid);
  if (c.way == Way::tray_quit) ::kill(*pid, SIGUSR2);  // the test build's tray "Quit"
  if (c.way == Way::terminate) ::kill(*pid, SIGTERM);
  if (c.way == Way::window_close) {
    Display* display = XOpenDisplay(coach.app->display().c_str());
    ASSERT_NE(display, nullptr);
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Window overlay = find_overlay(display);
    ASSERT_NE(overlay, 0u);
    send_close(display, overlay);
    XCloseDisplay(display);
  }

  // Gone, and nothing it started left behind; then how it ended.
  std::vector<std::string> left;
  EXPECT_TRUE(wait_until([&] { return (left = coach.app->processes()).empty(); }, 30s)) << ::testing::PrintToString(left);
  std::ifstream status(status_file);
  std::string ended;
  std::getline(status, ended);
  EXPECT_EQ(ended, "0") << "empty: the app never returned from run()";

  std::vector<std::string> wavs;
  for (const std::string& name : coach.left_behind())
    if (name.ends_with(".wav")) wavs.push_back(name);
  for (const std::string& name : wavs)
    EXPECT_EQ(wav_fault(coach.dir.path / "tmp" / "parlowick" / name), "") << name;
  if (!c.recording) {
    EXPECT_TRUE(wavs.empty()) << ::testing::PrintToString(wavs);
  }
  // The recording under way held a second of audio when the app quit: all of it is kept.
  if (c.recording) {
    EXPECT_TRUE(coach.recording_holds(1, 0s)) << "the recording under way is gone";
  }
  // A stuck output is left behind, not waited for.
  if (c.output != Output::sound_server) {
    EXPECT_NE(coach.app->standard_error().find("[tts] quitting while the audio output does not answer"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, QuitInEveryState,
    ::testing::Values(
        QuitCase{"idle", steps({step("ready")}), [](CoachApp&) {}, false, Way::tray_quit},
        QuitCase{"microphone_test", steps({step("ready")}),
                 [](CoachApp& c) { start_and_see(c, "start_capture", {{"micDevice", PulseServer::MIC_1}}, "audio-level"); },
                 false, Way::window_close},
        QuitCase{"system_audio_test", steps({step("ready")}),
                 [](CoachApp& c) {
                   start_and_see(c, "start_capture", {{"speakerDevice", PulseServer::SPEAKER_MONITOR}},
                                 "audio-level-speaker");
                 },
                 false, Way::terminate},
        QuitCase{"auto_setup_scan", steps({step("ready")}),
                 [](CoachApp& c) {
                   start_and_see(c, "start_device_scan",
                                 {{"deviceNames", {PulseServer::MIC_1, PulseServer::MIC_2, PulseServer::SPEAKER_MONITOR}}},
                                 "scan-round");
                 },
                 false, Way::tray_quit},
        // The server never says "ready".
        QuitCase{"connecting", steps(Json::array()), [](CoachApp& c) { start_coaching(c, "Connecting..."); }, true,
                 Way::tray_quit},
        QuitCase{"live", steps({step("ready")}), [](CoachApp& c) { start_coaching(c, "Listening"); }, true,
                 Way::window_close},
        // The first connection is cut after "ready"; the next one never gets that far.
        QuitCase{"reconnecting",
                 Json::object({{"connections", {steps({step("ready"), step("cut", 1500)}), steps(Json::array())}}}),
                 [](CoachApp& c) { start_coaching(c, "Reconnecting..."); }, true, Way::terminate},
        // Half a minute of the interviewer's voice, still playing when the app quits.
        QuitCase{"practice_interviewer_speaking",
                 steps({step("ready"),
                        {{"after_ms", 0}, {"action", "text"}, {"data", {{"type", "tts_start"}}}},
                        {{"after_ms", 0}, {"action", "binary"}, {"tone_ms", 30000}}}),
                 [](CoachApp& c) {
                   start_practice(c);
                   if (::testing::Test::HasFatalFailure()) return;
                   // Playing: the app's own stream is on the sound server (beside the test's tones).
                   const std::string app = "application.process.id = \"" + std::to_string(*c.app->app_pid()) + "\"";
                   ASSERT_TRUE(wait_until(
                       [&] { return c.pulse.pactl({"list", "sink-inputs"}).find(app) != std::string::npos; }, 20s));
                 },
                 false, Way::tray_quit},
        // The audio output does not answer: the session's playback is stuck opening it,
        // or the interviewer's voice is stuck writing to it.
        QuitCase{"live_output_stuck_in_open", steps({step("ready")}), [](CoachApp& c) { start_coaching(c, "Listening"); },
                 true, Way::tray_quit, Output::stuck_in_open},
        QuitCase{"practice_output_stuck_in_write",
                 steps({step("ready"),
                        {{"after_ms", 0}, {"action", "text"}, {"data", {{"type", "tts_start"}}}},
                        {{"after_ms", 0}, {"action", "binary"}, {"tone_ms", 30000}}}),
                 start_practice, false, Way::terminate, Output::stuck_in_write},
        // Stopped, and compressing with an ffmpeg that takes its time.
        QuitCase{"uploading", steps({step("ready")}),
                 [](CoachApp& c) {
                   const fs::path started = c.dir.path / "ffmpeg-started";
                   const fs::path ffmpeg = c.app->home() / "bin" / "ffmpeg";
                   std::ofstream(ffmpeg) << "#!/bin/sh\ntouch '" << started.string() << "'\nexec sleep 600\n";
                   fs::permissions(ffmpeg, fs::perms::owner_all);
                   start_coaching(c, "Listening");
                   Session& s = c.session();
                   s.click(s.find_css(".btn-stop"));
                   ASSERT_TRUE(wait_until([&] { return fs::exists(started); }, 20s)) << c.seen();
                 },
                 true, Way::window_close}),
    [](const auto& info) { return std::string(info.param.name); });

// A kill during a live session loses at most the last second: the next start offers the
// recording, whose header by then tells its whole length, and "Upload" stores it.
TEST(Lifecycle, AKilledSessionsRecordingIsOfferedAtTheNextStartAndUploads) {
  CoachApp coach(steps({step("ready")}));
  Child mic = coach.pulse.play_tone(PulseServer::MIC_1, 440, 0.5, 120);
  Child speaker = coach.pulse.play_tone(PulseServer::SPEAKER, 880, 0.5, 120);
  start_coaching(coach, "Listening");
  if (::testing::Test::HasFatalFailure()) return;
  // The recording, and its claim beside it from the start.
  const auto files = coach.left_behind();
  ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
  const auto wav_name = std::find_if(files.begin(), files.end(), [](const std::string& name) { return name.ends_with(".wav"); });
  ASSERT_NE(wav_name, files.end());
  const fs::path wav = coach.dir.path / "tmp" / "parlowick" / *wav_name;
  ASSERT_TRUE(fs::exists(fs::path(wav).replace_extension(".json")));
  // Past a few header rewrites.
  ASSERT_TRUE(coach.recording_holds(3, 30s));

  ASSERT_EQ(::kill(*coach.app->app_pid(), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !coach.app->app_pid(); }, 10s));
  std::ifstream in(wav, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), 44u);
  const std::uint32_t declared = le32(bytes, 40), held = static_cast<std::uint32_t>(bytes.size() - 44);
  EXPECT_LE(declared, held);
  EXPECT_GE(declared + 64000, held) << "the header lags more than a second behind the audio";

  coach.app->restart();
  Session& s = coach.session();
  s.click(s.find_text("Start Coaching →"));
  ASSERT_TRUE(wait_until([&] { return s.execute("return document.querySelector('.unsent-item')") != nullptr; }, 20s));
  EXPECT_TRUE(s.execute("return document.querySelector('.unsent-text').textContent").get<std::string>().starts_with(
      "Not uploaded: the recording of"));
  EXPECT_EQ(wav_fault(wav), "") << "offered before its header was repaired";
  s.click(s.find_css(".unsent-item .unsent-btn"));  // "Upload"
  ASSERT_TRUE(coach.status_is("Session saved", 60s)) << coach.seen();
  EXPECT_EQ(coach.stored().size(), 1u);
  EXPECT_TRUE(coach.left_behind().empty()) << ::testing::PrintToString(coach.left_behind());
  EXPECT_EQ(s.execute("return document.querySelector('.unsent-item')"), nullptr);
}
