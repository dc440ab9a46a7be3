#pragma once

// A scripted "/ws" for end-to-end tests: a JSON file that replaces the built-in coaching server
// with timed steps, so that every path of the client can be reached on purpose.
//
//   {"connections": [CONNECTION, ...]}   the n-th connection follows the n-th entry (the last
//                                        one repeats); or a single CONNECTION object
//   CONNECTION: {"refuse_status": 503,   answers the upgrade with this HTTP status (optional)
//                "pings": true,          pings every 5 s until a "silent" step (default true)
//                "steps": [STEP, ...]}   run after the start message has been read
//   STEP: {"after_ms": 0, "action": ...} waits, then:
//     "ready"                              {"type":"ready"} with the tracking id
//     "text"   "data": object or string    a text frame (an object is sent as compact JSON)
//     "binary" "hex": "00ff.." | "tone_ms": N [, "frequency": F]   a binary frame (the tone is
//              24 kHz mono s16le speech-like audio)
//     "error"  "message": text             {"type":"error","message":…}, e.g. instead of "ready"
//     "silent"                             the pings stop (later steps still send)
//     "close"  ["code": N]                 a close frame, then the connection ends
//     "cut"                                the TCP connection is reset, without a close frame
// After the last step the connection stays open (pinging unless silent) until the client ends it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace parlowick::service {

struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ScenarioStep {
  enum class Action { ready, text, binary, error, silent, close, cut };
  std::chrono::milliseconds after{0};
  Action action = Action::ready;
  std::string data;         // text, binary bytes or error message
  std::optional<int> code;  // close
};

struct ScenarioConnection {
  std::optional<int> refuse_status;
  bool pings = true;
  std::vector<ScenarioStep> steps;
};

struct Scenario {
  std::vector<ScenarioConnection> connections;  // at least one
  // The entry for the connection with this index (from 0).
  const ScenarioConnection& for_connection(std::size_t index) const;
};

// Throws ScenarioError naming what is wrong.
Scenario parse_scenario(const std::string& json_text);
Scenario load_scenario(const std::filesystem::path& file);

}  // namespace parlowick::service
