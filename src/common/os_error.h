#pragma once

// Error texts for errno values, worded the same everywhere the page and the logs show them.

#include <string>

namespace parlowick {
// The system's message for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);
}  // namespace parlowick
