#pragma once

// Opening URLs and paths with the desktop's default handler, and which URLs the page may open.

#include <string>
#include <string_view>

namespace parlowick::shell {

// Whether the page may open this URL: http, https, mailto and tel only.
bool page_may_open(std::string_view url);

// Opens a URL or file-system path with the desktop's default handler, detached:
// the opening program is not waited for. Throws std::runtime_error with the
// opener's message when no opening program could be started.
void open_detached(const std::string& url_or_path);

}  // namespace parlowick::shell
