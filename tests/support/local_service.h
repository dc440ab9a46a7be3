// The local service as the end-to-end tests start it: a free port, a private data
// directory, and the UI's build-time settings pointed at it.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/captures.h"
#include "support/process.h"

namespace parlowick::test {

class Session;

// One HTTP/1.1 GET to 127.0.0.1:port; the raw response (status line, headers, body), or empty.
std::string http_get(int port, const std::string& target);
// A response header's value, or empty.
std::string header(const std::string& response, const std::string& name);

struct LocalService {
  // `extra_args` are appended to the service's command line (for example "--auto-confirm"
  // or "--scenario", file).
  explicit LocalService(std::vector<std::string> extra_args = {});

  TempDir data{"parlowick-service"};
  int port = free_port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The console and the tokens issued, kept after the test for the secrets sweep.
  std::filesystem::path capture = new_capture_dir("service");
  Child process;

  // The environment that makes the test build of the app use this service.
  std::map<std::string, std::string> app_env() const;
  // The last confirmation link the service "mailed" to `email`, or empty.
  std::string confirmation_link(const std::string& email) const;
  // What the service printed so far.
  std::string console() const;
};

// Signs up with `email` and `password` through the sign-in view and signs in; the
// service must run with "--auto-confirm". Returns when the main view shows.
void sign_up_and_in(Session& session, const std::string& email, const std::string& password);

}  // namespace parlowick::test
