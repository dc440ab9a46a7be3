// Error texts for errno values, worded the same everywhere the page and the logs show them.

#include "common/os_error.h"

#include <cstring>

namespace parlowick {

std::string os_error_text(int err) {
  // The untranslated text: GTK sets the user's locale, which would translate strerror's.
  const char* text = strerrordesc_np(err);
  return std::string(text ? text : "Unknown error") + " (os error " + std::to_string(err) + ")";
}

}  // namespace parlowick
