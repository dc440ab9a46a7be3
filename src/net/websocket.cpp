// The WebSocket client on Beast: connecting over ws or wss, reads with an idle limit, writes, closing.

#include "net/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <stdexcept>
#include <variant>

#include "net/tls.h"
#include "common/os_error.h"

namespace parlowick::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Errors come back in the awaited tuple instead of being thrown.
constexpr auto as_result = asio::as_tuple(use_awaitable);

// How long a close handshake may take before the connection is simply dropped.
constexpr std::chrono::seconds CLOSE_TIMEOUT{10};

// System and generic codes carry an errno value, which os_error_text() words; others use their own
// category's message.
std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

// A connection can end with a completed close handshake, a TCP end without one, or a TLS peer
// hanging up without close_notify. read_once() reports all three as ended, not failed.
bool is_end_of_stream(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

struct Target {
  bool tls;
  std::string host;         // for resolving and certificate checks
  std::string port;
  std::string host_header;  // host and port exactly as written
  std::string path;         // path and query, unchanged
};

// A wss URL that is just a host and the query x=1 gives port 443 and path /?x=1, since a request
// target must begin with a slash. Anything unusable throws before network work starts.
Target parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw std::runtime_error("invalid URL: " + parsed.error().message());
  const auto& u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::wss) t.tls = true;
  else if (u.scheme_id() == boost::urls::scheme::ws) t.tls = false;
  else throw std::runtime_error("URL scheme not supported: " + std::string(u.scheme()));
  if (!u.has_authority() || u.encoded_host().empty()) throw std::runtime_error("URL has no host");
  t.host = u.host_address();
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = u.encoded_host_and_port();
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

// Needs an open socket for the socket option, and must run before upgrade(), since the decorator
// edits the handshake request.
template <class Ws>
void prepare(Ws& ws, const std::function<void()>& on_control) {
  // Audio goes out as two small frames every 100 ms: with Nagle's algorithm the second
  // waits for the peer's (delayed) acknowledgement of the first, tens of milliseconds.
  error_code ignored;
  beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  // Only the headers the WebSocket standard requires: no user agent.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  // Beast handles control frames inside a read without completing it, so this callback is what
  // lets a ping restart the idle limit.
  ws.control_callback([on_control](websocket::frame_type, beast::string_view) { on_control(); });
  ws.read_message_max(MAX_MESSAGE_BYTES);
  // Every message goes out as one frame, however large: the coaching protocol asks for it.
  ws.auto_fragment(false);
}

template <class Ws>
awaitable<void> upgrade(Ws& ws, const Target& t) {
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, t.host_header, t.path, as_result);
  // The response is filled in even when the server declines, so the error can give its status, as
  // in HTTP error: 403 Forbidden.
  if (ec == websocket::error::upgrade_declined) {
    throw std::runtime_error("HTTP error: " + std::to_string(response.result_int()) + " " +
                             std::string(response.reason()));
  }
  if (ec) throw std::runtime_error(error_text(ec));
  // Set only now, so that these limits do not cover the upgrade itself. Beast applies
  // handshake_timeout to the closing handshake too, which is what it bounds here; its own idle
  // timeout stays off because watch_idle() does that work.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = CLOSE_TIMEOUT;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
}

// The handshake error tells only that verification failed; the SSL object still holds the reason,
// so it must be alive here.
std::string tls_failure(const error_code& ec, SSL* ssl) {
  std::string text = "TLS handshake failed: " + error_text(ec);
  if (std::string problem = certificate_problem(ssl); !problem.empty()) text += ": " + problem;
  return text;
}

}  // namespace

// State behind one WebSocket. connect() fills ws, with_ws() hands it to reads, writes and closing,
// and close_socket() ends it from abort() or watch_idle(). Nothing here locks: the executor has to
// serialise access.
struct WebSocket::Impl {
  explicit Impl(asio::any_io_executor ex) : executor(ex), resolver(ex) {}

  asio::any_io_executor executor;
  tcp::resolver resolver;
  std::optional<asio::ssl::context> tls;  // must outlive the stream
  // Empty until the name lookup is done. Declared after tls, so it is destroyed first.
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  beast::flat_buffer buffer;
  bool aborted = false;
  // Zero means no limit: note_frame() then leaves the deadline alone.
  std::chrono::milliseconds idle_limit{0};
  std::chrono::steady_clock::time_point idle_deadline = std::chrono::steady_clock::time_point::max();

  void check_aborted() const {
    if (aborted) throw std::runtime_error("connection aborted");
  }

  void note_frame() {
    if (idle_limit.count() > 0) idle_deadline = std::chrono::steady_clock::now() + idle_limit;
  }

