#pragma once

// Standard Base64 encoding, shared by the core (file imports) and the service.

#include <string>
#include <string_view>

namespace parlowick {
// Standard Base64 (RFC 4648 alphabet), "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);
}  // namespace parlowick
