// One HTTP(S) POST on its own io_context: the body streams out while a watchdog looks for stalls.

#include "net/http_client.h"

#include <glib.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <exception>
#include <optional>
#include <sstream>
#include <type_traits>

#include "net/tls.h"

namespace parlowick::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t BODY_PIECE = 64 * 1024;
// A response body is read whole: bound it so that a misbehaving server cannot
// exhaust memory.
constexpr std::uint64_t RESPONSE_BODY_LIMIT = 16 * 1024 * 1024;
constexpr std::uint32_t RESPONSE_HEADER_LIMIT = 64 * 1024;

struct Target {
  bool tls = false;
  std::string host;         // for the name lookup and the certificate check, IPv6 without brackets
  std::string port;
  std::string host_header;  // as written in the URL
  std::string path_and_query;
};

Target parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) throw RequestError("builder error for url (" + url + "): " + parsed.error().message());
  const auto& u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    throw RequestError("builder error for url (" + url + "): URL scheme is not allowed");
  }
  t.host = u.host_address();
  if (t.host.empty()) throw RequestError("builder error for url (" + url + "): empty host");
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.path_and_query = std::string(u.encoded_target());
  if (!t.path_and_query.starts_with('/')) t.path_and_query.insert(0, "/");
  return t;
}

SendError sending_error(const std::string& url, const std::string& why) {
  return SendError("error sending request for url (" + url + "): " + why);
}

using Clock = std::chrono::steady_clock;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// The watchdog looks this many times per stall limit, so that a stall is noticed
// soon after the limit.
constexpr int WATCH_TICKS = 10;

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 != 0) return std::to_string(d.count()) + " milliseconds";
  const auto seconds = d.count() / 1000;
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// Bytes written to the socket that the peer has not acknowledged yet; -1 when unknown.
int send_queue(tcp::socket* socket) {
  int queued = -1;
  if (!socket || !socket->is_open() || ::ioctl(socket->native_handle(), SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

// One request on an io_context of its own, run on the calling thread. The request goes
// out while the response comes in, and a watchdog closes the connection once no byte
// has moved for the stall limit. Single-threaded: nothing here needs a lock.
struct Transfer {
  Transfer(std::chrono::milliseconds limit, std::chrono::milliseconds deadline)
      : stall_limit(limit), deadline(deadline) {}

  asio::io_context io;
  tcp::resolver resolver{io};
  tcp::socket* socket = nullptr;  // the connection's TCP layer
  std::chrono::milliseconds stall_limit;
  std::chrono::milliseconds deadline;
  asio::steady_timer watchdog{io};
  const Clock::time_point started = Clock::now();
  Clock::time_point last_progress = started;
  int queued = -1;  // the send queue when the watchdog last looked

  bool finished = false;  // the exchange is over and the connection closed
  bool stalled = false;  // or out of time
  std::optional<std::string> failure;  // why the exchange failed; the first reason counts
  std::exception_ptr body_error;      // what the request body's reader threw
  bool sent = false;                  // the whole request went out
  bool head = false;                  // the response head came
  bool received = false;              // the response was read, whole or not
  HttpResponse response;

  // The server's answer is no success, so the rest of the body is not wanted.
  bool refused() const { return head && (response.status < 200 || response.status > 299); }
  void progress() { last_progress = Clock::now(); }
  void fail(std::string why) {
    if (!failure) failure = std::move(why);
  }
  bool out_of_time = false;
  std::string why(const error_code& ec) const {
    if (out_of_time) return "not finished within " + duration_text(deadline);
    return stalled ? "no data moved for " + duration_text(stall_limit) : ec.message();
  }
  void close() {
    error_code ignored;
    resolver.cancel();
    if (socket) socket->close(ignored);
  }
  void finish() {
    finished = true;
    close();
    watchdog.cancel();
  }
};

asio::awaitable<void> watch(Transfer& t) {
  const auto tick = std::max<std::chrono::milliseconds>(std::min(t.stall_limit, t.deadline) / WATCH_TICKS,
                                                        std::chrono::milliseconds(1));
  while (!t.finished) {
    t.watchdog.expires_after(tick);
    co_await t.watchdog.async_wait(as_result);
    if (t.finished) co_return;
    // Bytes that the peer acknowledges leave the send queue: they move although no write
    // completes, as when the rest of the body fits in the kernel's buffers.
    if (const int queued = send_queue(t.socket); queued != t.queued) {
      t.queued = queued;
      t.progress();
    }
    const auto now = Clock::now();
    if (t.deadline != NO_DEADLINE && now - t.started >= t.deadline) t.out_of_time = true;
    if (t.out_of_time || now - t.last_progress >= t.stall_limit) {
      t.stalled = true;
      t.fail(t.why({}));
      t.close();
      co_return;
    }
  }
}

asio::awaitable<bool> connect(Transfer& t, const Target& target, tcp::socket& socket) {
  auto [resolve_ec, endpoints] = co_await t.resolver.async_resolve(target.host, target.port, as_result);
  // Checked apart from the error: connecting would reopen a socket that a stall closed.
  if (resolve_ec || t.stalled) {
    t.fail(t.why(resolve_ec));
    co_return false;
  }
  t.progress();
  auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, as_result);
  if (ec) {
    t.fail(t.why(ec));
    co_return false;
  }
  t.progress();
  co_return true;
}

// Writes all of `data`; each piece that goes out counts as progress.
template <class Stream>
asio::awaitable<error_code> write_all(Stream& stream, Transfer& t, asio::const_buffer data) {
  while (data.size() > 0) {
    auto [ec, n] = co_await stream.async_write_some(data, as_result);
    if (ec) co_return ec;
    t.progress();
    data += n;
  }
  co_return error_code{};
}

template <class Stream>
asio::awaitable<void> send_request(Stream& stream, Transfer& t, const std::string& head, const StreamedBody& body) {
  error_code ec = co_await write_all(stream, t, asio::buffer(head));
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(BODY_PIECE, std::max<std::uint64_t>(body.size, 1))));
  std::uint64_t left = body.size;
  while (!ec && left > 0 && !t.refused() && !t.finished) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left));
    std::size_t got = 0;
    try {
      got = body.read(std::span(piece.data(), want));
      if (got == 0 || got > want) throw std::logic_error("request body reader returned no data");
    } catch (...) {
      t.body_error = std::current_exception();
      t.finish();
      co_return;
    }
    ec = co_await write_all(stream, t, asio::buffer(piece.data(), got));
    left -= got;
  }
  if (t.finished) co_return;
  if (!ec && left == 0) {
    t.sent = true;
    if (t.received) t.finish();
    co_return;
  }
  // A server that refused the request may stop reading it, and close.
  if (t.refused()) co_return;
  t.fail(t.why(ec));
  // Without a head the receiver goes on: the server may have answered before it reset.
  // A success without the whole body counts for nothing.
  if (t.head) t.finish();
}

