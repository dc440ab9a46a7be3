#pragma once

// A blocking HTTP(S) POST client for the upload: streamed body, early answers, stall detection.

#include <chrono>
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
// beginning with "error sending request for url (<url>)" when the exchange failed
// (ending with "no data moved for 60 seconds" when it stalled, "not finished within N
// seconds" when its deadline passed).
struct RequestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The RequestError of an exchange that failed (the "error sending request" ones), as
// opposed to a URL or header that could not make a request at all.
struct SendError : RequestError {
  using RequestError::RequestError;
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
  bool answered_early = false;  // the head came before the whole request body went out
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// How long a transfer may go without a byte moving before it is given up.
constexpr std::chrono::milliseconds STALL_LIMIT = std::chrono::seconds(60);
// No overall limit: only stalls end the exchange.
constexpr std::chrono::milliseconds NO_DEADLINE = std::chrono::milliseconds::max();

// POSTs `body` with `headers` (Host and Content-Length are added) to an http or https
// URL on the calling thread, and reads the response. https verifies the peer against
// the system trust store with SNI and host-name checks. The response is read while the
// body goes out: a server that answers with a failure status before it has read the
// whole body stops the sending, and its answer is returned. A success status that came
// early counts only once the whole body went out. The exchange fails when no byte moves
// for `stall_limit`, or when it has not ended within `deadline`, from the name lookup to
// the response's last byte: a peer that keeps it going a byte at a time cannot hold it.
HttpResponse post(const std::string& url, const Headers& headers, const StreamedBody& body,
                  std::chrono::milliseconds stall_limit = STALL_LIMIT, std::chrono::milliseconds deadline = NO_DEADLINE);

// The status with its standard reason phrase: "500 Internal Server Error".
std::string status_text(unsigned status);

// The body as UTF-8 text: decoded from a byte-order mark when there is one, else from
// the Content-Type's charset (UTF-8 when absent or unknown); bad bytes become U+FFFD.
std::string body_text(const HttpResponse& response);

}  // namespace parlowick::net
