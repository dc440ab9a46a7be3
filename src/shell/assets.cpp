// The app's URI scheme: serves the embedded, Brotli-compressed UI files from memory.

#include "shell/assets.h"

#include <brotli/decode.h>
#include <webkit2/webkit2.h>

#include <span>

namespace parlowick::shell {

// Generated at build time from the UI's build output.
extern const EmbeddedAsset EMBEDDED_ASSETS[];
extern const std::size_t EMBEDDED_ASSET_COUNT;

namespace {

// Only a dot after the last slash counts: "/index.html" gives "html", while "/a.b/c" gives an
// empty extension.
std::string_view extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

void finish(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
            std::string_view content_type) {
  // The body moves to the heap because WebKit may read it after this function returns; the GBytes
  // owns it and deletes it when its last reference goes.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response holds the stream and the stream holds the bytes, so these calls drop just the
  // local references while WebKit keeps what it still needs.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  // The scheme handler receives any host under the scheme, so the origin is checked before the
  // path is looked up.
  if (!is_app_url(uri)) return finish(request, 404, "Not Found", "Not Found", "text/plain");
  // The root is rewritten before both lookups, so "/" gets the bytes of index.html and also its
  // HTML content type.
  if (path.empty() || path == "/") path = "/index.html";
  // A file that fails to decompress gives no value either, and so ends in the same 404 as an
  // unknown path.
  if (auto bytes = asset_bytes(path)) return finish(request, 200, "OK", std::move(*bytes), content_type_for(path));
  finish(request, 404, "Not Found", "Not Found", "text/plain");
}

}  // namespace

bool is_app_url(std::string_view uri) {
  return uri.starts_with(APP_ORIGIN) && uri.size() > APP_ORIGIN.size() && uri[APP_ORIGIN.size()] == '/';
}

std::optional<std::string> asset_bytes(std::string_view path) {
  for (const EmbeddedAsset& asset : std::span(EMBEDDED_ASSETS, EMBEDDED_ASSET_COUNT)) {
    if (asset.path != path) continue;
    std::string out(asset.original_size, '\0');
    // Passed in as the buffer's capacity and set by the decoder to the number of bytes written.
    // Anything but exactly original_size is treated as a failure, so a partly filled buffer is not
    // returned.
    std::size_t decoded = out.size();
    if (BrotliDecoderDecompress(asset.size, asset.data, &decoded, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != asset.original_size)
      return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// Case is ignored, so "A.HTML" counts as html. The length comparison is needed because only the
// first e.size() characters are compared: "htmlx" matches "html" on four characters but differs in
// length, and falls to the default type.
std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
  };
  std::string_view ext = extension_of(path);
  for (auto [e, type] : types)
    if (g_ascii_strncasecmp(e.data(), ext.data(), e.size()) == 0 && e.size() == ext.size()) return type;
  return "application/octet-stream";
}

// Must run before a view of this context loads ENTRY_URL, because WebKit cannot resolve the scheme
// until then.
void register_app_scheme(WebKitWebContext* context) {
  const std::string scheme(APP_SCHEME);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace parlowick::shell
