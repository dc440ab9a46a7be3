// Opening URLs and paths with the desktop's default handler, and which URLs the page may open.

#include "shell/opener.h"

#include <glib.h>

#include <array>
#include <stdexcept>

namespace parlowick::shell {
namespace {

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (g_ascii_tolower(s[i]) != prefix[i]) return false;
  return true;
}

}  // namespace

bool page_may_open(std::string_view url) {
  // A scheme is case-insensitive; the rest must be there, as in "https://*".
  for (std::string_view allowed : {"http://", "https://", "mailto:", "tel:"})
    if (starts_with_ignoring_case(url, allowed) && url.size() > allowed.size()) return true;
  return false;
}

void open_detached(const std::string& url_or_path) {
  std::array<char*, 3> argv{const_cast<char*>("xdg-open"), const_cast<char*>(url_or_path.c_str()), nullptr};
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the opener itself, so nothing is left behind.
  if (!g_spawn_async(nullptr, argv.data(), nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &error)) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(message);
  }
}

}  // namespace parlowick::shell
