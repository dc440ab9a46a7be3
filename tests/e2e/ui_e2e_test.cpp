// The web UI in the real application against the local service: sign-up, the
// confirmation link, sign-in, the persisted session, the window sizes per view.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/driven_app.h"
#include "support/local_service.h"

using namespace parlowick::test;
using parlowick::Json;
using namespace std::chrono_literals;

TEST(Ui, NewUserSignsUpConfirmsSignsInAndStaysSignedIn) {
  LocalService service;
  DrivenApp app(PARLOWICK_WEBDRIVER_BINARY, service.app_env());
  Session& s = app.session();
  const std::string email = "ana.new@example.com";

  s.find_text("No account? Sign up");
  EXPECT_TRUE(s.window_becomes(400, 400));
  s.find_text("v1.1.0");
  s.screenshot("ui-sign-in");

  // The engine's own validation refuses five password characters before any request.
  s.type(s.find_css("input[type=email]"), email);
  s.type(s.find_css("input[type=password]"), "12345");
  s.click(s.find_text("Sign In"));
  EXPECT_EQ(s.execute("return document.querySelector('input[type=password]').validity.tooShort"), true);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(s.execute("return document.querySelector('.settings-error')"), nullptr);

  // Sign up with six; the fields stay as typed across the mode switch.
  s.click(s.find_text("No account? Sign up"));
  s.find_text("Create account");
  s.type(s.find_css("input[type=password]"), "6");
  s.click(s.find_text("Sign Up"));
  s.find_text("Check your email to confirm your account");
  s.screenshot("ui-sign-up-notice");

  // Not confirmed yet: the service's own words.
  s.click(s.find_text("Already have an account? Sign in"));
  EXPECT_EQ(s.execute("return document.querySelector('.settings-error')"), nullptr);
  EXPECT_EQ(s.execute("return document.querySelector('input[type=email]').value"), email);
  s.click(s.find_text("Sign In"));
  s.find_text("Email not confirmed");

  // The link the service printed confirms the address and leads to the site's page.
  const std::string link = service.confirmation_link(email);
  ASSERT_TRUE(link.starts_with(service.base + "/auth/v1/verify?")) << link;
  const std::string confirmed = http_get(service.port, link.substr(service.base.size()));
  EXPECT_TRUE(confirmed.starts_with("HTTP/1.1 30")) << confirmed;
  EXPECT_EQ(header(confirmed, "Location"), service.base + "/auth/confirmed");

  s.click(s.find_text("Sign In"));
  s.find_text("Audio Setup");
  EXPECT_TRUE(s.window_becomes(880, 620));
  EXPECT_EQ(s.execute("return document.querySelector('.nav-tab.active').textContent"), "⚙Settings");
  // The service is reachable and names this version as current: no banner.
  EXPECT_EQ(s.execute("return document.querySelector('.server-banner, .update-banner')"), nullptr);
  s.find_text("v1.1.0");
  s.screenshot("ui-main");

  // The session persists: a restart goes straight to the main view.
  app.restart();
  Session& again = app.session();
  again.find_text("Audio Setup");
  EXPECT_TRUE(again.window_becomes(880, 620));
  EXPECT_EQ(again.execute("return document.querySelector('input[type=password]')"), nullptr);

  // No tray host on this display: "×" offers to minimize, since a hidden window could not be reached.
  again.find_css("[title='Minimize']");
  EXPECT_EQ(again.execute("return document.querySelector(\"[title='Hide to tray']\")"), nullptr);
  again.find_text("Audio Setup");

  // The site's pages open in the system browser, not in the overlay.
  again.click(again.find_text("Profile"));
  again.click(again.find_text("Privacy"));
  EXPECT_TRUE(wait_until([&] { return !app.opened().empty(); }, 5s));
  EXPECT_EQ(app.opened(), std::vector<std::string>{service.base + "/privacy"});
  EXPECT_EQ(again.url(), "parlowick://app/index.html");
  again.screenshot("ui-profile");
}

TEST(Ui, MainViewTellsWhenTheServerIsUnreachable) {
  LocalService service;
  DrivenApp app(PARLOWICK_WEBDRIVER_BINARY, service.app_env());
  Session& s = app.session();
  // A confirmed account, and a session stored by the app.
  ASSERT_TRUE(s.window_becomes(400, 400));
  s.click(s.find_text("No account? Sign up"));
  s.type(s.find_css("input[type=email]"), "bo@example.com");
  s.type(s.find_css("input[type=password]"), "secret-1");
  s.click(s.find_text("Sign Up"));
  s.find_text("Check your email to confirm your account");
  http_get(service.port, service.confirmation_link("bo@example.com").substr(service.base.size()));
  s.click(s.find_text("Already have an account? Sign in"));
  s.click(s.find_text("Sign In"));
  s.find_text("Audio Setup");

  // With the service gone, the next start still opens the main view, with the banner.
  service.process.stop();
  app.restart();
  app.session().find_text("Server unreachable");
  app.session().find_text("Audio Setup");
  app.session().screenshot("ui-main-server-unreachable");
}
