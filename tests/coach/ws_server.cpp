/*
 * Listens on a loopback port from a thread of its own and plays a test's script against clients
 * that complete the WebSocket handshake. A connection goes from accept_loop to handle, which adds
 * TLS if configured, then to serve, which reads the upgrade request, accepts or refuses it and
 * awaits the script. The script works either with whole messages or with raw bytes below the
 * WebSocket layer. The coroutines share that one thread, so a script that blocks instead of
 * awaiting holds up every other connection.
 */
#include "coach/ws_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <fstream>
#include <thread>
#include <variant>

#include "support/certificates.h"

namespace parlowick::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
// Makes co_await return the error code in a tuple instead of throwing, for places where a failure
// is an expected outcome.
constexpr auto as_result = asio::as_tuple(use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// The variant starts out holding a null PlainWs pointer, so ws must be assigned before with_ws
// dereferences it; serve does this once the handshake has succeeded.
struct ScriptedConnection::Impl {
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  std::string target;
  std::map<std::string, std::string> headers;

  template <class Fn>
  auto with_ws(Fn&& fn) {
    return std::visit([&](auto& ws) { return fn(*ws); }, ws);
  }
};

ScriptedConnection::ScriptedConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScriptedConnection::~ScriptedConnection() = default;

const std::string& ScriptedConnection::target() const { return impl_->target; }
const std::map<std::string, std::string>& ScriptedConnection::headers() const { return impl_->headers; }

// Returns one whole message, with its fragments joined. A failed read does not throw but comes
// back as a `closed` frame, so a script can check how the client left.
awaitable<ServerFrame> ScriptedConnection::read() {
  beast::flat_buffer buffer;
  // Named, not a temporary: g++ 12 mishandles temporaries inside co_await expressions.
  auto read_frame = [&buffer](auto& ws) -> awaitable<ServerFrame> {
    auto [ec, n] = co_await ws.async_read(buffer, as_result);
    if (ec) {
      ServerFrame f{ServerFrame::Kind::closed, {}};
      f.close_frame = ec == websocket::error::closed;
      // A close frame may carry no status: then close_frame is true and close_code false. If the
      // TCP stream just ends, both are false.
      f.close_code = f.close_frame && ws.reason().code != websocket::close_code::none;
      co_return f;
    }
    co_return ServerFrame{ws.got_text() ? ServerFrame::Kind::text : ServerFrame::Kind::binary,
                          beast::buffers_to_string(buffer.data())};
  };
  co_return co_await impl_->with_ws(read_frame);
}

awaitable<void> ScriptedConnection::send_text(std::string text) {
  // The lambda's reference stays valid because `text` lives in this coroutine's frame until the
  // write completes.
  co_await impl_->with_ws([&text](auto& ws) {
    // The text or binary setting sticks to the stream, so both send methods set it before each
    // write.
    ws.text(true);
    return ws.async_write(asio::buffer(text), use_awaitable);
  });
}

awaitable<void> ScriptedConnection::send_binary(std::string bytes) {
  co_await impl_->with_ws([&bytes](auto& ws) {
    ws.binary(true);
    return ws.async_write(asio::buffer(bytes), use_awaitable);
  });
}

awaitable<void> ScriptedConnection::ping() {
  co_await impl_->with_ws([](auto& ws) { return ws.async_ping({}, use_awaitable); });
}

// Sends the close frame and then waits for the client's own, so this can stay suspended while the
// client does not answer.
awaitable<void> ScriptedConnection::close() {
  co_await impl_->with_ws([](auto& ws) { return ws.async_close(websocket::close_code::normal, use_awaitable); });
}

void ScriptedConnection::reset() {
  impl_->with_ws([](auto& ws) {
    auto& socket = beast::get_lowest_layer(ws).socket();
    boost::system::error_code ignored;
    // A linger time of zero makes the following close send RST instead of FIN, so it has to be set
    // first.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    return 0;
  });
}

// next_layer() is the TCP or TLS stream, so on a TLS connection these bytes are still encrypted.
awaitable<void> ScriptedConnection::send_raw(std::string bytes) {
  co_await impl_->with_ws(
      [&bytes](auto& ws) { return asio::async_write(ws.next_layer(), asio::buffer(bytes), use_awaitable); });
}

namespace {

// (Named operands only: g++ 12 mishandles temporaries inside co_await expressions.)
template <class Stream>
awaitable<std::string> read_exactly(Stream& stream, std::size_t n) {
  std::string bytes(n, '\0');
  auto buffer = asio::buffer(bytes);
  co_await asio::async_read(stream, buffer, use_awaitable);
  co_return bytes;
}

// Parses one frame header by hand. For example 0x81 0xFE 0x01 0x00 means final, opcode 1, masked,
// with length marker 126; the two extended bytes then give 256.
template <class Stream>
awaitable<ScriptedConnection::RawFrame> read_raw_frame(Stream& stream) {
  std::string head = co_await read_exactly(stream, 2);
  ScriptedConnection::RawFrame frame{(head[0] & 0x80) != 0, static_cast<std::uint8_t>(head[0] & 0x0f), {}};
  std::uint64_t length = head[1] & 0x7f;
  if (length >= 126) {
    const std::size_t size = length == 126 ? 2 : 8;
    std::string extended = co_await read_exactly(stream, size);
    length = 0;
    // The extended length is big-endian; reading it as unsigned char keeps bytes from 0x80 up from
    // being sign-extended.
    for (unsigned char c : extended) length = (length << 8) | c;
  }
  // An unmasked frame keeps this zero mask, and XOR with zero leaves the payload unchanged.
  std::string mask(4, '\0');
  if (head[1] & 0x80) mask = co_await read_exactly(stream, 4);
  frame.payload = co_await read_exactly(stream, static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= mask[i % 4];
  co_return frame;
}

}  // namespace

awaitable<ScriptedConnection::RawFrame> ScriptedConnection::read_raw() {
  auto read = [](auto& ws) { return read_raw_frame(ws.next_layer()); };
  co_return co_await impl_->with_ws(read);
}

void ScriptedConnection::shut_down() {
  impl_->with_ws([](auto& ws) {
    boost::system::error_code ignored;
    // Only the sending side is shut, so the script can still read what the client sends. On TLS no
    // close_notify goes out first.
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_send, ignored);
    return 0;
  });
}

// Picks the shortest length form: 125 fits in the second byte, 300 becomes 126 0x01 0x2C, and
// 70000 becomes 127 plus eight bytes. Declaring 5 for the payload "hi" leaves the receiver waiting
// for three more bytes.
std::string raw_frame(std::uint8_t opcode, std::string_view payload, bool fin,
                      std::optional<std::uint64_t> declared_length) {
  const std::uint64_t length = declared_length.value_or(payload.size());
  std::string frame;
  frame.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0f)));
  if (length < 126) {
    frame.push_back(static_cast<char>(length));
  } else if (length <= 0xffff) {
    frame.push_back(126);
    for (int shift : {8, 0}) frame.push_back(static_cast<char>((length >> shift) & 0xff));
  } else {
    frame.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  frame.append(payload);
  return frame;
}

