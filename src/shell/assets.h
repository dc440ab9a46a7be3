#pragma once

// The built UI compiled into the executable, and the app's URI scheme that serves it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace parlowick::shell {

// The app's own pages live under this scheme and origin.
inline constexpr std::string_view APP_SCHEME = "parlowick";
inline constexpr std::string_view APP_ORIGIN = "parlowick://app";
inline constexpr const char* ENTRY_URL = "parlowick://app/index.html";

// One Brotli-compressed file of the built UI, compiled into the executable.
struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

// Whether a page address belongs to the app's own origin.
bool is_app_url(std::string_view uri);

// The decompressed bytes of an embedded file, or nothing for an unknown path.
std::optional<std::string> asset_bytes(std::string_view path);

std::string_view content_type_for(std::string_view path);

// Serves the embedded files under the app scheme, registered secure and CORS-enabled.
void register_app_scheme(WebKitWebContext* context);

}  // namespace parlowick::shell
