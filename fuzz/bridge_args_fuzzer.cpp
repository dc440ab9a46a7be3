// The command bridge's argument reader on any JSON value: every read either gives a
// value or fails with a CommandError carrying one of the bridge's texts; nothing else
// may escape.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/args.h"

namespace {

using parlowick::Json;
using parlowick::shell::Args;
using parlowick::shell::CommandError;

// Accepts two shapes of message: the missing-key text must match in full, while for bad arguments
// only the start is fixed and whatever follows the colon is free.
bool bridge_text(const std::string& text, const std::string& key) {
  return text == "command fuzz missing required key " + key || text.starts_with("invalid args `" + key + "` for command `fuzz`: ");
}

// Tries one key as type T through both readers. A present key of the wrong type may throw from
// either, but an absent one may throw only from required.
template <class T>
void read(const Args& args, const std::string& key, bool present) {
  try {
    args.required<T>(key);
    if (!present) std::abort();
  } catch (const CommandError& e) {
    if (!bridge_text(e.what(), key)) std::abort();
  }
  try {
    // An empty result for a present key is accepted; only a value for an absent key aborts.
    if (args.optional<T>(key) && !present) std::abort();
  } catch (const CommandError& e) {
    if (!bridge_text(e.what(), key) || !present) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Malformed input gives a discarded value instead of throwing. Scalars and arrays go on, with
  // each key counted as absent.
  Json value = Json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  std::vector<std::string> keys = {"serverUrl", "absent"};
  if (value.is_object()) {
    for (const auto& item : value.items()) keys.push_back(item.key());
  }
  const Args args("fuzz", value);
  for (const auto& key : keys) {
    const bool present = value.is_object() && value.contains(key);
    read<std::string>(args, key, present);
    read<bool>(args, key, present);
    read<std::int64_t>(args, key, present);
    read<double>(args, key, present);
    read<std::vector<std::string>>(args, key, present);
  }
  return 0;
}
