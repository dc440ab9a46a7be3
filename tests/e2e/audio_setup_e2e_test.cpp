// The Settings tab in the real application with a real PulseAudio daemon: the device
// selects, the microphone and system-audio tests, Auto Setup, and "Start Coaching →".
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "support/driven_app.h"
#include "support/local_service.h"
#include "support/pulse.h"

using namespace parlowick::test;
using parlowick::Json;
using namespace std::chrono_literals;

namespace {

struct SetupApp {
  PulseServer pulse;
  LocalService service{{"--auto-confirm"}};
  std::optional<DrivenApp> app;

  SetupApp() {
    auto env = service.app_env();
    for (const auto& [key, value] : pulse.env()) env[key] = value;
    app.emplace(PARLOWICK_WEBDRIVER_BINARY, env);
    sign_up_and_in(app->session(), "setup@example.com", "secret-1");
    app->session().find_text("Audio Setup");
  }
};

// "value|text" of each option of a select, in order.
Json options(Session& s, const std::string& id) {
  return s.execute("return [...document.getElementById(arguments[0]).options].map((o) => o.value + '|' + o.textContent)",
                   Json::array({id}));
}

Json value(Session& s, const std::string& id) {
  return s.execute("return document.getElementById(arguments[0]).value", Json::array({id}));
}

// The Test/Stop button under a select.
std::string test_button(Session& s, const std::string& id) {
  return s.find_css("#" + id + " ~ .settings-test-row button");
}

// The meter's level under a select, -1 while there is none.
int meter(Session& s, const std::string& id) {
  Json v = s.execute(
      "const m = document.querySelector('#' + arguments[0] + ' ~ .settings-test-row [role=meter]');"
      "return m ? Number(m.getAttribute('aria-valuenow')) : -1",
      Json::array({id}));
  return v.get<int>();
}

bool meter_reaches(Session& s, const std::string& id, const std::function<bool(int)>& ok) {
  return wait_until([&] { return ok(meter(s, id)); }, 10s);
}

Json dialog_state(Session& s) {
  return s.execute(
      "const d = document.querySelector('[role=dialog]');"
      "if (!d) return null;"
      "return { best: [...d.querySelectorAll('.auto-device.best .auto-name')].map((e) => e.textContent),"
      "         status: d.querySelector('[role=status]')?.textContent ?? '',"
      "         text: d.textContent };");
}

bool best_is(Session& s, const std::string& name) {
  return wait_until(
      [&] {
        Json d = dialog_state(s);
        return d.is_object() && d["best"] == Json::array({name}) &&
               d["status"] == "Signal detected — confirm when ready";
      },
      10s);
}

}  // namespace

TEST(AudioSetupE2e, ListsTestsAndAutoDetectsDevicesThenStartsCoaching) {
  SetupApp setup;
  PulseServer& pulse = setup.pulse;
  Session& s = setup.app->session();

  // Microphones and monitor sources in the daemon's order; sinks are not offered.
  const Json microphones = Json::array({"test_mic_1|Test Microphone 1 (default)", "test_mic_2|Test Microphone 2"});
  const Json monitors = Json::array({"test_speaker.monitor|Monitor of Test Speaker (default)",
                                     "test_mic_1_feed.monitor|Monitor of Mic 1 feed",
                                     "test_mic_2_feed.monitor|Monitor of Mic 2 feed",
                                     "test_speaker_2.monitor|Monitor of Test Speaker 2"});
  // The listing arrives after the screen shows.
  EXPECT_TRUE(wait_until([&] { return options(s, "settings-microphone") == microphones; }, 10s))
      << options(s, "settings-microphone");
  EXPECT_EQ(options(s, "settings-system-audio"), monitors);
  EXPECT_EQ(value(s, "settings-microphone"), PulseServer::MIC_1);
  EXPECT_EQ(value(s, "settings-system-audio"), PulseServer::SPEAKER_MONITOR);
  EXPECT_EQ(value(s, "settings-language"), "multi");

  // Microphone test: the meter rises with a tone in the chosen microphone and falls when it ends.
  s.click(test_button(s, "settings-microphone"));
  s.find_text("Stop");
  EXPECT_EQ(meter(s, "settings-microphone"), 0);
  {
    Child tone = pulse.play_tone(PulseServer::MIC_1, 440, 0.5, 20);
    // A 0.5 sine: rms about 0.354, −9 dB, 85 %.
    EXPECT_TRUE(meter_reaches(s, "settings-microphone", [](int v) { return v >= 80 && v <= 90; }))
        << meter(s, "settings-microphone");
    EXPECT_EQ(s.execute("return document.getElementById('settings-system-audio').disabled"), true);
    s.screenshot("audio-setup-mic-test");
  }
  EXPECT_TRUE(meter_reaches(s, "settings-microphone", [](int v) { return v == 0; })) << meter(s, "settings-microphone");
  s.click(test_button(s, "settings-microphone"));
  EXPECT_EQ(meter(s, "settings-microphone"), -1);
  // The capture really ended: a new one may start.
  EXPECT_EQ(s.call_core("start_capture", {{"micDevice", PulseServer::MIC_1}, {"speakerDevice", nullptr}}),
            Json({{"ok", nullptr}}));
  EXPECT_EQ(s.call_core("stop_capture"), Json({{"ok", nullptr}}));

  // System-audio test on the default output's monitor.
  s.click(test_button(s, "settings-system-audio"));
  {
    Child tone = pulse.play_tone(PulseServer::SPEAKER, 660, 0.5, 20);
    EXPECT_TRUE(meter_reaches(s, "settings-system-audio", [](int v) { return v >= 80 && v <= 90; }))
        << meter(s, "settings-system-audio");
  }
  s.click(test_button(s, "settings-system-audio"));
  EXPECT_EQ(meter(s, "settings-system-audio"), -1);

  // Auto Setup finds the second microphone and the second output, neither of them a default.
  s.click(s.find_text("Auto detect"));
  s.find_text("Step 1 — Microphone");
  {
    Child tone = pulse.play_tone(PulseServer::MIC_2, 440, 0.5, 30);
    EXPECT_TRUE(best_is(s, "Test Microphone 2")) << dialog_state(s);
    s.screenshot("audio-setup-wizard-mic");
  }
  // Let the microphone's feed fall silent: its monitor is a system-audio candidate too.
  std::this_thread::sleep_for(700ms);
  s.click(s.find_text("Next →"));
  s.find_text("Step 2 — System Audio");
  s.find_text("🎤 Mic: Test Microphone 2");
  {
    Child tone = pulse.play_tone(PulseServer::SPEAKER_2, 660, 0.5, 30);
    EXPECT_TRUE(best_is(s, "Monitor of Test Speaker 2")) << dialog_state(s);
    s.click(s.find_text("Confirm"));
  }
  s.find_text("Both devices detected");
  s.find_text("🔊 Speaker: Monitor of Test Speaker 2");
  s.screenshot("audio-setup-wizard-result");
  s.click(s.find_text("Apply"));
  EXPECT_TRUE(wait_until([&] { return dialog_state(s).is_null(); }, 5s));
  EXPECT_EQ(value(s, "settings-microphone"), PulseServer::MIC_2);
  EXPECT_EQ(value(s, "settings-system-audio"), PulseServer::SPEAKER_2_MONITOR);
  // Nothing is stored before "Start Coaching →".
  EXPECT_EQ(s.execute("return localStorage.getItem('parlowick-devices')"), nullptr);

  s.click(s.find_css("#settings-language option[value='de']"));
  EXPECT_EQ(value(s, "settings-language"), "de");
  s.screenshot("audio-setup-screen");
  s.click(s.find_text("Start Coaching →"));
  EXPECT_TRUE(wait_until(
      [&] { return s.execute("return document.querySelector('.nav-tab.active').textContent") == "▶Coach"; }, 5s));
  const Json stored = Json::parse(s.execute("return localStorage.getItem('parlowick-devices')").get<std::string>());
  const Json expected = {{"micDevice", "test_mic_2"}, {"speakerDevice", "test_speaker_2.monitor"}, {"language", "de"}};
  EXPECT_EQ(stored, expected);

  // The choice survives a return to the tab.
  s.click(s.find_text("Settings"));
  s.find_text("Audio Setup");
  EXPECT_TRUE(wait_until([&] { return value(s, "settings-microphone") == PulseServer::MIC_2; }, 5s));
  EXPECT_EQ(value(s, "settings-language"), "de");
}

