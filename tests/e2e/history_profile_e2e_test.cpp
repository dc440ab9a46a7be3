// The History and Profile tabs in the real application against the local service: an uploaded
// recording listed and opened while it is still transcribing, turning "completed" in place with
// its analysis; a live session's tips kept with it, copied as Markdown, and the bar of the
// service's progress; the résumé kept on the service; the insights; Logout.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "support/coach_app.h"
#include "support/driven_app.h"
#include "support/local_service.h"
#include "support/pulse.h"

using namespace parlowick::test;
using parlowick::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Long enough that the transcript box has to scroll.
std::string long_transcript() {
  std::string text;
  for (int turn = 1; turn <= 15; ++turn) {
    text += "Them: Question " + std::to_string(turn) + ": tell me about a time you had to change course quickly.\n";
    text += "You: In my last role we moved a launch by two weeks, and I rewrote the plan with the team.\n";
  }
  return text;
}

// What the service's stand-in analysis gives every completed session.
Json analysis_fixture() {
  return {{"summary", "## Overview\n\nA calm interview about **planning** under pressure.\n\n- Clear examples\n- Good pace"},
          {"analysis", "### Next time\n\n1. Lead with the result.\n2. Keep answers <b>under</b> two minutes."},
          {"scores", {{"overall", 84}, {"clarity", 71}, {"confidence", 55}, {"relevance", nullptr}, {"structure", 80}}},
          {"transcript", long_transcript()},
          {"insights",
           {{"strengths", {"Concrete examples from recent work", "Steady speaking pace"}},
            {"improvements", {"Lead with the outcome before the story"}},
            {"patterns", {"Answers run long when the question is open"}}}}};
}

// The local service with the stand-in analysis and processing held until `release()`, and the
// signed-in app on the Settings tab.
struct HistoryApp {
  TempDir dir{"parlowick-history-e2e"};
  fs::path gate = dir.path / "processing-gate";
  std::optional<LocalService> service;
  std::optional<DrivenApp> app;

  explicit HistoryApp(const std::string& email) {
    const fs::path fixture = dir.path / "analysis.json";
    std::ofstream(fixture) << analysis_fixture().dump();
    service.emplace(std::vector<std::string>{"--auto-confirm", "--analysis", fixture.string(), "--processing-gate",
                                             gate.string()});
    app.emplace(PARLOWICK_WEBDRIVER_BINARY, service->app_env());
    sign_up_and_in(session(), email, "secret-1");
    session().find_text("Audio Setup");
  }

  Session& session() { return app->session(); }
  void release() { std::ofstream(gate).flush(); }

  // Uploads a recording through the core's own command, as the Coach screen does after a session.
  std::string upload(int seconds) {
    const fs::path wav = write_noise_wav(dir.path / ("session-" + std::to_string(seconds) + ".wav"), seconds);
    Json token = session().execute(
        "const key = Object.keys(localStorage).find((k) => k.startsWith('sb-'));"
        "return JSON.parse(localStorage.getItem(key)).access_token;");
    Json reply = session().call_core("upload_session", {{"wavPath", wav.string()},
                                                        {"apiUrl", service->base},
                                                        {"token", token},
                                                        {"duration", seconds},
                                                        {"context", "Interview at a logistics firm"},
                                                        {"trackingId", ""}});
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return reply.value("ok", "");
  }

  Json page(const std::string& script) { return session().execute(script); }
};

}  // namespace

