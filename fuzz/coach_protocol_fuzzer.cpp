// decode_server_msg on any text. Whatever it accepts must come back unchanged through
// the encoder that the servers and tests use.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "coach_text/protocol.h"

using namespace parlowick::coach_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto msg = decode_server_msg(text);
  if (!msg) return 0;
  const std::string encoded = encode_server_msg(*msg);
  const auto again = decode_server_msg(encoded);
  if (!again || again->index() != msg->index() || encode_server_msg(*again) != encoded) std::abort();
  return 0;
}
