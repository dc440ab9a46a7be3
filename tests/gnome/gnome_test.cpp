// The application on GNOME Shell, the default desktop of Debian 12, judged by the compositor's own
// view of its window: kept above, out of the taskbar and in place in every view, a way back without
// a tray, a Wayland-only desktop, composited screenshots over the desktop, and a session on PipeWire.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/driven_app.h"
#include "support/gnome_desktop.h"
#include "support/local_service.h"
#include "support/pulse.h"
#include "support/tones.h"

using namespace parlowick::test;
using parlowick::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* TITLE = "Parlowick";

std::string describe(const std::vector<CompositorWindow>& windows) {
  std::ostringstream out;
  for (const auto& w : windows) {
    out << "\n  \"" << w.title << "\" pid " << w.pid << (w.client == CompositorWindow::Client::X11 ? " X11" : " Wayland")
        << " at " << w.frame.x << "," << w.frame.y << " " << w.frame.width << "x" << w.frame.height
        << (w.above ? " above" : "") << (w.skip_taskbar ? " skip-taskbar" : "") << (w.minimized ? " minimized" : "")
        << (w.focused ? " focused" : "");
  }
  return out.str();
}

// A desktop shared by the tests of a suite: the shell takes seconds to start. Each test ends its
// own app, so the next one starts on an empty desktop.
template <bool X11>
class OnGnome : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      desktop_ = std::make_unique<GnomeDesktop>(GnomeDesktopOptions{.x11 = X11});
    } catch (const std::exception& e) {
      startup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() { desktop_.reset(); }
  void SetUp() override { ASSERT_TRUE(desktop_) << "the desktop did not start: " << startup_error_; }

  GnomeDesktop& desktop() { return *desktop_; }

  // The app's window as the compositor sees it, once it exists (and has this size, when given).
  std::optional<CompositorWindow> app_window(DrivenApp& app, int width = 0, int height = 0) {
    std::optional<CompositorWindow> found;
    wait_until(
        [&] {
          const auto pid = app.app_pid();
          found = pid ? desktop().window(TITLE, *pid) : std::nullopt;
          return found && (width == 0 || (found->frame.width == width && found->frame.height == height));
        },
        20s);
    return found;
  }

  static inline std::unique_ptr<GnomeDesktop> desktop_;
  static inline std::string startup_error_;
};

using GnomeX11 = OnGnome<true>;
using GnomeWaylandOnly = OnGnome<false>;

// A PNG's pixels, for comparing what the screen showed with and without the window.
class Image {
 public:
  explicit Image(const fs::path& png) {
    GError* error = nullptr;
    pixbuf_ = gdk_pixbuf_new_from_file(png.c_str(), &error);
    if (!pixbuf_) {
      std::string text = error->message;
      g_error_free(error);
      throw std::runtime_error("cannot read " + png.string() + ": " + text);
    }
  }
  ~Image() { g_object_unref(pixbuf_); }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  int width() const { return gdk_pixbuf_get_width(pixbuf_); }
  int height() const { return gdk_pixbuf_get_height(pixbuf_); }
  std::array<int, 3> rgb(int x, int y) const {
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf_) + y * gdk_pixbuf_get_rowstride(pixbuf_) +
                      x * gdk_pixbuf_get_n_channels(pixbuf_);
    return {p[0], p[1], p[2]};
  }

 private:
  GdkPixbuf* pixbuf_;
};

// The window with a margin of the desktop around it, for the pictures of the README.
Rect around(const Rect& frame) {
  const int margin = 40;
  const int x = std::max(0, frame.x - margin), y = std::max(0, frame.y - margin);
  return {x, y, frame.x + frame.width + margin - x, frame.y + frame.height + margin - y};
}

std::string text(const std::array<int, 3>& rgb) {
  return std::to_string(rgb[0]) + "," + std::to_string(rgb[1]) + "," + std::to_string(rgb[2]);
}

bool near(const std::array<int, 3>& a, const std::array<int, 3>& b, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}

