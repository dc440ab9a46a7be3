// The coaching tests' clients on loopback: one HTTP exchange, and a WebSocket with its socket in the test's hands.

#include "ws_http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>
#include <stdexcept>

namespace parlowick::test {

HttpReply http_call(int port, const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(10));
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // Setting replaces a field of the same name, so a caller's header can override the host, and of
  // two equal names the last one stays.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  // Derives the content length from the body, so it must come after the body is set.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  // The answer is already read, so a server that closed first does not turn the call into a
  // failure.
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  return {res.result_int(), res.body()};
}

struct RawWebSocket::Impl {
  // Declared before the stream so that it is destroyed after it: the socket uses it to the end.
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};
};

RawWebSocket::RawWebSocket(int port, const std::string& target, bool small_window) : impl_(std::make_unique<Impl>()) {
  namespace asio = boost::asio;
  auto& socket = impl_->ws.next_layer();
  // Opened by hand rather than by connect, which leaves room to set options on the socket before
  // the connection exists.
  socket.open(asio::ip::tcp::v4());
  if (small_window) {
    // Both before the connection is made: they shape what it may hold in flight.
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    int segment = 536;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  boost::beast::error_code ec;
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
  if (ec) throw std::runtime_error("the upgrade failed: " + ec.message());
}

// Defined here, where Impl is complete, as unique_ptr needs that to delete it. No closing
// handshake is made; call close() for one.
RawWebSocket::~RawWebSocket() = default;

bool RawWebSocket::send_text(const std::string& text) {
  boost::beast::error_code ec;
  // The kind of message stays set on the stream, so each send chooses its own anew. The write
  // blocks while the connection can take no more, and success does not mean that the server has
  // read it.
  impl_->ws.text(true);
  impl_->ws.write(boost::asio::buffer(text), ec);
  return !ec;
}

bool RawWebSocket::send_binary(const std::string& bytes) {
  boost::beast::error_code ec;
  impl_->ws.binary(true);
  impl_->ws.write(boost::asio::buffer(bytes), ec);
  return !ec;
}

// Binary messages that arrive in between are read and dropped. Pings are answered inside read, so
// a test that does not read leaves them unanswered.
std::optional<std::string> RawWebSocket::read_text() {
  for (;;) {
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    impl_->ws.read(buffer, ec);
    if (ec) return std::nullopt;
    if (impl_->ws.got_text()) return boost::beast::buffers_to_string(buffer.data());
  }
}

// If the handshake fails, the error is already set and the loop is skipped; otherwise read reports
// the closed connection as an error, which ends it.
void RawWebSocket::close() {
  boost::beast::error_code ec;
  impl_->ws.close(boost::beast::websocket::close_code::normal, ec);
  // Whatever the server still sends, until its close.
  while (!ec) {
    boost::beast::flat_buffer buffer;
    impl_->ws.read(buffer, ec);
  }
}

}  // namespace parlowick::test