TEST(HistoryProfileE2e, UploadedSessionIsListedOpenedWhileTranscribingAndCompletesInPlace) {
  HistoryApp h("history@example.com");
  Session& s = h.session();
  const std::string id = h.upload(75);
  ASSERT_FALSE(id.empty());

  s.click(s.find_text("History"));
  s.find_text("Session History");
  s.find_css(".session-row");
  EXPECT_EQ(h.page("return document.querySelectorAll('.session-row').length"), 1);
  EXPECT_EQ(h.page("return document.querySelector('.session-row .session-duration').textContent"), "1:15");
  EXPECT_EQ(h.page("return document.querySelector('.session-row .badge-pending').textContent"), "TRANSCRIBING");
  s.screenshot("history-list");

  s.click(s.find_css(".session-row"));
  s.find_text("Session Detail");
  s.find_text("Transcription in progress...");
  EXPECT_EQ(h.page("return document.querySelector('.detail-meta .badge').textContent"), "TRANSCRIBING");
  s.screenshot("history-detail-transcribing");

  // Processing finishes while the detail is open: the next refresh shows it in place.
  h.release();
  EXPECT_TRUE(wait_until(
      [&] { return h.page("return document.querySelector('.detail-meta .badge').textContent") == "COMPLETED"; }, 20s));
  EXPECT_EQ(h.page("return document.querySelector('.detail-pending')"), nullptr);
  EXPECT_EQ(h.page("return document.querySelector('.detail-meta .badge').className"), "badge badge-ok");

  // Summary and feedback as Markdown, raw HTML as text.
  s.find_text("Overview");
  EXPECT_EQ(h.page("return [...document.querySelectorAll('.detail-box-title')].map((t) => t.textContent)"),
            Json::array({"Summary", "Coaching Feedback", "Transcript"}));
  EXPECT_EQ(h.page("return document.querySelectorAll('.markdown li').length"), 4);
  EXPECT_EQ(h.page("return document.querySelector('.markdown b')"), nullptr);
  EXPECT_EQ(h.page("return document.querySelectorAll('.markdown')[1].textContent.includes('<b>under</b>')"), true);

  // Scores in their order, the missing one left out, each with its grade.
  EXPECT_EQ(h.page("return [...document.querySelectorAll('.score-card')].map((c) => "
                   "[c.querySelector('.score-label').textContent, c.querySelector('.score-value').textContent, "
                   "c.querySelector('.score-value').dataset.level])"),
            Json::parse(R"([["OVERALL","84","high"],["CLARITY","71","mid"],["CONFIDENCE","55","low"],)"
                        R"(["STRUCTURE","80","high"]])"));

  // Thirty labelled lines in a box that scrolls within 200 px.
  EXPECT_EQ(h.page("return document.querySelectorAll('.transcript-line').length"), 30);
  EXPECT_EQ(h.page("return [...document.querySelectorAll('.transcript-line')].slice(0, 2).map((l) => "
                   "l.querySelector('.speaker-label').textContent)"),
            Json::array({"Them", "You"}));
  Json box = h.page(
      "const t = document.querySelector('.transcript');"
      "return {client: t.clientHeight, scroll: t.scrollHeight, overflow: getComputedStyle(t).overflowY};");
  EXPECT_LE(box["client"].get<int>(), 200);
  EXPECT_GT(box["scroll"].get<int>(), box["client"].get<int>());
  EXPECT_EQ(box["overflow"], "auto");
  // The detail column itself scrolls inside the window rather than overflowing it.
  Json column = h.page(
      "const d = document.querySelector('.detail-scroll').getBoundingClientRect();"
      "return {bottom: d.bottom, window: window.innerHeight};");
  EXPECT_LE(column["bottom"].get<double>(), column["window"].get<double>());
  s.screenshot("history-detail");
  h.page("document.querySelector('.detail-scroll').scrollTop = 1e6");
  s.screenshot("history-detail-scrolled");

  // Back to the list as it was; opening the History tab again reloads it.
  s.click(s.find_text("← Back to list"));
  s.find_text("Session History");
  s.click(s.find_text("Profile"));
  s.click(s.find_text("History"));
  EXPECT_TRUE(wait_until(
      [&] { return h.page("return document.querySelector('.session-row .badge')?.textContent") == "COMPLETED"; }, 10s));

  // The session's insights reach the profile.
  s.click(s.find_text("Profile"));
  s.find_text("Strengths");
  EXPECT_EQ(h.page("return [...document.querySelectorAll('.profile-insights')].map((c) => "
                   "[c.querySelector('.profile-section-title').textContent, c.querySelector('.profile-count').textContent])"),
            Json::parse(R"([["Strengths","2"],["Areas to improve","1"],["Patterns","1"]])"));
  s.find_text("Based on your coaching sessions. Updates after each session.");
  s.screenshot("profile-insights");
}

