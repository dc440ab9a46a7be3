// Both percent encoders (the upload's and the local service's) on any bytes: they agree,
// write only unreserved characters and %XX with upper-case digits, and the service's
// decoder gives the bytes back.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http_types.h"
#include "upload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string encoded = parlowick::percent_encode(bytes);
  if (encoded != parlowick::service::percent_encode(bytes)) std::abort();
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const unsigned char c = encoded[i];
    if (c == '%') {
      if (i + 2 >= encoded.size()) std::abort();
      for (std::size_t j = i + 1; j <= i + 2; ++j) {
        if (!std::isdigit(static_cast<unsigned char>(encoded[j])) && !(encoded[j] >= 'A' && encoded[j] <= 'F')) std::abort();
      }
      i += 2;
    } else if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != '~') {
      std::abort();
    }
  }
  std::string decoded;
  if (!parlowick::service::percent_decode(encoded, decoded, false) || decoded != bytes) std::abort();
  return 0;
}
