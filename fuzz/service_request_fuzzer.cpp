// The local service's request handling on any request: the target's path and query,
// the headers (including the access token) and the body, through the auth endpoints,
// the upload's head check and the service API, against a real store in a temporary
// directory. The input is "METHOD TARGET", header lines, an empty line, then the body.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "api.h"
#include "auth.h"
#include "http_types.h"
#include "processing.h"
#include "store.h"

namespace fs = std::filesystem;
using namespace parlowick::service;

namespace {

struct Fixture {
  fs::path dir;
  std::unique_ptr<Db> db;
  std::unique_ptr<Processing> processing;  // never started: uploads only queue
  std::unique_ptr<Service> svc;
  Caller caller;

  Fixture() {
    char pattern[] = "/tmp/parlowick-fuzz-XXXXXX";
    dir = ::mkdtemp(pattern);
    db = open_store(dir / "parlowick.db");
    processing = std::make_unique<Processing>(dir / "parlowick.db", dir, nullptr);
    svc.reset(new Service{Options{}, "http://127.0.0.1:8470", "fuzz-secret", dir, dir / "links.txt", *db, *processing});
    const User user = create_user(*db, "fuzz@example.com", "", "{}", "");
    caller = {user.id, create_auth_session(*db, user.id, "fuzz-refresh-hash")};
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

std::string_view next_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view start = next_line(rest);
  const auto space = start.find(' ');
  if (space == std::string_view::npos) return 0;
  Request req;
  req.method = start.substr(0, space);
  if (!parse_target(std::string(start.substr(space + 1)), req.path, req.query)) return 0;
  for (std::string_view line = next_line(rest); !line.empty(); line = next_line(rest)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return 0;
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    req.headers.emplace(std::move(name), std::string(value));
  }
  req.body = rest;

  Response res;
  if (req.path.starts_with("/auth/v1/")) {
    res = handle_auth(*fixture.svc, req);
  } else if (is_upload(req)) {
    UploadHead head;
    if (auto refused = check_upload_head(req, head)) res = *refused;
    else if (head.extension != "ogg" && head.extension != "wav") std::abort();
  } else {
    AuthFailure failure;
    if (authenticate(*fixture.svc, req, failure)) std::abort();  // no valid token can be guessed
    res = handle_api(*fixture.svc, req, fixture.caller);
  }
  if (res.status < 100 || res.status > 599) std::abort();
  return 0;
}
