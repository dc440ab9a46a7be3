#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "support/process.h"

namespace parlowick::test {

// A WebKitWebDriver server on a free loopback port. The browsers it launches
// inherit `env`.
class WebDriver {
 public:
  explicit WebDriver(const std::map<std::string, std::string>& env, const std::filesystem::path& log);
  // One W3C WebDriver request; returns the reply's "value", throws on a WebDriver error.
  Json request(const std::string& method, const std::string& path, const Json& body = nullptr);

 private:
  int port_;
  std::optional<Child> server_;
};

struct Rect {
  int x, y, width, height;
};

// One WebDriver session: launches `binary` and drives its web view.
class Session {
 public:
  Session(WebDriver& driver, const std::string& binary);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs a script in the page; returns what it returns.
  Json execute(const std::string& script, const Json& args = Json::array());
  // Runs a script whose last argument is a callback; returns what it passes to it.
  Json execute_async(const std::string& script, const Json& args = Json::array());
  // Calls the core through the page's bridge: {"ok": value} or {"error": text}.
  Json call_core(const std::string& command, const Json& args = Json::object());
  Json call_operation(const std::string& operation, const Json& args = Json::object());

  // The innermost element whose visible text is exactly `text`; waits for it to appear.
  std::string find_text(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The first element matching a CSS selector, waiting for it to appear.
  std::string find_css(const std::string& selector, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void click(const std::string& element);
  void type(const std::string& element, const std::string& text);
  std::string text(const std::string& element);

  std::string url();
  Rect window_rect();
  // Waits for the window to take a size. The page switches views at once and the window
  // follows: a click aimed before then can land on whatever the resize moves under it.
  bool window_becomes(int width, int height, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Saves a PNG of the page to the test artefacts folder; returns its path.
  std::filesystem::path screenshot(const std::string& name);

 private:
  std::string path(const std::string& rest) const { return "/session/" + id_ + rest; }
  std::string find(const std::string& using_, const std::string& value, std::chrono::milliseconds timeout);
  Json call_bridge(const std::string& method, const std::string& name, const Json& args);

  WebDriver& driver_;
  std::string id_;
};

// Where tests keep screenshots: test-artifacts in the build tree.
std::filesystem::path artifacts_dir();

}  // namespace parlowick::test