TEST(AudioSetupE2e, LeavingTheTabDuringASystemAudioTestStopsTheScan) {
  SetupApp setup;
  Session& s = setup.app->session();
  s.execute(
      "window.rounds = 0;"
      "window.__PARLOWICK__.listen('scan-round', () => { window.rounds += 1; });");
  auto rounds = [&] { return s.execute("return window.rounds").get<int>(); };

  s.click(test_button(s, "settings-system-audio"));
  ASSERT_TRUE(wait_until([&] { return rounds() >= 3; }, 10s));
  s.click(s.find_text("History"));
  // A round already on its way may still land; after that, silence.
  std::this_thread::sleep_for(500ms);
  const int after_leaving = rounds();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(rounds(), after_leaving);
}

namespace {

// WebDriver's codes of the keys, sent to the element that has the focus.
const std::string TAB = "\xEE\x80\x84", SHIFT = "\xEE\x80\x88", ESCAPE = "\xEE\x80\x8C";

void press_keys(Session& s, const std::string& keys) { s.type(s.find_css(":focus"), keys); }

std::string focused(Session& s) {
  return s.execute(
      "const e = document.activeElement;"
      "return (e.closest('.auto-modal') ? 'dialog: ' : 'page: ') + (e.getAttribute('aria-label') ?? e.textContent)");
}

}  // namespace

// The keyboard alone: the dialog takes the focus, Tab and Shift+Tab go round inside it, Esc
// closes it as its "✕" does, and the focus is back on "Auto detect".
TEST(AudioSetupE2e, TheAutoSetupDialogFollowsTheKeyboard) {
  SetupApp setup;
  Session& s = setup.app->session();
  s.click(s.find_text("Auto detect"));
  s.find_text("Step 1 — Microphone");
  EXPECT_EQ(focused(s), "dialog: Close");
  std::vector<std::string> round;
  for (int i = 0; i < 4; ++i) {
    press_keys(s, TAB);
    round.push_back(focused(s));
  }
  EXPECT_EQ(round, (std::vector<std::string>{"dialog: Cancel", "dialog: Skip →", "dialog: Close", "dialog: Cancel"}));
  press_keys(s, SHIFT + TAB + TAB);
  EXPECT_EQ(focused(s), "dialog: Skip →");
  s.screenshot("auto-setup-keyboard");

  press_keys(s, ESCAPE);
  EXPECT_TRUE(wait_until([&] { return s.execute("return document.querySelector('.auto-modal')") == nullptr; }, 5s));
  EXPECT_EQ(focused(s), "page: Auto detect");
  // The scan stopped with it: reopened, the dialog starts a fresh one.
  press_keys(s, "\xEE\x80\x87");  // Enter, on "Auto detect"
  s.find_text("Step 1 — Microphone");
  EXPECT_EQ(focused(s), "dialog: Close");
}
