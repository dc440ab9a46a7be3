#pragma once

// A tiny HTTP client for the coaching tests: one request on loopback, one answer.

#include <string>
#include <utility>
#include <vector>

namespace parlowick::test {

struct HttpReply {
  unsigned status = 0;
  std::string body;
};

// Throws std::runtime_error when the exchange fails.
HttpReply http_call(int port, const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "");

}  // namespace parlowick::test
