/*
 * Makes one blocking HTTP/1.1 request to a loopback port and returns the status and body. Failed
 * connects, writes and reads throw from the Boost calls themselves.
 */
#include "ws_http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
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
  // `set` replaces: of two headers with the same name the last one stays, and a caller can
  // override the host.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  // Must come after the body is assigned, because it derives the content length from it.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  // The answer is already complete, so a server that closed first must not turn it into a failure.
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  return {res.result_int(), res.body()};
}

}  // namespace parlowick::test
