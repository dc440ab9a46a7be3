/*
 * Starts the service binary on a loopback port and gives tests the means to talk to it: a bare
 * HTTP client, the app's environment, and readers for the files it leaves. The constructor
 * launches the process and returns only once /health answers 200. Confirmation links and console
 * text are read afresh from disk on each call, so they show what has been written so far. The
 * sign-up helper works purely through the UI session.
 */
#include "support/local_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/json.h"
#include "support/test_models.h"
#include "support/webdriver.h"

namespace parlowick::test {

using namespace std::chrono_literals;

std::string http_get(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would kill the test
    // process. A short send skips the read, so the result stays empty.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      // Reads until the peer closes, which "Connection: close" asks for; Content-Length is not
      // consulted.
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, n);
    }
  }
  ::close(fd);
  return response;
}

std::string header(const std::string& response, const std::string& name) {
  auto at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // Skips CRLF, the name and ": ", so "ETag" moves 4 + 4 = 8 characters on. The name must match in
  // case.
  at += name.size() + 4;
  return response.substr(at, response.find("\r\n", at) - at);
}

namespace {

std::vector<std::string> service_argv(const TempDir& data, int port, const std::filesystem::path& capture,
                                      std::vector<std::string> extra) {
  std::vector<std::string> argv{PARLOWICK_SERVICE_BINARY, "--address", "127.0.0.1", "--port", std::to_string(port),
                                "--data-dir", data.path.string(), "--token-file", (capture / "tokens.txt").string()};
  const auto model = test_model_args();
  argv.insert(argv.end(), model.begin(), model.end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

}  // namespace

// `process` is declared after `data`, `port` and `capture`, so these are ready when its arguments
// are built; keep that order.
LocalService::LocalService(std::vector<std::string> extra_args)
    : process(service_argv(data, port, capture, std::move(extra_args)), test_model_env(), capture / "console.log") {
  // A refused connection yields an empty string, which counts as not up yet.
  bool up = wait_until([&] { return http_get(port, "/health").starts_with("HTTP/1.1 200"); }, 10s);
  if (!up) throw std::runtime_error("the local service did not start on " + base + ": " + console());
}

std::map<std::string, std::string> LocalService::app_env() const {
  Json settings{{"API_BASE_URL", base}, {"WS_URL", "ws://127.0.0.1:" + std::to_string(port) + "/ws"},
                {"AUTH_URL", base}, {"SITE_URL", base}};
  return {{"PARLOWICK_TEST_UI_SETTINGS", settings.dump()}};
}

std::string LocalService::confirmation_link(const std::string& email) const {
  std::ifstream in(data.path / "confirmation-links.txt");
  std::string link;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(email + " ")) link = line.substr(email.size() + 1);
  return link;
}

std::string LocalService::console() const {
  std::ifstream in(capture / "console.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void sign_up_and_in(Session& s, const std::string& email, const std::string& password) {
  if (!s.window_becomes(400, 400)) throw std::runtime_error("the window did not take the login size");
  s.click(s.find_text("No account? Sign up"));
  s.type(s.find_css("input[type=email]"), email);
  s.type(s.find_css("input[type=password]"), password);
  s.click(s.find_text("Sign Up"));
  s.find_text("Check your email to confirm your account");
  s.click(s.find_text("Already have an account? Sign in"));
  // The credentials are not typed again, so this relies on the form keeping them across the switch
  // of view.
  s.click(s.find_text("Sign In"));
  s.find_css(".nav-tab");
  if (!s.window_becomes(880, 620)) throw std::runtime_error("the window did not take the main view's size");
}

}  // namespace parlowick::test
