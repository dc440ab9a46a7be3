/*
 * Drives an app's web view over the W3C WebDriver protocol. Commands go through
 * WebDriver::request, which does one blocking HTTP exchange on loopback and turns an error reply
 * into an exception. A Session adds its id to the path of its commands, so the id must be set
 * before anything else is sent, and the WebDriver it refers to must outlive it. Waiting is done by
 * polling: the server's start, the page's load, an element's appearance and the window's size are
 * asked for again until they hold or time runs out.
 */
#include "support/webdriver.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <stdexcept>


namespace parlowick::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

namespace {

// Collects six bits per character and emits a byte once eight are there. Characters outside the
// alphabet, such as '=' padding and line breaks, are skipped, and leftover bits are dropped.
// "TQ==" gives 19 and 16, so the buffer is 19 * 64 + 16 = 1232 with 12 bits; 1232 >> 4 is 77, 'M',
// and the last four bits go unused.
std::string base64_decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    auto pos = chars.find(c);
    if (pos == std::string::npos) continue;
    buffer = (buffer << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

// Literal text inside an XPath expression.
std::string xpath_literal(const std::string& text) {
  // XPath 1.0 has no escapes inside a string literal, so the quote must be one the text lacks:
  // it's becomes "it's" in double quotes.
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  throw std::invalid_argument("text with both quote kinds");
}

// The key under which the WebDriver standard returns an element reference; find() reads the id
// from it.
constexpr const char* ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

std::filesystem::path artifacts_dir() {
  std::filesystem::path path = PARLOWICK_ARTIFACTS;
  std::filesystem::create_directories(path);
  return path;
}

WebDriver::WebDriver(const std::map<std::string, std::string>& env, const std::filesystem::path& log)
    : port_(free_port()) {
  server_.emplace(std::vector<std::string>{"WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(port_)},
                  env, log);
  bool up = wait_until(
      [&] {
        // Until the server listens, connecting throws; that counts as "not yet" and the wait goes
        // on.
        try {
          request("GET", "/status");
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      10s);
  if (!up) throw std::runtime_error("WebKitWebDriver did not start");
}

Json WebDriver::request(const std::string& method, const std::string& target, const Json& body) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1");
  // A null body sends neither content nor a content type, as for GET and DELETE; an empty object
  // is still sent as "{}".
  if (!body.is_null()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body.dump();
  }
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A screenshot comes back as one base64 string, which can exceed Beast's default limit for a
  // body.
  parser.body_limit(256 * 1024 * 1024);
  http::read(socket, buffer, parser);
  // The reply has been read by now, so an error while closing is ignored.
  beast::error_code ec;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);

  // Parsing without exceptions lets a reply that isn't JSON be reported below with its request and
  // text.
  Json reply = Json::parse(parser.get().body(), nullptr, false);
  if (reply.is_discarded() || !reply.contains("value"))
    throw std::runtime_error(method + " " + target + ": unexpected reply " + parser.get().body());
  const Json& value = reply["value"];
  if (parser.get().result_int() >= 400)
    throw std::runtime_error(method + " " + target + ": " + value.value("error", "") + ": " + value.value("message", ""));
  return value;
}

Session::Session(WebDriver& driver, const std::string& binary) : driver_(driver) {
  Json caps = {{"capabilities",
                {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", Json::array()}}}}}}}};
  id_ = driver_.request("POST", "/session", caps)["sessionId"].get<std::string>();
  // The page's bridge is installed before its scripts; wait until the page has loaded.
  bool loaded = wait_until([&] { return execute("return document.readyState") == "complete"; }, 15s);
  if (!loaded) throw std::runtime_error("the app's page did not load");
}

Session::~Session() {
  try {
    driver_.request("DELETE", path(""));
  } catch (const std::exception&) {
    // Deleting closes the app's window; WebDriver may report the window as gone.
  }
}

Json Session::execute(const std::string& script, const Json& args) {
  return driver_.request("POST", path("/execute/sync"), {{"script", script}, {"args", args}});
}

Json Session::execute_async(const std::string& script, const Json& args) {
  return driver_.request("POST", path("/execute/async"), {{"script", script}, {"args", args}});
}

// `method` picks the bridge function, "invoke" or "op". WebDriver appends its callback after the
// three arguments, hence the last one is `done`. A rejected promise also goes through `done`, so
// the caller gets {"error": ...} as a value and not an exception. JSON has no undefined, so a call
// that yields nothing gives {"ok": null}.
Json Session::call_bridge(const std::string& method, const std::string& name, const Json& args) {
  return execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__PARLOWICK__[arguments[0]](arguments[1], arguments[2])"
      "  .then((value) => done({ok: value === undefined ? null : value}), (error) => done({error}));",
      Json::array({method, name, args}));
}

Json Session::call_core(const std::string& command, const Json& args) { return call_bridge("invoke", command, args); }

Json Session::call_operation(const std::string& operation, const Json& args) {
  return call_bridge("op", operation, args);
}

std::string Session::find(const std::string& using_, const std::string& value, std::chrono::milliseconds timeout) {
  std::string found;
  std::string last_error;
  bool ok = wait_until(
      [&] {
        // A missing element is an error reply, which request() throws; it is kept for the final
        // message and the search is repeated.
        try {
          found = driver_.request("POST", path("/element"), {{"using", using_}, {"value", value}})[ELEMENT_KEY];
          return true;
        } catch (const std::exception& e) {
          last_error = e.what();
          return false;
        }
      },
      timeout);
  if (!ok) throw std::runtime_error("no element " + value + ": " + last_error);
  return found;
}

// An ancestor with no other text has the same string as its child, so the not() drops it: in
// <button><span>Save</span></button> the span is found. Since the page's text is trimmed and its
// whitespace collapsed, `text` must be in that form to match. Text with both kinds of quotes
// throws at once, without waiting.
std::string Session::find_text(const std::string& text, std::chrono::milliseconds timeout) {
  const std::string literal = xpath_literal(text);
  return find("xpath", "//*[normalize-space(.)=" + literal + " and not(*[normalize-space(.)=" + literal + "])]",
              timeout);
}

std::string Session::find_css(const std::string& selector, std::chrono::milliseconds timeout) {
  return find("css selector", selector, timeout);
}

// WebDriver wants a JSON object with each POST, even where there is nothing to say.
void Session::click(const std::string& element) { driver_.request("POST", path("/element/" + element + "/click"), Json::object()); }

void Session::type(const std::string& element, const std::string& text) {
  driver_.request("POST", path("/element/" + element + "/value"), {{"text", text}});
}

std::string Session::text(const std::string& element) {
  return driver_.request("GET", path("/element/" + element + "/text"));
}

std::string Session::url() { return driver_.request("GET", path("/url")); }

Rect Session::window_rect() {
  Json r = driver_.request("GET", path("/window/rect"));
  return {r["x"], r["y"], r["width"], r["height"]};
}

// Returns false on timeout, so the caller must check it; a failed request is not caught here,
// unlike in find().
bool Session::window_becomes(int width, int height, std::chrono::milliseconds timeout) {
  return wait_until([&] { Rect r = window_rect(); return r.width == width && r.height == height; }, timeout);
}

std::filesystem::path Session::screenshot(const std::string& name) {
  // Two animation frames: the screen then shows what the DOM showed a moment ago.
  execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  // WebKit takes the screenshot after the page's next paint. Drawn plainly (without a GPU), a
  // page that changes nothing paints nothing and the screenshot would never come: a transparent
  // pixel is added and taken away again, a paint each time, for the next two seconds.
  execute("const dot = document.createElement('div');"
          "dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none';"
          "let left = 20;"
          "const poke = setInterval(() => { dot.isConnected ? dot.remove() : document.body.appendChild(dot);"
          "  if (--left === 0) { clearInterval(poke); dot.remove(); } }, 100);");
  // The timer set above keeps running in the page while this request blocks, which gives WebKit
  // the paints it waits for.
  const std::string png = base64_decode(driver_.request("GET", path("/screenshot")));
  const auto file = artifacts_dir() / (name + ".png");
  // The temporary stream closes at the end of this statement, before the path is returned. An
  // earlier screenshot of the same name is replaced.
  std::ofstream(file, std::ios::binary) << png;
  return file;
}

}  // namespace parlowick::test