// What the screen shows of the overlay over the desktop as it was without it. The panel is
// #0f0f0f at alpha 0xeb (.app-shell in ui/src/styles.css): inside its border, at mid-height in
// its side paddings, the screen shows that colour blended over the desktop; its rounded corners
// leave the window's own corners clear, showing the desktop itself. An opaque window, a black
// background or an old frame left in the window fails one or the other.
::testing::AssertionResult panel_over_desktop(const fs::path& with_app, const fs::path& desktop_alone,
                                              const Rect& frame) {
  Image shot(with_app), before(desktop_alone);
  constexpr double alpha = 0xeb / 255.0;
  auto blended = [&](int x, int y) {
    std::array<int, 3> out{};
    const auto under = before.rgb(x, y);
    for (int i = 0; i < 3; ++i) out[i] = static_cast<int>(std::lround(0x0f * alpha + under[i] * (1 - alpha)));
    return out;
  };
  const int left = frame.x + 1, top = frame.y + 1;
  const int right = frame.x + frame.width - 2, bottom = frame.y + frame.height - 2;
  for (auto [x, y] : {std::pair{left, top}, {right, top}, {left, bottom}, {right, bottom}}) {
    if (!near(shot.rgb(x, y), before.rgb(x, y), 2))
      return ::testing::AssertionFailure() << "corner " << x << "," << y << " shows " << text(shot.rgb(x, y))
                                           << ", the desktop there is " << text(before.rgb(x, y));
  }
  const int middle = frame.y + frame.height / 2;
  for (int x : {frame.x + 4, frame.x + frame.width - 5}) {
    if (!near(shot.rgb(x, middle), blended(x, middle), 4))
      return ::testing::AssertionFailure() << "panel at " << x << "," << middle << " shows " << text(shot.rgb(x, middle))
                                           << ", the panel over the desktop there is " << text(blended(x, middle));
  }
  return ::testing::AssertionSuccess();
}

// Screenshots of the whole screen until the overlay shows as it should (a resized window is
// painted a moment after the compositor gives it its new size), then one of the window with
// some desktop around it, for the README.
void expect_screenshots(GnomeDesktop& desktop, const std::string& name, const fs::path& desktop_alone,
                        const Rect& frame) {
  const fs::path shot = artifacts_dir() / (name + "-desktop.png");
  ::testing::AssertionResult shown = ::testing::AssertionFailure();
  wait_until(
      [&] {
        desktop.screenshot(shot);
        shown = panel_over_desktop(shot, desktop_alone, frame);
        return static_cast<bool>(shown);
      },
      10s);
  EXPECT_TRUE(shown) << shot;
  desktop.screenshot(artifacts_dir() / (name + ".png"), around(frame));
}

// The local service with one scripted coaching connection, and the app on the desktop with the
// sound server's devices, its recordings in a folder of the test.
struct CoachOnDesktop {
  TempDir dir{"parlowick-gnome-coach"};
  std::optional<LocalService> service;
  std::optional<DrivenApp> app;

  CoachOnDesktop(GnomeDesktop& desktop, const PulseServer& sound, const Json& steps,
                 const std::map<std::string, std::string>& extra_env = {}) {
    std::ofstream(dir.path / "scenario.json") << Json{{"steps", steps}}.dump();
    service.emplace(std::vector<std::string>{"--auto-confirm", "--scenario", (dir.path / "scenario.json").string()});
    auto env = service->app_env();
    for (const auto& [key, value] : sound.env()) env[key] = value;
    fs::create_directories(dir.path / "tmp");
    env["TMPDIR"] = (dir.path / "tmp").string();
    for (const auto& [key, value] : extra_env) env[key] = value;
    app.emplace(PARLOWICK_WEBDRIVER_BINARY, OnDesktop{desktop.env()}, env);
  }

  Session& session() { return app->session(); }

  // From the sign-in view to the Coach tab, ready to start.
  void sign_in_to_coach_tab() {
    Session& s = session();
    sign_up_and_in(s, "gnome@example.com", "secret-1");
    s.find_text("Audio Setup");
    s.click(s.find_text("Start Coaching →"));
    s.find_text("Press Start to begin coaching");
  }

  bool status_is(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_until(
        [&] { return session().execute("return document.querySelector('.session-status-text')?.textContent") == text; },
        timeout);
  }
};

Json step(const std::string& action, int after_ms = 0) { return {{"after_ms", after_ms}, {"action", action}}; }

// Where two screenshots of the overlay differ beyond antialiasing: pixels inside `frame`, outside
// `skip`, more than 12 levels apart in a channel where the reference is flat around them (within
// 12 levels over its 3 x 3 neighbourhood). Text and edges drawn another way differ a little at
// their rims; a stale fill, a faint old text or a panel blended over itself differ on flat panel.
struct Difference {
  long beyond_antialiasing = 0;
  int x = -1, y = -1;  // the first such pixel
  std::array<int, 3> shown{}, reference{};
};

