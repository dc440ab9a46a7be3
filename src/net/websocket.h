#pragma once

// A WebSocket client (ws and wss) on Boost.Beast. The Beast headers stay in
// websocket.cpp; users see awaitables only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlowick::net {

// The largest message the client takes: well above a long spoken answer (30 s of
// speech is about 1.4 MB). A larger one ends the connection as a transport error,
// before its payload is read, so that a peer cannot exhaust the memory.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 16 * 1024 * 1024;

struct WsFrame {
  enum class Kind {
    text,
    binary,
    ended,      // a close frame or the end of the stream
    failed,     // a transport error; `data` holds its text
    timed_out,  // nothing, not even a ping, within the idle limit
  };
  Kind kind;
  std::string data;
};

// One client connection. Every operation runs on the executor given at construction,
// which must be a strand when the pool has several threads. One read and one write
// (or close) may be in progress at once.
class WebSocket {
 public:
  explicit WebSocket(boost::asio::any_io_executor executor);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Connects to exactly `url` (ws or wss; ports 80 and 443 unless given) and completes
  // the handshake. Throws std::runtime_error with the failure's text.
  boost::asio::awaitable<void> connect(std::string url);

  // Each message goes out as a single frame, whatever its size.
  boost::asio::awaitable<void> send_text(std::string text);
  boost::asio::awaitable<void> send_binary(std::vector<std::uint8_t> data);
  // A close frame without a status code, then the close handshake.
  boost::asio::awaitable<void> close();

  // The next text or binary frame; pings are answered inside. A transport error leaves
  // the stream unusable, so after `failed`, `ended` or `timed_out` nothing more comes.
  // With an idle limit, any frame (pings and pongs too) restarts the limit.
  boost::asio::awaitable<WsFrame> read(std::optional<std::chrono::milliseconds> idle_limit = std::nullopt);

  // Drops the connection at once, without a close frame; pending operations fail.
  // Call on the executor.
  void abort();

  const boost::asio::any_io_executor& executor() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlowick::net
