#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace parlowick::net {

// The request could not be sent or no response head came back; what() describes it,
// beginning with "error sending request for url (<url>)" when the exchange failed.
struct RequestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A request body produced piece by piece, so that a large file is never held whole.
// `read` fills a prefix of `out` (at least one byte) and returns its length, or throws;
// its exception reaches post()'s caller unchanged.
struct StreamedBody {
  std::uint64_t size = 0;
  std::function<std::size_t(std::span<char> out)> read;
};

struct HttpResponse {
  unsigned status = 0;
  std::string content_type;  // the Content-Type header, empty when absent
  std::string body;
  std::string body_error;    // why the body could not be read whole; empty when it was
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// POSTs `body` with `headers` (Host and Content-Length are added) to an http or https
// URL on the calling thread, and reads the response. https verifies the peer against
// the system trust store with SNI and host-name checks. No timeout is set.
HttpResponse post(const std::string& url, const Headers& headers, const StreamedBody& body);

// The status with its standard reason phrase: "500 Internal Server Error".
std::string status_text(unsigned status);

// The body as UTF-8 text: decoded from a byte-order mark when there is one, else from
// the Content-Type's charset (UTF-8 when absent or unknown); bad bytes become U+FFFD.
std::string body_text(const HttpResponse& response);

}  // namespace parlowick::net
