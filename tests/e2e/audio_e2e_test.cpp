// Audio through the real application: core events reach the page's listeners.
#include <gtest/gtest.h>

#include "support/driven_app.h"
#include "support/pulse.h"

using namespace parlowick::test;
using parlowick::Json;
using namespace std::chrono_literals;

TEST(AudioE2e, PageListsDevicesAndReceivesLevelEvents) {
  PulseServer pulse;
  DrivenApp app(PARLOWICK_WEBDRIVER_BINARY, pulse.env());
  Session& s = app.session();

  Json listed = s.call_core("list_audio_devices");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  std::vector<std::string> names;
  for (const auto& d : listed["ok"]) names.push_back(d["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), PulseServer::MIC_1), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), PulseServer::SPEAKER_MONITOR), names.end());

  // Subscribe first: events are not kept for late listeners.
  s.execute(
      "window.levels = [];"
      "window.__PARLOWICK__.listen('audio-level', (level) => window.levels.push(level));");
  Child tone = pulse.play_tone(PulseServer::MIC_1, 440, 0.5, 10);
  ASSERT_EQ(s.call_core("start_capture", {{"micDevice", PulseServer::MIC_1}}), Json({{"ok", nullptr}}));
  // A 0.5-amplitude sine has an rms of about 0.354.
  bool heard = wait_until(
      [&] {
        return s.execute("return window.levels.some((l) => l.rms > 0.3 && l.rms < 0.4 && l.peak <= 1)") == true;
      },
      10s);
  EXPECT_TRUE(heard) << s.execute("return JSON.stringify(window.levels.slice(-5))");
  EXPECT_EQ(s.call_core("start_capture", {{"micDevice", PulseServer::MIC_1}}), Json({{"error", "Already capturing"}}));
  EXPECT_EQ(s.call_core("stop_capture"), Json({{"ok", nullptr}}));
  // Key order of the record as the page sees it.
  EXPECT_EQ(s.execute("return Object.keys(window.levels[0]).join(',')"), "rms,peak");
}
