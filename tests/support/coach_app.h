// The Coach tab of the driven application, as the end-to-end tests of live sessions start it.
// Header-only: it launches PARLOWICK_WEBDRIVER_BINARY, which only the end-to-end tests define.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/driven_app.h"
#include "support/local_service.h"
#include "support/pulse.h"

namespace parlowick::test {

// A desktop to run on instead of a private Xvfb, with its sound server in the desktop's session.
struct CoachDesktop {
  OnDesktop desktop;
  SoundServer sound = SoundServer::pipewire;
};

// The service, a private sound server (PulseAudio unless a desktop says otherwise) and the
// signed-in app on the Coach tab with the Settings screen's default devices (test_mic_1 and
// test_speaker.monitor). Without a scenario the service coaches offline. `sound` picks the
// sound server when no desktop brings its own.
struct CoachApp {
  TempDir dir{"parlowick-live-e2e"};
  PulseServer pulse;
  std::optional<LocalService> service;
  std::optional<DrivenApp> app;

  explicit CoachApp(std::optional<Json> scenario, std::vector<std::string> service_args = {},
                    const std::map<std::string, std::string>& extra_env = {},
                    const std::optional<CoachDesktop>& on = std::nullopt, SoundServer sound = SoundServer::pulseaudio)
      : pulse(on ? on->sound : sound, on ? on->desktop.env : std::map<std::string, std::string>{}) {
    service_args.push_back("--auto-confirm");
    if (scenario) {
      const std::filesystem::path file = dir.path / "scenario.json";
      std::ofstream(file) << scenario->dump();
      service_args.push_back("--scenario");
      service_args.push_back(file.string());
    }
    service.emplace(service_args);
    auto env = service->app_env();
    for (const auto& [key, value] : pulse.env()) env[key] = value;
    // The recordings go to a folder of this test, where it can see what is left.
    std::filesystem::create_directories(dir.path / "tmp");
    env["TMPDIR"] = (dir.path / "tmp").string();
    for (const auto& [key, value] : extra_env) env[key] = value;
    if (on) app.emplace(PARLOWICK_WEBDRIVER_BINARY, on->desktop, env);
    else app.emplace(PARLOWICK_WEBDRIVER_BINARY, env);
    Session& s = session();
    sign_up_and_in(s, "coach@example.com", "secret-1");
    s.find_text("Audio Setup");
    s.click(s.find_text("Start Coaching →"));
    s.find_text("Press Start to begin coaching");
    record_statuses();
  }

  Session& session() { return app->session(); }

  // Every status and progress text the page shows, in order, kept in the page.
  void record_statuses() {
    session().execute(
        "window.__seen = [];"
        "const note = () => {"
        "  for (const e of document.querySelectorAll('.session-status-text, .session-progress, .session-error-text')) {"
        "    const t = e.textContent; if (window.__seen[window.__seen.length - 1] !== t) window.__seen.push(t);"
        "  }"
        "};"
        "new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});");
  }

  Json seen() { return session().execute("return window.__seen"); }

  bool status_is(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait_until(
        [&] { return session().execute("return document.querySelector('.session-status-text')?.textContent") == text; },
        timeout);
  }

  // For a status that may give way to the next before a poll sees it: was it ever shown?
  bool went_through(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait_until(
        [&] {
          Json seen = this->seen();
          return seen.is_array() && std::find(seen.begin(), seen.end(), Json(text)) != seen.end();
        },
        timeout);
  }

  // An authorised GET of the service API from the page, with the signed-in user's token.
  Json api(const std::string& path) {
    return session().execute_async(
        "const [url, done] = arguments;"
        "const key = Object.keys(localStorage).find((k) => k.startsWith('sb-'));"
        "const token = JSON.parse(localStorage.getItem(key)).access_token;"
        "fetch(url, {headers: {Authorization: 'Bearer ' + token}})"
        "  .then((r) => r.json()).then(done, (e) => done({error: String(e)}));",
        Json::array({service->base + path}));
  }

  // Whether the newest recording holds `seconds` of audio (both channels), within `timeout`.
  bool recording_holds(double seconds, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    const auto bytes = static_cast<std::uintmax_t>(44 + seconds * 16000 * 2 * 2);
    return wait_until(
        [&] {
          // Named by the second they began in: the newest sorts last.
          std::string newest;
          for (const std::string& name : left_behind())
            if (name.ends_with(".wav") && name > newest) newest = name;
          std::error_code ec;
          return !newest.empty() && std::filesystem::file_size(dir.path / "tmp" / "parlowick" / newest, ec) >= bytes && !ec;
        },
        timeout);
  }

  // The service's stored recordings, and the app's recordings still on disk.
  std::vector<std::string> stored() const { return files_in(service->data.path / "recordings"); }
  std::vector<std::string> left_behind() const { return files_in(dir.path / "tmp" / "parlowick"); }

  static std::vector<std::string> files_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    return names;
  }
};

// The keyword chips shown inside `scope` (a CSS selector), in order.
inline Json keywords(Session& s, const std::string& scope) {
  return s.execute("return [...document.querySelectorAll(arguments[0] + ' .keyword')].map((k) => k.textContent)",
                   Json::array({scope}));
}

}  // namespace parlowick::test