template <class Stream>
asio::awaitable<void> receive_response(Stream& stream, Transfer& t) {
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(RESPONSE_HEADER_LIMIT);
  parser.body_limit(RESPONSE_BODY_LIMIT);
  while (!parser.is_header_done()) {
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, as_result);
    if (t.finished) co_return;
    if (ec) {
      t.fail(t.why(ec));
      t.finish();
      co_return;
    }
    t.progress();
  }
  t.head = true;
  t.response.status = parser.get().result_int();
  t.response.content_type = std::string(parser.get()[http::field::content_type]);
  t.response.answered_early = !t.sent;
  while (!parser.is_done()) {
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, as_result);
    if (t.finished) co_return;
    if (ec) {
      t.response.body_error = "error reading a body from connection: " + t.why(ec);
      break;
    }
    t.progress();
  }
  if (t.response.body_error.empty()) t.response.body = std::move(parser.get().body());
  t.received = true;
  if (t.sent || t.refused()) t.finish();
}

template <class Stream>
asio::awaitable<void> converse(Transfer& t, const Target& target, Stream& stream, const std::string& head,
                               const StreamedBody& body) {
  // Named, not tested in place: g++ 12 mishandles co_await inside a condition.
  const bool connected = co_await connect(t, target, *t.socket);
  if (!connected) co_return;
  if constexpr (std::is_same_v<Stream, asio::ssl::stream<tcp::socket>>) {
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, as_result);
    if (ec) {
      std::string why = t.why(ec);
      if (std::string problem = certificate_problem(stream.native_handle()); !problem.empty() && !t.stalled)
        why += ": " + problem;
      t.fail(why);
      co_return;
    }
    t.progress();
  }
  co_await (send_request(stream, t, head, body) && receive_response(stream, t));
}

