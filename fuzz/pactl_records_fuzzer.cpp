// The pactl listing parsers on any text: every device they report has a name, is of
// the kind asked for, and only sources are monitors.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio/linux.h"

using namespace parlowick::audio::linux;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const DefaultDevices defaults = parse_defaults(text);
  for (RecordKind kind : {RecordKind::source, RecordKind::sink}) {
    for (const auto& device : parse_records(text, kind, defaults)) {
      if (device.name.empty() || device.name.find('\n') != std::string_view::npos) std::abort();
      if (device.is_input != (kind == RecordKind::source)) std::abort();
      if (device.is_monitor && kind == RecordKind::sink) std::abort();
    }
  }
  return 0;
}
