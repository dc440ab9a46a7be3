// Reading the scripted "/ws" scenario file that end-to-end tests hand the service.

#include "scenario.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "http_types.h"
#include "speech.h"

namespace parlowick::service {
namespace {

// Turns the JSON text of a scenario into typed connections and steps, checking values on the way.
// load_scenario() reads the file and hands its text to parse_scenario(), which calls
// parse_connection() for each entry, and that calls parse_step() for each step. Binary payloads
// are built here, from hex digits or as a generated tone, so a step already holds its final bytes.
// A value found wrong throws ScenarioError, so no half-read scenario is returned, and
// load_scenario() adds the file name to the message.
std::string hex_bytes(const std::string& hex) {
  if (hex.size() % 2 != 0) throw ScenarioError("\"hex\" must have an even number of digits");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto digit = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      throw ScenarioError("\"hex\" has a character that is not a hexadecimal digit");
    };
    // The even length checked above keeps i + 1 in range. "41" gives 4 * 16 + 1 = 65, one byte; an
    // empty string gives no bytes.
    out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return out;
}

std::string tone_bytes(std::int64_t ms, double frequency) {
  std::string out;
  // At 24 kHz, 10 ms make 240 samples, or 480 bytes. The multiplication comes first so that the
  // integer division does not lose the fraction of a second.
  const std::int64_t n = ms * SPEECH_RATE / 1000;
  for (std::int64_t i = 0; i < n; ++i) {
    // The peak of 12000 stays well within 16 bits. The low byte is written first, whatever the
    // machine's own byte order: -2 becomes fe ff.
    auto s = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * frequency * static_cast<double>(i) / SPEECH_RATE));
    out.push_back(static_cast<char>(s & 0xff));
    out.push_back(static_cast<char>((s >> 8) & 0xff));
  }
  return out;
}

// The fallback is used only for an absent key; a present value of the wrong type or range throws.
// A number such as 5.0 is refused too, because JSON reads it as floating point.
std::int64_t integer(const Json& j, const char* key, std::int64_t fallback, std::int64_t max) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > max) {
    throw ScenarioError(std::string("\"") + key + "\" must be a whole number from 0 to " + std::to_string(max));
  }
  return it->get<std::int64_t>();
}

ScenarioStep parse_step(const Json& j) {
  if (!j.is_object()) throw ScenarioError("a step must be an object");
  ScenarioStep step;
  // The longest wait is one day, 86400000 ms.
  step.after = std::chrono::milliseconds(integer(j, "after_ms", 0, 24 * 3600 * 1000));
  auto action = j.find("action");
  if (action == j.end() || !action->is_string()) throw ScenarioError("a step needs an \"action\"");
  const auto name = action->get<std::string>();
  using A = ScenarioStep::Action;
  if (name == "ready") {
    step.action = A::ready;
  } else if (name == "text") {
    step.action = A::text;
    auto data = j.find("data");
    if (data == j.end()) throw ScenarioError("a \"text\" step needs \"data\"");
    // A string is taken without its JSON quotes, so a step can send text that is not JSON; other
    // values are written out compactly.
    step.data = data->is_string() ? data->get<std::string>() : data->dump();
  } else if (name == "binary") {
    step.action = A::binary;
    // "hex" wins when both are given; one that is not a string is passed over in favour of
    // "tone_ms".
    if (auto hex = j.find("hex"); hex != j.end() && hex->is_string()) {
      step.data = hex_bytes(hex->get<std::string>());
    } else if (j.contains("tone_ms")) {
      auto freq = j.find("frequency");
      double f = freq != j.end() && freq->is_number() ? freq->get<double>() : 440.0;
      step.data = tone_bytes(integer(j, "tone_ms", 0, 60000), f);
    } else {
      throw ScenarioError("a \"binary\" step needs \"hex\" or \"tone_ms\"");
    }
  } else if (name == "error") {
    step.action = A::error;
    auto message = j.find("message");
    if (message == j.end() || !message->is_string()) throw ScenarioError("an \"error\" step needs a \"message\"");
    step.data = message->get<std::string>();
  } else if (name == "silent") {
    step.action = A::silent;
  } else if (name == "close") {
    step.action = A::close;
    // Without "code" the field stays empty, so an unspecified code remains distinct from 1000.
    if (j.contains("code")) step.code = static_cast<int>(integer(j, "code", 1000, 4999));
  } else if (name == "cut") {
    step.action = A::cut;
  } else {
    throw ScenarioError("unknown action \"" + name + "\"");
  }
  return step;
}

ScenarioConnection parse_connection(const Json& j) {
  if (!j.is_object()) throw ScenarioError("a connection must be an object");
  ScenarioConnection c;
  if (j.contains("refuse_status")) {
    auto status = integer(j, "refuse_status", 0, 599);
    // integer() only enforces 0 to 599, so the lower bound needs its own test: 200 gets past it
    // and is refused here.
    if (status < 400) throw ScenarioError("\"refuse_status\" must be an HTTP error status (400 to 599)");
    c.refuse_status = static_cast<int>(status);
  }
  if (auto pings = j.find("pings"); pings != j.end()) {
    if (!pings->is_boolean()) throw ScenarioError("\"pings\" must be true or false");
    c.pings = pings->get<bool>();
  }
  if (auto steps = j.find("steps"); steps != j.end()) {
    if (!steps->is_array()) throw ScenarioError("\"steps\" must be a list");
    for (const auto& s : *steps) c.steps.push_back(parse_step(s));
  }
  return c;
}

}  // namespace

// With three entries, indexes 0, 1, 2 and 5 give entries 0, 1, 2 and 2. The list must not be
// empty, or size() - 1 would wrap around; parse_scenario() ensures that.
const ScenarioConnection& Scenario::for_connection(std::size_t index) const {
  return connections[std::min(index, connections.size() - 1)];
}

Scenario parse_scenario(const std::string& json_text) {
  // The last argument makes malformed text yield a discarded value instead of the library's own
  // exception, so callers see a ScenarioError.
  Json j = Json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw ScenarioError("not a JSON object");
  Scenario s;
  if (auto list = j.find("connections"); list != j.end()) {
    if (!list->is_array() || list->empty()) throw ScenarioError("\"connections\" must be a non-empty list");
    for (const auto& c : *list) s.connections.push_back(parse_connection(c));
  } else {
    // The whole object is then the one connection; {} gives one that pings and has no steps.
    s.connections.push_back(parse_connection(j));
  }
  return s;
}

Scenario load_scenario(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw ScenarioError("cannot read scenario " + file.string());
  std::stringstream text;
  text << in.rdbuf();
  try {
    return parse_scenario(text.str());
  } catch (const ScenarioError& e) {
    throw ScenarioError("scenario " + file.string() + ": " + e.what());
  }
}

}  // namespace parlowick::service