TEST(HistoryProfileE2e, ResumeIsKeptOnTheServiceAndLogoutReturnsToSignIn) {
  HistoryApp h("profile@example.com");
  Session& s = h.session();

  // Without a résumé on the service, the Coach screen offers none.
  s.click(s.find_text("Coach"));
  s.find_text("Start Coaching");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(h.page("return document.body.textContent.includes('Include my resume')"), false);

  s.click(s.find_text("Profile"));
  s.find_text("Signed in as");
  s.find_text("profile@example.com");
  s.find_text("No insights yet. Complete a few coaching sessions and your profile will build up automatically.");

  s.click(s.find_text("Resume / Background"));
  const std::string area = s.find_css(".profile-textarea");
  EXPECT_EQ(h.page("return document.querySelector('.btn-save').disabled"), true);
  s.type(area, "Operations lead, 9 years in logistics; led a team of 12.");
  EXPECT_EQ(h.page("return document.querySelector('.btn-save').disabled"), false);
  s.screenshot("profile-resume");
  s.click(s.find_css(".btn-save"));
  EXPECT_TRUE(wait_until([&] { return h.page("return document.querySelector('.btn-save').disabled") == true; }, 10s));
  EXPECT_EQ(h.page("return document.querySelector('.settings-error')"), nullptr);

  // A fresh Profile tab loads it from the service; the closed section marks that it has text.
  s.click(s.find_text("History"));
  s.click(s.find_text("Profile"));
  s.find_text("Signed in as");
  s.find_css(".profile-section .profile-dot");
  s.click(s.find_text("Resume / Background"));
  EXPECT_TRUE(wait_until(
      [&] {
        return h.page("return document.querySelector('.profile-textarea').value") ==
               "Operations lead, 9 years in logistics; led a team of 12.";
      },
      10s));

  // A Coach screen created now finds it.
  s.click(s.find_text("Coach"));
  s.find_text("Include my resume");

  s.click(s.find_text("Profile"));
  s.click(s.find_text("Logout"));
  s.find_text("No account? Sign up");
  EXPECT_TRUE(s.window_becomes(400, 400));
}

namespace {

Json scripted(const std::string& type, const std::string& key, const std::string& value, int after_ms) {
  return {{"after_ms", after_ms}, {"action", "text"}, {"data", {{"type", type}, {key, value}}}};
}

Json heard(const std::string& speaker, const std::string& text, int after_ms) {
  return {{"after_ms", after_ms},
          {"action", "text"},
          {"data", {{"type", "transcript"}, {"speaker", speaker}, {"text", text}, {"final", true}}}};
}

}  // namespace