// With `everywhere`, edges count too: for telling whether two screenshots of one run agree.
Difference compare(const fs::path& shot, const fs::path& reference, const Rect& frame, const std::vector<Rect>& skip,
                   bool everywhere = false) {
  Image a(shot), b(reference);
  Difference d;
  auto skipped = [&](int x, int y) {
    return std::any_of(skip.begin(), skip.end(),
                       [&](const Rect& r) { return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height; });
  };
  for (int y = std::max(frame.y, 1); y < std::min(frame.y + frame.height, b.height() - 1); ++y)
    for (int x = std::max(frame.x, 1); x < std::min(frame.x + frame.width, b.width() - 1); ++x) {
      if (skipped(x, y) || near(a.rgb(x, y), b.rgb(x, y), 12)) continue;
      bool flat = true;
      for (int dy = -1; dy <= 1 && flat && !everywhere; ++dy)
        for (int dx = -1; dx <= 1 && flat; ++dx) flat = near(b.rgb(x + dx, y + dy), b.rgb(x, y), 12);
      if (!flat) continue;
      if (d.beyond_antialiasing++ == 0) {
        d.x = x;
        d.y = y;
        d.shown = a.rgb(x, y);
        d.reference = b.rgb(x, y);
      }
    }
  return d;
}

// The median amplitude of one frequency over the 100 ms blocks of one channel of 16 kHz
// interleaved stereo s16le, in sample units.
double amplitude(const std::string& pcm, int channel, double frequency) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size());
  std::vector<double> blocks = tone_per_block(pcm_samples(bytes, 2 * channel, 4), frequency);
  if (blocks.empty()) return 0;
  std::nth_element(blocks.begin(), blocks.begin() + blocks.size() / 2, blocks.end());
  return blocks[blocks.size() / 2] * 32768;
}

}  // namespace

TEST_F(GnomeX11, OverlayStaysAboveOutOfTheTaskbarAndInPlaceInEveryViewOverTheDesktop) {
  // The desktop alone, to compare the screen with once the app is on it.
  const fs::path desktop_alone = artifacts_dir() / "gnome-desktop.png";
  desktop().screenshot(desktop_alone);

  PulseServer pulse;
  const Json tip = {{"type", "tip_done"}, {"text", "[salary, equity] → Ask about the vesting schedule"}};
  CoachOnDesktop coach(desktop(), pulse, Json::array({step("ready"), {{"after_ms", 1500}, {"action", "text"}, {"data", tip}}}));
  DrivenApp& app = *coach.app;
  Session& s = coach.session();

  // In each view the compositor keeps the window above the others, out of the taskbar and the
  // window switcher, where the app put it, as an X11 client (GTK's X11 backend through Xwayland:
  // on Wayland a client can neither place itself nor stay on top).
  auto expect_overlay = [&](const char* view, int width, int height) -> std::optional<CompositorWindow> {
    SCOPED_TRACE(view);
    auto w = app_window(app, width, height);
    EXPECT_TRUE(w && w->frame.width == width && w->frame.height == height)
        << "no " << width << "x" << height << " window of the app; the compositor's windows:" << describe(desktop().windows());
    if (!w) return w;
    EXPECT_TRUE(w->above) << describe({*w});
    EXPECT_TRUE(w->skip_taskbar) << describe({*w});
    EXPECT_EQ(w->client, CompositorWindow::Client::X11) << describe({*w});
    EXPECT_EQ(w->frame.x, 20) << describe({*w});
    EXPECT_EQ(w->frame.y, 80) << describe({*w});
    EXPECT_FALSE(w->minimized);
    return w;
  };

  s.find_text("No account? Sign up");
  expect_overlay("sign-in view", 400, 400);

  coach.sign_in_to_coach_tab();
  expect_overlay("main view", 880, 620);

  // Sound on both sides, so that the meters move in the pictures.
  Child mic = pulse.play_tone(PulseServer::MIC_1, 440, 0.3, 60, 1.5);
  Child speaker = pulse.play_tone(PulseServer::SPEAKER, 660, 0.3, 60, 1.1);
  s.click(s.find_text("Start Coaching"));
  s.find_text("Ask about the vesting schedule", 30s);
  s.find_text("0:03", 15s);
  if (auto w = expect_overlay("main view, coaching", 880, 620))
    expect_screenshots(desktop(), "gnome-coach", desktop_alone, w->frame);

  s.click(s.find_css("[title='Compact mode']"));
  s.find_css(".session-compact .keyword");
  if (auto w = expect_overlay("compact bar", 360, 100))
    expect_screenshots(desktop(), "gnome-compact", desktop_alone, w->frame);

  s.click(s.find_css("[title='Expand']"));
  s.find_text("Ask about the vesting schedule");
  expect_overlay("main view, expanded again", 880, 620);
}

