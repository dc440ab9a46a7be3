// The bridge against pages that are not the app's: a page of another origin shown in the
// window cannot reach the core, the app's page loads nothing of another origin, and the
// opener refuses what is not a web, mail or phone link.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/driven_app.h"
#include "upload/http_test_server.h"

using namespace parlowick::test;
using parlowick::Json;
using namespace std::chrono_literals;

namespace {

constexpr const char* APP_PAGE = "parlowick://app/index.html";

HttpTestServer& serving_a_page(HttpTestServer& server) {
  server.respond_with({200, "text/html; charset=utf-8", "<!doctype html><title>Elsewhere</title><p>Another origin</p>"});
  return server;
}

// Straight into the channel under the page's API, as any script of the page could.
Json post_raw(Session& s, const std::string& kind, const std::string& name, const Json& args) {
  return s.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.webkit.messageHandlers.parlowick.postMessage({kind: arguments[0], name: arguments[1], args: arguments[2]})"
      "  .then((text) => { const r = JSON.parse(text); done(r.ok ? {ok: r.value} : {error: r.error}); },"
      "        (e) => done({rejected: String(e)}));",
      Json::array({kind, name, args}));
}

}  // namespace

TEST(Bridge, APageOfAnotherOriginCannotCallTheCore) {
  HttpTestServer site;
  serving_a_page(site);
  DrivenApp app(PARLOWICK_WEBDRIVER_BINARY, {{"PARLOWICK_TEST_FOREIGN_ORIGIN", site.base_url()}});
  Session& s = app.session();
  const auto file = app.home() / "notes.txt";
  std::ofstream(file) << "abc";
  // From the app's own page, through either path, the call goes through.
  ASSERT_EQ(s.call_core("read_file_bytes", {{"path", file.string()}, {"maxBytes", 1024}}), Json({{"ok", "YWJj"}}));
  ASSERT_EQ(post_raw(s, "command", "read_file_bytes", {{"path", file.string()}, {"maxBytes", 1024}}), Json({{"ok", "YWJj"}}));

  const std::string foreign = site.base_url() + "/page.html";
  s.execute("window.location.href = arguments[0];", Json::array({foreign}));
  ASSERT_TRUE(wait_until([&] { return s.url() == foreign; }, 10s)) << s.url();
  s.find_text("Another origin");

  const Json refused{{"error", "refused: only the app's own pages may call the core"}};
  const struct {
    const char* kind;
    const char* name;
    Json args;
  } calls[] = {
      {"command", "read_file_bytes", {{"path", file.string()}, {"maxBytes", 1024}}},
      {"command", "open_log_dir", Json::object()},
      {"command", "start_capture", Json::object()},
      {"op", "app.version", Json::object()},
      {"op", "window.hide", Json::object()},
      {"op", "opener.open_url", {{"url", "https://example.com/"}}},
  };
  for (const auto& c : calls) {
    const Json through_api = std::string(c.kind) == "command" ? s.call_core(c.name, c.args)
                                                              : s.call_operation(c.name, c.args);
    EXPECT_EQ(through_api, refused) << c.name;
    EXPECT_EQ(post_raw(s, c.kind, c.name, c.args), refused) << c.name;
  }
  // None of them did anything behind the refusal.
  EXPECT_EQ(app.map_state(), "IsViewable");
  EXPECT_TRUE(app.opened().empty());
}

TEST(Bridge, TheAppPageLoadsNothingFromAnotherOrigin) {
  HttpTestServer elsewhere;
  serving_a_page(elsewhere);
  DrivenApp app(PARLOWICK_WEBDRIVER_BINARY);
  Session& s = app.session();
  const char* attempts[] = {
      "const f = document.createElement('iframe'); f.src = arguments[0] + '/frame'; document.body.appendChild(f);",
      "const f = document.createElement('form'); f.method = 'post'; f.action = arguments[0] + '/form';"
      "document.body.appendChild(f); f.submit();",
      "const m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0;url=' + arguments[0] + '/refresh';"
      "document.head.appendChild(m);",
      "window.open(arguments[0] + '/popup', '_self');",
  };
  for (const char* script : attempts) s.execute(script, Json::array({elsewhere.base_url()}));
  // A load that got through would reach the server at once (the test above shows it can).
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(elsewhere.connections(), 0u);
  EXPECT_EQ(s.url(), APP_PAGE);
}

TEST(Bridge, TheOpenerRefusesFileFtpAndJavascriptUrls) {
  DrivenApp app(PARLOWICK_WEBDRIVER_BINARY);
  Session& s = app.session();
  for (const std::string url : {"file:///etc/passwd", "ftp://example.com/x", "javascript:void(0)"}) {
    EXPECT_EQ(s.call_operation("opener.open_url", {{"url", url}}), Json({{"error", "not allowed to open " + url}}));
    // Nor does a link to it that the user clicks go to the opener.
    s.execute(
        "const a = document.createElement('a'); a.href = arguments[0]; a.textContent = 'Refused link';"
        "a.style.cssText = 'position:fixed;top:0;left:0;z-index:99999;background:#fff';"
        "document.body.appendChild(a);",
        Json::array({url}));
    s.click(s.find_text("Refused link"));
    s.execute("document.querySelectorAll('a').forEach((a) => a.textContent === 'Refused link' && a.remove());");
    EXPECT_EQ(s.url(), APP_PAGE) << url;
  }
  // A web link clicked last reaches the opener, so the ones before had their chance to.
  s.execute(
      "const a = document.createElement('a'); a.href = 'https://example.com/help'; a.textContent = 'Web link';"
      "a.style.cssText = 'position:fixed;top:0;left:0;z-index:99999;background:#fff';"
      "document.body.appendChild(a);");
  s.click(s.find_text("Web link"));
  EXPECT_TRUE(wait_until([&] { return !app.opened().empty(); }, 5s));
  EXPECT_EQ(app.opened(), std::vector<std::string>{"https://example.com/help"});
}
