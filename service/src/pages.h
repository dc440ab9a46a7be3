#pragma once

// The product's few web pages, served by the service as plain HTML.

#include <optional>

#include "http_types.h"

namespace parlowick::service {

// The product's web pages ("/", "/auth/confirmed", "/privacy", "/terms"), or nothing for other paths.
std::optional<Response> handle_page(const Request& req);

}  // namespace parlowick::service