TEST_F(GnomeX11, WithoutATrayHostCloseMinimizesAndASecondLaunchShowsTheWindowAgain) {
  LocalService service;
  DrivenApp app(PARLOWICK_WEBDRIVER_BINARY, OnDesktop{desktop().env()}, service.app_env());
  Session& s = app.session();
  s.find_text("No account? Sign up");
  const auto pid = app.app_pid();
  ASSERT_TRUE(pid);
  auto shown = app_window(app);
  ASSERT_TRUE(shown) << describe(desktop().windows());
  EXPECT_FALSE(shown->minimized);

  // GNOME has no tray host: hidden, the window could not be reached again, so "×" minimizes.
  // Clicked from a script: a WebDriver click waits for the view to paint again.
  s.find_css("[title='Minimize']");
  EXPECT_EQ(s.execute("return document.querySelector(\"[title='Hide to tray']\")"), nullptr);
  s.execute("document.querySelector(\"[title='Minimize']\").click()");
  EXPECT_TRUE(wait_until([&] { auto w = desktop().window(TITLE, *pid); return w && w->minimized; }, 10s))
      << "the window is not minimized, or gone:" << describe(desktop().windows());
  // Minimized, it is in the taskbar and the overview, where the user finds it again.
  auto minimized = desktop().window(TITLE, *pid);
  EXPECT_TRUE(minimized && !minimized->skip_taskbar) << describe(desktop().windows());

  // Launching the app again, as from the launcher, hands over to the running one and exits.
  const fs::path said = artifacts_dir() / "gnome-second-launch.log";
  fs::remove(said);
  Child second({PARLOWICK_BINARY}, app.env(), said);
  const int status = second.wait(30s);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the second launch " << (status == -1 ? "is still running" : "ended with wait status " + std::to_string(status))
      << "; it said:\n" << std::ifstream(said).rdbuf();
  EXPECT_TRUE(wait_until([&] { auto w = desktop().window(TITLE, *pid); return w && !w->minimized; }, 10s))
      << "the first window was not shown again:" << describe(desktop().windows());
  // Shown again: the overlay as it was, above and out of the taskbar.
  EXPECT_TRUE(wait_until([&] { auto w = desktop().window(TITLE, *pid); return w && w->skip_taskbar && w->above; }, 10s))
      << describe(desktop().windows());
  EXPECT_EQ(app.app_pid(), pid);
  s.find_text("No account? Sign up");
}

TEST_F(GnomeWaylandOnly, WindowOpensAsAWaylandClientAndTellsHowToKeepItInView) {
  LocalService service;
  DrivenApp app(PARLOWICK_WEBDRIVER_BINARY, OnDesktop{desktop().env()}, service.app_env());
  Session& s = app.session();
  s.find_text("No account? Sign up");
  auto w = app_window(app);
  ASSERT_TRUE(w) << describe(desktop().windows());
  EXPECT_EQ(w->client, CompositorWindow::Client::Wayland) << describe({*w});

  // A Wayland client cannot keep itself above others: the page says how the user can.
  s.find_css(".platform-notice");
  s.find_text(
      "Parlowick cannot keep itself on top on this desktop. To keep it in view, press Alt+Space and choose "
      "“Always on Top”.");
  EXPECT_EQ(s.execute("return document.querySelector('.platform-notice button')?.textContent"), "Got it");
}

