// Request and response helpers: outside JSON, headers, JSON and redirect answers, percent coding,
// bearer tokens.

#include "http_types.h"

#include <cctype>

namespace parlowick::service {
namespace {

// Turns the raw text of a request into decoded values and builds the answers sent back.
// parse_target cuts the target at its separators first and only then has percent_decode, with
// hex_value for each digit, decode the pieces, so an encoded separator stays part of its value.
// JSON comes in through parse_outside_json, which reports failure as a discarded value that
// callers must test for, and leaves through json_response, which error_response also uses. The
// functions share no state.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> Request::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

Json parse_outside_json(std::string_view text) {
  bool too_deep = false;
  // The parser builds iteratively; a container past the limit is skipped, not built.
  Json::parser_callback_t limit = [&](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= MAX_JSON_DEPTH) {
      // Returning false only drops this container, and the rest would still parse as if it were
      // whole. The flag lets the caller of the parser refuse the text. The outermost container has
      // depth 0, so 64 nested ones pass and the 65th sets it.
      too_deep = true;
      return false;
    }
    return true;
  };
  Json parsed = Json::parse(text, limit, false);
  if (too_deep) return Json(Json::value_t::discarded);
  return parsed;
}

Response json_response(int status, const Json& body) {
  // Stored texts may hold bytes that are not UTF-8 (a query is not checked): replace, never throw.
  return Response{status, "application/json", body.dump(-1, ' ', false, Json::error_handler_t::replace), {}};
}

Response error_response(int status, const std::string& text) { return json_response(status, Json{{"error", text}}); }

Response redirect_response(const std::string& location) {
  return Response{303, "text/plain; charset=utf-8", "", {{"Location", location}}};
}

bool percent_decode(const std::string& in, std::string& out, bool plus_is_space) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be present: "%41" decodes to "A", while "%4" fails. On failure out holds
      // what was decoded so far and must not be used.
      if (i + 2 >= in.size()) return false;
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

std::string percent_encode(const std::string& in) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // As unsigned char, a byte above 127 is valid for std::isalnum and shifts to an index of 0 to
  // 15. A space, 32, becomes "%20".
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool parse_target(const std::string& target, std::string& path, std::map<std::string, std::string>& query) {
  auto q = target.find('?');
  if (!percent_decode(target.substr(0, q), path, false)) return false;
  if (q == std::string::npos) return true;
  std::string rest = target.substr(q + 1);
  std::size_t start = 0;
  // At start equal to rest.size() one last, empty pair is read and skipped; then start passes the
  // size and the loop ends.
  while (start <= rest.size()) {
    auto end = rest.find('&', start);
    if (end == std::string::npos) end = rest.size();
    std::string pair = rest.substr(start, end - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      std::string name, value;
      if (!percent_decode(pair.substr(0, eq), name, true)) return false;
      if (eq != std::string::npos && !percent_decode(pair.substr(eq + 1), value, true)) return false;
      // emplace leaves an existing entry alone, which keeps the first of repeated names. A pair
      // without "=" is stored with an empty value.
      query.emplace(name, value);
    }
    start = end + 1;
  }
  return true;
}

std::optional<std::string> bearer_token(const Request& req) {
  auto value = req.header("authorization");
  if (!value) return std::nullopt;
  const std::string prefix = "Bearer ";
  // The scheme is matched with its exact case and one space, and a header with nothing after that
  // space counts as no token.
  if (value->size() <= prefix.size() || value->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return value->substr(prefix.size());
}

}  // namespace parlowick::service
