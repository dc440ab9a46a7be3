#pragma once

// Plain request and response records, so that the handlers need no networking headers, and the
// parse of JSON from outside.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace parlowick::service {

using Json = nlohmann::ordered_json;

struct Request {
  std::string method;
  std::string path;                                  // percent-decoded, without the query
  std::map<std::string, std::string> query;          // decoded; the first of repeated names
  std::map<std::string, std::string> headers;        // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// JSON from outside (a body, a message, a token): discarded when it is malformed or nested more
// than MAX_JSON_DEPTH deep. What it gives may be copied, compared and dumped without running
// out of stack, which deeper nesting would.
inline constexpr int MAX_JSON_DEPTH = 64;
Json parse_outside_json(std::string_view text);

Response json_response(int status, const Json& body);
// {"error": text}, the service API's form of a failure.
Response error_response(int status, const std::string& text);
Response redirect_response(const std::string& location);

// Splits a request target into its decoded path and query. Returns false for bad percent-encoding.
bool parse_target(const std::string& target, std::string& path, std::map<std::string, std::string>& query);
bool percent_decode(const std::string& in, std::string& out, bool plus_is_space);
std::string percent_encode(const std::string& in);

// The value of an "Authorization: Bearer …" header, or nothing.
std::optional<std::string> bearer_token(const Request& req);

}  // namespace parlowick::service
