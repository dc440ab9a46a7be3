/*
 * A loopback HTTP or HTTPS server that records what it receives and sends a configurable reply.
 * One thread runs the io_context and only accepts; each connection then gets its own thread, which
 * uses blocking calls to handle a single request and close. One mutex guards the reply, the
 * recorded requests, the thread list and the flags shared with the test. A condition variable
 * wakes waiting connections when replies are released or the server stops. The options are fixed
 * before any thread starts, so they are read without the lock.
 */
#include "upload/http_test_server.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <optional>
#include <sstream>

namespace parlowick::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The running hash is passed in and returned, so a body can be hashed piece by piece with the same
// result as in one go.
std::uint64_t fnv1a64(const char* data, std::size_t size, std::uint64_t hash) {
  for (std::size_t i = 0; i < size; ++i) {
    // Without the unsigned cast, a byte such as 0xff could be sign-extended and flip all 64 bits.
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Lives on the heap behind a pointer, so the address that the threads capture stays valid until
// the destructor has joined them.
struct HttpTestServer::Impl {
  Options options;
  asio::io_context io;
  // Built from io, which must therefore be declared before it.
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread accept_thread;

  mutable std::mutex mutex;
  std::condition_variable released;
  bool holding = false;
  bool stopping = false;
  CannedResponse response;
  std::vector<ReceivedRequest> requests;
  std::vector<std::thread> connection_threads;
  std::size_t connections = 0;

  void accept_next() {
    // The handler starts the next accept itself. After an error it does not, which leaves the
    // io_context without work.
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      std::lock_guard lock(mutex);
      ++connections;
      connection_threads.emplace_back([this, s = std::move(socket)]() mutable { serve_connection(std::move(s)); });
      // Starting the next accept under the lock cannot deadlock: async_accept never runs its
      // handler inside the call.
      accept_next();
    });
  }

  void serve_connection(tcp::socket socket) {
    boost::system::error_code ec;
    // An answer goes out at once, ahead of a close that resets the connection.
    socket.set_option(tcp::no_delay(true), ec);
    if (!tls) {
      serve(socket);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    // The TLS handshake must finish before any HTTP is read, and it blocks only this connection's
    // thread.
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;  // the client refused our certificate
    serve(stream);
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }

  template <class Stream>
  void serve(Stream& stream) {
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    // A buffer body is handed over in pieces, so a large upload need not fit in memory unless
    // keep_bodies is set.
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(1024 * 1024);
    // Beast limits request bodies by default, which large uploads would exceed.
    parser.body_limit(boost::none);
    // This may read past the headers into the body. The surplus stays in buffer, so the body reads
    // below must use the same one.
    http::read_header(stream, buffer, parser, ec);
    if (ec) return;

    ReceivedRequest request;
    request.method = std::string(parser.get().method_string());
    request.target = std::string(parser.get().target());
    for (const auto& field : parser.get()) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      // Names are lower-cased for lookup; if a header is repeated, the last value wins.
      request.headers[name] = std::string(field.value());
    }
    // Hashing no bytes yields the starting value, so an empty body also has a proper hash.
    request.body_hash = fnv1a64(nullptr, 0);
    if (options.body == Body::answer_at_once) {
      record(std::move(request));
      answer(stream);
      return;  // closing with the body unread resets the connection
    }
    if (options.body == Body::ignore) {
      std::unique_lock lock(mutex);
      requests.push_back(std::move(request));
      // Keeps the connection open and silent until the server stops; releasing held responses does
      // not end this wait.
      released.wait(lock, [this] { return stopping; });
      return;
    }
    std::vector<char> piece(64 * 1024);
    while (!parser.is_done()) {
      if (options.read_pause.count() > 0) std::this_thread::sleep_for(options.read_pause);
      // The parser moves this pointer and lowers the size as it fills the piece, so both are reset
      // on each pass.
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      http::read(stream, buffer, parser, ec);
      // Means that the piece is full and more body follows, which is not a failure here.
      if (ec == http::error::need_buffer) ec = {};
      // A request cut off in the middle of its body is never recorded.
      if (ec) return;
      // The size now holds the unused space: 65536 offered with 1536 left means 64000 bytes
      // arrived.
      const std::size_t got = piece.size() - parser.get().body().size;
      request.body_size += got;
      request.body_hash = fnv1a64(piece.data(), got, request.body_hash);
      if (options.keep_bodies) request.body.append(piece.data(), got);
    }

    record(std::move(request));
    answer(stream);
  }

  // Keeps the request, then waits while responses are held.
  void record(ReceivedRequest request) {
    std::unique_lock lock(mutex);
    // Stored before the wait, so a test can inspect the request while its response is still held.
    requests.push_back(std::move(request));
    released.notify_all();
    released.wait(lock, [this] { return !holding || stopping; });
  }

  template <class Stream>
  void answer(Stream& stream) {
    CannedResponse canned;
    {
      std::lock_guard lock(mutex);
      // Copied after the hold ends, so a reply changed during the hold is the one sent. The lock
      // is not kept while writing to the network.
      canned = response;
    }
    http::response<http::string_body> reply{static_cast<http::status>(canned.status), 11};
    reply.set(http::field::content_type, canned.content_type);
    reply.set(http::field::connection, "close");
    reply.body() = canned.body;
    // Sets Content-Length from the body, so it has to follow the body assignment.
    reply.prepare_payload();
    boost::system::error_code ec;
    if (options.answer_byte_pause.count() == 0) {
      http::write(stream, reply, ec);
      return;
    }
    std::ostringstream text;
    text << reply;
    for (char byte : text.str()) {
      {
        std::unique_lock lock(mutex);
        // Waiting on the condition instead of sleeping lets shutdown interrupt a slow answer
        // between two bytes.
        if (released.wait_for(lock, options.answer_byte_pause, [this] { return stopping; })) return;
      }
      asio::write(stream, asio::buffer(&byte, 1), ec);
      if (ec) return;
    }
  }
};

HttpTestServer::HttpTestServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->options.cert_chain.empty()) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->options.cert_chain.string());
    impl_->tls->use_private_key_file(impl_->options.private_key.string(), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back once the socket is bound.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  // Accepted connections inherit it; a small one keeps the peer's window small.
  if (impl_->options.read_pause.count() > 0) impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(32 * 1024));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Must precede the thread start, since run() returns at once when there is no work.
  impl_->accept_next();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpTestServer::~HttpTestServer() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->acceptor.close(); });
  impl_->io.stop();
  // Once this thread has ended, no handler can add to the connection threads collected below.
  impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->released.notify_all();
    threads = std::move(impl_->connection_threads);
  }
  // Joined without the lock, because the waiting connections need it to wake and see the stop
  // flag.
  for (auto& t : threads) t.join();
}

std::string HttpTestServer::base_url(const std::string& host) const {
  return std::string(impl_->tls ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

// Applies to connections that have not yet copied their reply, including held ones.
void HttpTestServer::respond_with(CannedResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->response = std::move(response);
}

void HttpTestServer::hold_responses() {
  std::lock_guard lock(impl_->mutex);
  impl_->holding = true;
}

void HttpTestServer::release_responses() {
  std::lock_guard lock(impl_->mutex);
  impl_->holding = false;
  impl_->released.notify_all();
}

// Returns a copy, so the caller can read it while connections go on adding requests.
std::vector<ReceivedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Counts accepted sockets, including those whose handshake fails or that send no request, so it
// can exceed the number of recorded requests.
std::size_t HttpTestServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

}  // namespace parlowick::test