awaitable<void> ScriptedConnection::sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(use_awaitable);
}

// io is declared before the acceptor and the silent sockets because they are built on it and must
// be destroyed before it.
struct ScriptedServer::Impl {
  Impl(Script script, ServerOptions options)
      : script(std::move(script)), options(std::move(options)), acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    // `this->` matters here: the parameter of the same name has already been moved from.
    if (this->options.receive_buffer) {
      acceptor.set_option(asio::socket_base::receive_buffer_size(*this->options.receive_buffer));
    }
    // cert and key must be set together, since key is dereferenced whenever cert is present.
    if (this->options.cert) {
      tls.emplace(asio::ssl::context::tls_server);
      tls->use_certificate_chain_file(this->options.cert->string());
      tls->use_private_key_file(this->options.key->string(), asio::ssl::context::pem);
    }
  }

  template <class Stream>
  awaitable<void> serve(std::unique_ptr<websocket::stream<Stream>> ws) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The request is read here rather than by the WebSocket stream, so that it can be refused or
    // its target and headers recorded before accepting.
    auto [read_ec, n] = co_await http::async_read(ws->next_layer(), buffer, request, as_result);
    if (read_ec) co_return;
    if (options.refuse_status) {
      http::response<http::string_body> response{static_cast<http::status>(*options.refuse_status), request.version()};
      response.body() = "refused";
      response.prepare_payload();
      co_await http::async_write(ws->next_layer(), response, as_result);
      co_return;
    }
    auto conn = std::make_unique<ScriptedConnection::Impl>();
    conn->target = std::string(request.target());
    for (const auto& field : request) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Names are lowered first, so a repeated header in any case lands on one key and the last
      // value wins.
      conn->headers[name] = std::string(field.value());
    }
    auto [accept_ec] = co_await ws->async_accept(request, as_result);
    if (accept_ec) co_return;
    conn->ws = std::move(ws);
    ScriptedConnection connection(std::move(conn));
    // Failed operations awaited with use_awaitable throw, and end the script here. When it ends,
    // the connection is destroyed without a close frame unless the script awaited close().
    try {
      co_await script(connection);
    } catch (const std::exception&) {
      // The client went away; the script ends with it.
    }
  }

  awaitable<void> handle(tcp::socket socket) {
    // Counted before TLS and the upgrade, so refused, silent and failed connections are included.
    ++accepted;
    if (options.silent) {
      // Keeping the socket holds the connection open; letting it go out of scope would close it.
      silent_sockets.push_back(std::move(socket));
      co_return;
    }
    if (!tls) {
      co_await serve(std::make_unique<PlainWs>(std::move(socket)));
      co_return;
    }
    auto ws = std::make_unique<TlsWs>(std::move(socket), *tls);
    auto [ec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, as_result);
    if (ec) co_return;
    co_await serve(std::move(ws));
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_result);
      if (ec) co_return;
      // Spawned rather than awaited, so the loop can accept further clients while a script is
      // running.
      asio::co_spawn(io, handle(std::move(socket)), asio::detached);
    }
  }

  Script script;
  ServerOptions options;
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor;
  std::vector<tcp::socket> silent_sockets;
  // Incremented on the server thread and read by the test through connections().
  std::atomic<int> accepted{0};
  std::thread thread;
};