TEST(HistoryProfileE2e, ALiveSessionsTipsAreKeptCopiedAsMarkdownAndItsProcessingShowsItsProgress) {
  TempDir dir{"parlowick-history-tips"};
  const fs::path fixture = dir.path / "analysis.json", gate = dir.path / "gate", analysed = dir.path / "analysis-gate";
  Json analysis = analysis_fixture();
  analysis.erase("transcript");  // the live session's own transcript is kept
  std::ofstream(fixture) << analysis.dump();
  const Json scenario = {
      {"steps",
       Json::array({{{"action", "ready"}}, heard("Them", "What are your salary expectations?", 800),
                    scripted("tip_done", "text", "[salary] → Mention: 85,000 a year plus a bonus.", 300),
                    heard("You", "I am looking for 85,000 a year.", 500),
                    scripted("tip_done", "text", "Slow down a little.", 1200)})}};
  CoachApp coach(scenario, {"--analysis", fixture.string(), "--processing-gate", gate.string(), "--analysis-gate",
                            analysed.string()});
  Session& s = coach.session();
  Child mic = coach.pulse.play_tone(PulseServer::MIC_1, 440, 0.3, 60);
  s.click(s.find_text("Start Coaching"));
  s.find_text("Slow down a little.", 20s);
  ASSERT_TRUE(coach.recording_holds(2));
  s.click(s.find_css(".btn-stop"));
  ASSERT_TRUE(coach.status_is("Session saved", 60s)) << coach.seen();
  s.click(s.find_text("View in History"));
  s.find_text("Transcription in progress...", 15s);

  // Held before processing: the bar under the pending line stands at nothing.
  auto bar = [&] {
    return s.execute(
        "const p = document.querySelector('.detail-progress');"
        "return p && p.previousElementSibling?.textContent === 'Transcription in progress...' ? "
        "p.querySelector('.detail-progress-fill').style.width : null");
  };
  EXPECT_EQ(bar(), "0%");
  // Transcribed, its analysis held: the next refreshes move the bar.
  std::ofstream(gate).flush();
  EXPECT_TRUE(wait_until([&] { return bar() == "90%"; }, 20s)) << bar();
  // The picture once the fill has slid to its place.
  wait_until(
      [&] {
        return s.execute("const p = document.querySelector('.detail-progress');"
                         "return p.firstElementChild.getBoundingClientRect().width >= 0.89 * p.getBoundingClientRect().width") ==
               true;
      },
      5s);
  s.screenshot("history-progress");
  std::ofstream(analysed).flush();
  ASSERT_TRUE(wait_until(
      [&] { return s.execute("return document.querySelector('.detail-meta .badge').textContent") == "COMPLETED"; }, 20s));
  EXPECT_EQ(s.execute("return document.querySelector('.detail-progress')"), nullptr);

  // The tips after the feedback, each with its minute into the session.
  EXPECT_EQ(s.execute("return [...document.querySelectorAll('.detail-box-title')].map((t) => t.textContent)"),
            Json::array({"Summary", "Coaching Feedback", "Tips", "Transcript"}));
  EXPECT_EQ(s.execute("return [...document.querySelectorAll('.detail-tip')].map((t) => "
                      "[t.querySelector('.detail-tip-minute').textContent, t.querySelector('.detail-tip-text').textContent])"),
            Json::parse(R"([["0 min","salary Mention: 85,000 a year plus a bonus."],["0 min","Slow down a little."]])"));
  s.execute("document.querySelector('.detail-scroll').scrollTop = 1e6");
  s.screenshot("history-tips");

  // The whole detail on the clipboard, as Markdown.
  s.click(s.find_text("Copy as Markdown"));
  std::string copied;
  EXPECT_TRUE(wait_until(
      [&] {
        try {
          copied = run_command({"xclip", "-o", "-selection", "clipboard"}, coach.app->env());
        } catch (const std::exception&) {
          copied.clear();
        }
        return copied.find("## Transcript") != std::string::npos;
      },
      10s))
      << copied;
  const std::string date = s.execute("return document.querySelector('.detail-meta .session-date').textContent");
  const std::string duration = s.execute("return document.querySelector('.detail-meta .session-duration').textContent");
  for (const std::string& part :
       {"# Live coaching session\n\n- Date: " + date + "\n- Duration: " + duration + "\n\n",
        std::string("## Summary\n\n## Overview\n\nA calm interview about **planning** under pressure."),
        std::string("## Scores\n\n- Overall: 84\n- Clarity: 71\n- Confidence: 55\n- Structure: 80\n\n"),
        std::string("## Coaching Feedback\n\n### Next time\n\n1. Lead with the result."),
        std::string("## Tips\n\n- 0 min: [salary] → Mention: 85,000 a year plus a bonus.\n- 0 min: Slow down a little.\n\n"),
        std::string("## Transcript\n\n**Them:** What are your salary expectations?\n\n**You:** I am looking for 85,000 a year.\n")}) {
    EXPECT_NE(copied.find(part), std::string::npos) << part << "\nin\n" << copied;
  }
}