// PipeWire is the sound server of Debian 12's GNOME: the stack runs in the desktop's own session
// (its runtime directory and bus), where the app finds it as a desktop user's app would.
TEST_F(GnomeX11, LiveSessionOnPipeWireIsSavedWithTheMicrophoneLeftAndTheSpeakerRight) {
  PulseServer pipewire(SoundServer::pipewire, desktop().env());
  CoachOnDesktop coach(desktop(), pipewire, Json::array({step("ready")}));
  Session& s = coach.session();
  coach.sign_in_to_coach_tab();

  Child mic = pipewire.play_tone(PulseServer::MIC_1, 440, 0.3, 60);
  Child speaker = pipewire.play_tone(PulseServer::SPEAKER, 660, 0.3, 60);
  s.click(s.find_text("Start Coaching"));
  ASSERT_TRUE(coach.status_is("Listening", 20s));
  s.find_text("0:06", 20s);
  s.click(s.find_css(".btn-stop"));
  ASSERT_TRUE(coach.status_is("Session saved", 60s));

  // The upload reached the service, and nothing is left on disk.
  const fs::path recordings = coach.service->data.path / "recordings";
  std::vector<fs::path> stored;
  for (const auto& e : fs::directory_iterator(recordings)) stored.push_back(e.path());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(fs::is_empty(coach.dir.path / "tmp" / "parlowick"));

  // "You" is the left channel, "Them" the right.
  const fs::path pcm = coach.dir.path / "stored.raw";
  run_command({"ffmpeg", "-v", "error", "-i", stored[0].string(), "-f", "s16le", "-ac", "2", "-ar", "16000", pcm.string()});
  std::ifstream in(pcm, std::ios::binary);
  const std::string samples((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(samples.size(), 5u * 16000 * 4) << "less than five seconds recorded";
  const double left_mic = amplitude(samples, 0, 440), left_speaker = amplitude(samples, 0, 660);
  const double right_mic = amplitude(samples, 1, 440), right_speaker = amplitude(samples, 1, 660);
  const std::string heard = "left: 440 Hz " + std::to_string(left_mic) + ", 660 Hz " + std::to_string(left_speaker) +
                            "; right: 440 Hz " + std::to_string(right_mic) + ", 660 Hz " + std::to_string(right_speaker);
  EXPECT_GT(left_mic, 3000) << "the microphone's tone is missing on the left; " << heard;
  EXPECT_GT(right_speaker, 3000) << "the speaker's tone is missing on the right; " << heard;
  EXPECT_GT(left_mic, 20 * left_speaker) << "the speaker's tone leaks into the left channel; " << heard;
  EXPECT_GT(right_speaker, 20 * right_mic) << "the microphone's tone leaks into the right channel; " << heard;
}

// The overlay's repainted areas over the desktop, drawn plainly (as on a machine without a GPU)
// and composited: the same pixels after the practice form replaces the live one, after a meter
// falls to nothing, after the placeholder gives way to a tip, and after "Analyzing
// conversation..." ends, with the desktop showing through the panel. Only the status line (its
// dot pulses) and the timer are left out once the session runs.
TEST_F(GnomeX11, RepaintedOverlayShowsWhatTheComposedOneShowsOverTheDesktop) {
  // The desktop alone, once an app of an earlier test has gone from it.
  ASSERT_TRUE(wait_until([&] { return !desktop().window(TITLE); }, 20s)) << describe(desktop().windows());
  const fs::path desktop_alone = artifacts_dir() / "gnome-repaint-desktop.png";
  desktop().screenshot(desktop_alone);
  const Json tip = {{"type", "tip_done"}, {"text", "[salary, equity] → Ask about the vesting schedule"}};
  const Json heard = {{"type", "transcript"}, {"speaker", "Them"}, {"text", "And what else?"}, {"final", true}};
  const Json nothing = {{"type", "tip_done"}, {"text", ""}};
  // Long gaps, so that each state is seen before the next one comes.
  const Json steps = Json::array({step("ready"), {{"after_ms", 15000}, {"action", "text"}, {"data", tip}},
                                  {{"after_ms", 8000}, {"action", "text"}, {"data", heard}},
                                  {{"after_ms", 8000}, {"action", "text"}, {"data", nothing}}});
  const char* const STATES[] = {"practice-form", "meters-fallen", "tip-shown", "analyzing-ended"};
  std::vector<Rect> skip;
  Rect frame{};

  // One run of the app: a screenshot of each state, then the areas left out.
  auto run = [&](const std::string& drawing, const std::map<std::string, std::string>& mode) {
    SCOPED_TRACE(drawing);
    PulseServer pulse;
    CoachOnDesktop coach(desktop(), pulse, steps, mode);
    Session& s = coach.session();
    coach.sign_in_to_coach_tab();
    auto w = app_window(*coach.app, 880, 620);
    ASSERT_TRUE(w) << describe(desktop().windows());
    frame = w->frame;
    skip.clear();
    // Each state once nothing moves but what pulses for ever (the dot, "Analyzing conversation...").
    auto settled = [&] {
      return s.execute("return document.getAnimations().every(a => a.playState !== 'running' ||"
                       " a.effect.getComputedTiming().iterations === Infinity)") == true;
    };
    // What the screen shows once it has caught up: two screenshots with a step of the timer (or
    // a moment, without one) between them that agree outside the areas left out.
    auto shoot = [&](const char* state, const std::string& still_shown) {
      ASSERT_TRUE(wait_until(settled, 5s));
      const fs::path shot = artifacts_dir() / ("gnome-repaint-" + drawing + "-" + state + ".png");
      const fs::path before = artifacts_dir() / ("gnome-repaint-" + drawing + "-" + state + "-before.png");
      desktop().screenshot(before);
      const bool caught_up = wait_until(
          [&] {
            const Json clock = s.execute("return document.querySelector('.session-timer')?.textContent ?? null");
            if (clock.is_null())
              s.execute_async("const done = arguments[0]; setTimeout(() => requestAnimationFrame(() => done(true)), 300);");
            else
              wait_until([&] { return s.execute("return document.querySelector('.session-timer').textContent") != clock; }, 3s);
            desktop().screenshot(shot);
            const bool same = compare(shot, before, frame, skip, true).beyond_antialiasing == 0;
            fs::rename(shot, before);
            return same;
          },
          15s);
      fs::rename(before, shot);
      ASSERT_TRUE(caught_up) << "the screen kept changing; the last screenshot is " << shot;
      ASSERT_TRUE(s.execute("return document.body.textContent.includes(arguments[0])", Json::array({still_shown})) == true)
          << "the next state came before the screenshot of " << state << " was taken";
    };
    // The practice form replaces the live one's placeholder and marks the other card.
    s.click(s.find_text("Practice Interview"));
    s.find_text("Configure your interview and press Start");
    shoot(STATES[0], "Configure your interview and press Start");
    s.click(s.find_text("Live Coaching"));
    s.find_text("Press Start to begin coaching");

    Child mic = pulse.play_tone(PulseServer::MIC_1, 440, 0.5, 60);
    Child speaker = pulse.play_tone(PulseServer::SPEAKER, 660, 0.5, 60);
    s.click(s.find_text("Start Coaching"));
    ASSERT_TRUE(coach.status_is("Listening", 20s));
    for (const char* css : {".session-status", ".session-timer"}) {
      const Json r = s.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                               " return [r.x, r.y, r.width, r.height]", Json::array({css}));
      skip.push_back({frame.x + static_cast<int>(r[0].get<double>()) - 2, frame.y + static_cast<int>(r[1].get<double>()) - 2,
                      static_cast<int>(r[2].get<double>()) + 4, static_cast<int>(r[3].get<double>()) + 4});
    }
    auto fills = [&] {
      return s.execute("return [...document.querySelectorAll('.session-level-fill')].map(e => e.style.width)");
    };
    auto risen = [&] {
      return s.execute("return [...document.querySelectorAll('.session-level-fill')]"
                       ".every(e => parseFloat(e.style.width) > 30)") == true;
    };
    ASSERT_TRUE(wait_until(risen, 15s)) << "the meters did not rise: " << fills().dump();
    mic.stop();
    speaker.stop();
    ASSERT_TRUE(wait_until([&] { return fills() == Json::array({"0%", "0%"}); }, 10s)) << "the meters stay at " << fills().dump();
    shoot(STATES[1], "Listening for conversation...");
    s.find_text("Ask about the vesting schedule", 30s);
    shoot(STATES[2], "Ask about the vesting schedule");
    s.find_text("Analyzing conversation...", 20s);
    ASSERT_TRUE(wait_until([&] { return s.execute("return document.querySelector('.tip-thinking')") == nullptr; }, 20s));
    shoot(STATES[3], "Ask about the vesting schedule");

    s.click(s.find_css(".btn-stop"));
    coach.status_is("Session saved", 60s);
  };
  run("composited", {{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}});
  if (HasFatalFailure()) return;
  run("plain", {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});
  if (HasFatalFailure()) return;

  for (const char* state : STATES) {
    SCOPED_TRACE(state);
    const fs::path plain = artifacts_dir() / (std::string("gnome-repaint-plain-") + state + ".png");
    const fs::path composited = artifacts_dir() / (std::string("gnome-repaint-composited-") + state + ".png");
    EXPECT_TRUE(panel_over_desktop(composited, desktop_alone, frame)) << composited;
    EXPECT_TRUE(panel_over_desktop(plain, desktop_alone, frame)) << plain;
    const Difference d = compare(plain, composited, frame, skip);
    EXPECT_EQ(d.beyond_antialiasing, 0) << "first at " << d.x << "," << d.y << ": " << text(d.shown)
                                        << " drawn plainly, " << text(d.reference) << " composited; " << plain;
  }
}
