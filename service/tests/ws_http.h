#pragma once

// A tiny HTTP client for the coaching tests (one request on loopback, one answer), and a
// WebSocket client whose socket the test shapes, for clients the core would never be.

#include <memory>
#include <optional>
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

// A coaching connection on loopback. With `small_window` it takes in only a few KB at a time
// (small segments, a small receive buffer), so that a server whose writes nobody reads is
// soon held up.
class RawWebSocket {
 public:
  // Throws std::runtime_error when the upgrade fails.
  RawWebSocket(int port, const std::string& target, bool small_window = false);
  ~RawWebSocket();
  RawWebSocket(const RawWebSocket&) = delete;
  RawWebSocket& operator=(const RawWebSocket&) = delete;

  // False once the connection is gone.
  bool send_text(const std::string& text);
  bool send_binary(const std::string& bytes);
  // The next text message; nothing once the connection is gone.
  std::optional<std::string> read_text();
  // The closing handshake, then the end of the connection.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlowick::test
