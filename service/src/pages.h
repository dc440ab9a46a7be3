#pragma once

#include <optional>

#include "http_types.h"

namespace parlowick::service {

// The product's web pages ("/", "/auth/confirmed", "/privacy", "/terms"), or nothing for other paths.
std::optional<Response> handle_page(const Request& req);

}  // namespace parlowick::service