ScriptedServer::ScriptedServer(Script script, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(script), std::move(options))) {
  // Spawned before the thread starts: run() returns at once if it finds no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

// Stopping abandons suspended scripts rather than waiting for them. The join must come before Impl
// is destroyed, as the thread is still using io until then.
ScriptedServer::~ScriptedServer() {
  impl_->io.stop();
  impl_->thread.join();
}

// The acceptor binds to port 0, so the system picks a free port and the real number is asked for
// here.
int ScriptedServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ScriptedServer::url(const std::string& path_and_query, const std::string& host) const {
  return std::string(impl_->tls ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + path_and_query;
}

int ScriptedServer::connections() const { return impl_->accepted; }

TestCertificates::TestCertificates(const std::string& server_name) {
  ca = dir.path / "ca.pem";
  cert = dir.path / "server.pem";
  key = dir.path / "server.key";
  const auto ca_key = dir.path / "ca.key", csr = dir.path / "server.csr", ext = dir.path / "ext.cnf";
  std::ofstream(ext) << "subjectAltName=DNS:" << server_name << "\n";
  make_ca_and_request(dir.path, "Parlowick Test CA", server_name);
  // Signing reads the authority's files and the request, so it has to follow make_ca_and_request.
  run_command({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca.string(), "-CAkey", ca_key.string(),
               "-CAcreateserial", "-days", "2", "-extfile", ext.string(), "-out", cert.string()});
}

}  // namespace parlowick::test