  // Closes the TCP socket beneath TLS and WebSocket, so pending operations fail; does nothing
  // before connect() has created a stream.
  void close_socket() {
    std::visit(
        [](auto& ws) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
            error_code ignored;
            beast::get_lowest_layer(*ws).socket().close(ignored);
          }
        },
        ws);
  }

  // The callable must return the same type for both stream types. Throws when connect() has not
  // created a stream yet.
  template <class Fn>
  auto with_ws(Fn&& fn) {
    if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&ws)) return fn(**plain);
    if (auto* secure = std::get_if<std::unique_ptr<TlsWs>>(&ws)) return fn(**secure);
    throw std::runtime_error("not connected");
  }

  awaitable<WsFrame> read_once() {
    // Without this the previous message would stay in front of the new one.
    buffer.clear();
    // Piece by piece, so that each frame of a message that arrives slowly restarts the
    // idle limit, not only the message's last one.
    // (Named, not a temporary: g++ 12 mishandles temporaries inside co_await expressions.)
    auto read_message = [this](auto& ws) -> awaitable<std::tuple<error_code, bool>> {
      do {
        auto [ec, n] = co_await ws.async_read_some(buffer, 0, as_result);
        if (ec) co_return std::tuple{ec, false};
        note_frame();
      } while (!ws.is_message_done());
      co_return std::tuple{error_code{}, ws.got_text()};
    };
    auto [ec, text] = co_await with_ws(read_message);
    if (is_end_of_stream(ec)) co_return WsFrame{WsFrame::Kind::ended, {}};
    if (ec) co_return WsFrame{WsFrame::Kind::failed, error_text(ec)};
    co_return WsFrame{text ? WsFrame::Kind::text : WsFrame::Kind::binary, beast::buffers_to_string(buffer.data())};
  }

  // Ends only when the deadline passes without a frame; then drops the connection so
  // that the pending read ends too.
  awaitable<void> watch_idle() {
    asio::steady_timer timer(executor);
    for (;;) {
      timer.expires_at(idle_deadline);
      co_await timer.async_wait(use_awaitable);
      // A frame moves the deadline while the timer keeps its old expiry. With a 30 s limit and a
      // ping after 10 s, the timer fires at 30 s, finds the deadline at 40 s and waits again.
      if (std::chrono::steady_clock::now() >= idle_deadline) {
        close_socket();
        co_return;
      }
    }
  }
};

WebSocket::WebSocket(asio::any_io_executor executor) : impl_(std::make_unique<Impl>(std::move(executor))) {}
WebSocket::~WebSocket() = default;

const asio::any_io_executor& WebSocket::executor() const { return impl_->executor; }

awaitable<void> WebSocket::connect(std::string url) {
  Impl& im = *impl_;
  const Target t = parse_target(url);
  auto [resolve_ec, endpoints] = co_await im.resolver.async_resolve(t.host, t.port, as_result);
  // During the lookup there is no socket for abort() to close, so the flag is what keeps connect()
  // from opening one afterwards.
  im.check_aborted();
  if (resolve_ec || endpoints.empty()) throw std::runtime_error("could not resolve to any address");

  auto on_control = [&im] { im.note_frame(); };
  if (!t.tls) {
    auto ws = std::make_unique<PlainWs>(im.executor);
    auto* raw = ws.get();
    // Stored before connecting so that abort() can close the socket during the wait; raw stays
    // valid because only the pointer moves.
    im.ws = std::move(ws);
    auto [ec, ep] = co_await beast::get_lowest_layer(*raw).async_connect(endpoints, as_result);
    im.check_aborted();
    if (ec) throw std::runtime_error(error_text(ec));
    prepare(*raw, on_control);
    co_await upgrade(*raw, t);
  } else {
    im.tls.emplace(client_tls_context());
    auto ws = std::make_unique<TlsWs>(im.executor, *im.tls);
    auto* raw = ws.get();
    im.ws = std::move(ws);
    auto [ec, ep] = co_await beast::get_lowest_layer(*raw).async_connect(endpoints, as_result);
    im.check_aborted();
    if (ec) throw std::runtime_error(error_text(ec));
    SSL* ssl = raw->next_layer().native_handle();
    // Must precede the handshake: SNI travels in its first message, and the host name is checked
    // as the certificate is verified.
    expect_peer(ssl, t.host);
    auto [tls_ec] = co_await raw->next_layer().async_handshake(asio::ssl::stream_base::client, as_result);
    im.check_aborted();
    if (tls_ec) throw std::runtime_error(tls_failure(tls_ec, ssl));
    prepare(*raw, on_control);
    co_await upgrade(*raw, t);
  }
  im.check_aborted();
}

// The write's buffer only refers to text, which lives in this coroutine until the write ends.
awaitable<void> WebSocket::send_text(std::string text) {
  auto write = [&text](auto& ws) {
    ws.text(true);
    return ws.async_write(asio::buffer(text), as_result);
  };
  auto [ec, n] = co_await impl_->with_ws(write);
  if (ec) throw std::runtime_error(error_text(ec));
}

awaitable<void> WebSocket::send_binary(std::vector<std::uint8_t> data) {
  auto write = [&data](auto& ws) {
    ws.binary(true);
    return ws.async_write(asio::buffer(data), as_result);
  };
  auto [ec, n] = co_await impl_->with_ws(write);
  if (ec) throw std::runtime_error(error_text(ec));
}

// Waits for the peer's close frame; the timeout set in upgrade() turns a silent peer into an
// exception after CLOSE_TIMEOUT.
awaitable<void> WebSocket::close() {
  auto close_without_code = [](auto& ws) {
    return ws.async_close(websocket::close_reason(websocket::close_code::none), as_result);
  };
  auto [ec] = co_await impl_->with_ws(close_without_code);
  if (ec) throw std::runtime_error(error_text(ec));
}

awaitable<WsFrame> WebSocket::read(std::optional<std::chrono::milliseconds> idle_limit) {
  Impl& im = *impl_;
  if (!idle_limit) {
    im.idle_limit = std::chrono::milliseconds(0);
    co_return co_await im.read_once();
  }
  im.idle_limit = *idle_limit;
  // Starts a fresh deadline before watch_idle() looks at it; one left from an earlier read may
  // have passed.
  im.note_frame();
  // Whichever ends first decides, and the other is cancelled. After a timeout the closed socket
  // makes read_once() fail too, but that result is discarded.
  auto outcome = co_await (im.read_once() || im.watch_idle());
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return WsFrame{WsFrame::Kind::timed_out, {}};
}

// connect() checks the flag after its waits, so it stops even when the awaited step had already
// succeeded.
void WebSocket::abort() {
  impl_->aborted = true;
  impl_->resolver.cancel();
  impl_->close_socket();
}

}  // namespace parlowick::net
