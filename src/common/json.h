#pragma once

// The JSON type of the core and the tests: command results, event payloads, records.

#include <nlohmann/json.hpp>

namespace parlowick {
// Records keep the key order in which they are built.
using Json = nlohmann::ordered_json;
}  // namespace parlowick