std::string request_head(const Target& target, const Headers& headers, std::uint64_t body_size) {
  http::request<http::empty_body> request{http::verb::post, target.path_and_query, 11};
  request.set(http::field::host, target.host_header);
  for (const auto& [name, value] : headers) request.set(name, value);
  request.content_length(body_size);
  std::ostringstream out;
  out << request.base();
  return std::move(out).str();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The charset parameter of a Content-Type value, lower-cased; empty when there is none.
std::string charset_of(const std::string& content_type) {
  const std::string value = lower(content_type);
  for (std::size_t pos = value.find(';'); pos != std::string::npos; pos = value.find(';', pos + 1)) {
    std::size_t start = value.find_first_not_of(" \t", pos + 1);
    if (start == std::string::npos || value.compare(start, 8, "charset=") != 0) continue;
    std::string charset = value.substr(start + 8, value.find(';', start) - start - 8);
    while (!charset.empty() && (charset.back() == ' ' || charset.back() == '\t')) charset.pop_back();
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') charset = charset.substr(1, charset.size() - 2);
    return charset;
  }
  return {};
}

std::string lossy_utf8(std::string_view bytes) {
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::optional<std::string> convert_to_utf8(std::string_view bytes, const char* charset) {
  gsize written = 0;
  gchar* out = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", charset, nullptr, &written, nullptr);
  if (!out) return std::nullopt;
  std::string text(out, written);
  g_free(out);
  return text;
}

}  // namespace

HttpResponse post(const std::string& url, const Headers& headers, const StreamedBody& body,
                  std::chrono::milliseconds stall_limit, std::chrono::milliseconds deadline) {
  const Target target = parse_target(url);
  for (const auto& [name, value] : headers) {
    // A line break in a header would start a header or a request of its own.
    if (name.find_first_of("\r\n:", 0, 3) != std::string::npos || value.find_first_of("\r\n\0", 0, 3) != std::string::npos)
      throw RequestError("builder error for url (" + url + "): invalid header " + name);
  }
  const std::string head = request_head(target, headers, body.size);
  Transfer t(stall_limit, deadline);
  std::exception_ptr crashed;
  auto run = [&](auto& stream) {
    asio::co_spawn(t.io, watch(t), asio::detached);
    asio::co_spawn(t.io, converse(t, target, stream, head, body), [&](std::exception_ptr e) {
      crashed = e;
      t.finish();
    });
    t.io.run();
  };
  if (target.tls) {
    asio::ssl::context tls = client_tls_context();
    asio::ssl::stream<tcp::socket> stream(t.io, tls);
    try {
      expect_peer(stream.native_handle(), target.host);
    } catch (const std::exception& e) {
      throw sending_error(url, e.what());
    }
    t.socket = &stream.next_layer();
    // No TLS shutdown afterwards: waiting for the server's close_notify could hang, and
    // the response has been read whole by then.
    run(stream);
  } else {
    tcp::socket socket(t.io);
    t.socket = &socket;
    run(socket);
  }
  t.socket = nullptr;
  if (crashed) std::rethrow_exception(crashed);
  if (t.body_error) std::rethrow_exception(t.body_error);
  if (t.head && (t.sent || t.refused())) return std::move(t.response);
  throw sending_error(url, t.failure.value_or("the connection ended without a response"));
}

std::string status_text(unsigned status) {
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  // Beast also names a few codes that no standard defines (nginx's 444 and 499, 599).
  const bool standard = status != 444 && status != 499 && status != 599;
  if (reason == "<unknown-status>" || !standard) reason = "<unknown status code>";
  return std::to_string(status) + " " + std::string(reason);
}

std::string body_text(const HttpResponse& response) {
  std::string_view bytes = response.body;
  if (bytes.starts_with("\xEF\xBB\xBF")) return lossy_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return convert_to_utf8(bytes.substr(2), "UTF-16LE").value_or(lossy_utf8(bytes));
  if (bytes.starts_with("\xFE\xFF")) return convert_to_utf8(bytes.substr(2), "UTF-16BE").value_or(lossy_utf8(bytes));
  const std::string charset = charset_of(response.content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return lossy_utf8(bytes);
  // An unknown charset, or bytes it cannot decode, fall back to UTF-8.
  return convert_to_utf8(bytes, charset.c_str()).value_or(lossy_utf8(bytes));
}

}  // namespace parlowick::net
