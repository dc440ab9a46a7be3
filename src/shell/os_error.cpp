/*
 * Formats an errno value as the system's message followed by its number, so 2 ends in "(os error
 * 2)".
 */
#include "shell/os_error.h"

#include <cstring>

namespace parlowick {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace parlowick
