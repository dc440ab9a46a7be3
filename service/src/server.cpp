// The HTTP server: connections, routing, CORS, streamed uploads and the hand-over of "/ws".

#include "server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>

#include "api.h"
#include "auth.h"
#include "coaching.h"
#include "crypto.h"
#include "http_types.h"
#include "log.h"
#include "pages.h"

namespace parlowick::service {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

// The request line and headers (a stored client's upload still sends its context in the query).
constexpr std::uint32_t HEADER_LIMIT = 1024 * 1024;
constexpr std::uint64_t BODY_LIMIT = 2 * 1024 * 1024;
constexpr std::uint64_t UPLOAD_LIMIT = 1024ull * 1024 * 1024;
// How long a client may stay silent, before and within a request.
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(60);
// After refusing a request: how long, and how much, to go on reading before closing.
constexpr auto LINGER_TIMEOUT = std::chrono::seconds(2);
constexpr std::size_t LINGER_LIMIT = 8 * 1024 * 1024;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The app's own scheme, and loopback pages during UI development.
bool allowed_origin(const std::string& origin) {
  if (origin == "parlowick://app") return true;
  for (const char* prefix : {"http://127.0.0.1", "http://localhost", "http://[::1]", "https://127.0.0.1",
                             "https://localhost", "https://[::1]"}) {
    std::string p = prefix;
    if (origin.compare(0, p.size(), p) != 0) continue;
    std::string rest = origin.substr(p.size());
    if (rest.empty()) return true;
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
    return rest.find_first_not_of("0123456789", 1) == std::string::npos;
  }
  return false;
}

void add_cors(const std::optional<std::string>& origin, Response& res) {
  if (!origin || !allowed_origin(*origin)) return;
  res.headers.emplace_back("Access-Control-Allow-Origin", *origin);
  res.headers.emplace_back("Vary", "Origin");
  res.headers.emplace_back("Access-Control-Expose-Headers", "X-Supabase-Api-Version");
}

Response preflight(const Request& req) {
  auto origin = req.header("origin");
  if (!origin || !allowed_origin(*origin)) return error_response(403, "Origin not allowed");
  Response res{204, "", "", {}};
  res.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  // The origin is one of ours, so whatever headers its page asks for may come.
  if (auto asked = req.header("access-control-request-headers")) {
    res.headers.emplace_back("Access-Control-Allow-Headers", *asked);
  }
  res.headers.emplace_back("Access-Control-Max-Age", "600");
  return res;
}

std::optional<Request> to_request(const http::request<http::empty_body>& head) {
  Request req;
  req.method = std::string(head.method_string());
  if (!parse_target(std::string(head.target()), req.path, req.query)) return std::nullopt;
  for (const auto& field : head) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    req.headers.emplace(std::move(name), std::string(field.value()));
  }
  return req;
}

// Every request but the upload, once its body is read.
Response route(Service& svc, const Request& req) {
  if (req.method == "OPTIONS" && req.header("access-control-request-method")) return preflight(req);
  const std::string& p = req.path;
  if (p == "/health") return req.method == "GET" ? health() : error_response(405, "Method not allowed");
  if (p.rfind("/auth/v1/", 0) == 0) return handle_auth(svc, req);
  if (p.rfind("/api/", 0) == 0) {
    AuthFailure failure;
    auto caller = authenticate(svc, req, failure);
    if (!caller) return error_response(401, failure.message);
    return handle_api(svc, req, *caller);
  }
  if (auto page = handle_page(req)) return *page;
  return error_response(404, "Not found");
}

// A recording being received: removed unless it was stored.
struct PartialFile {
  fs::path path;
  ~PartialFile() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
  }
};

class Connection {
 public:
  Connection(tcp::socket socket, Service& svc, asio::any_io_executor speech)
      : stream_(std::move(socket)), svc_(svc), speech_(std::move(speech)) {}

  asio::awaitable<void> serve() {
    for (;;) {
      origin_.reset();
      http::request_parser<http::empty_body> head;
      head.header_limit(HEADER_LIMIT);
      head.body_limit(UPLOAD_LIMIT);
      stream_.expires_after(IDLE_TIMEOUT);
      auto [ec, n] = co_await http::async_read_header(stream_, buffer_, head, use_tuple);
      if (ec == http::error::header_limit) {
        co_await answer_and_close(error_response(431, "The request head is too large"));
        co_return;
      }
      // A declared length beyond even the upload's limit ends the head's parsing.
      if (ec == http::error::body_limit) {
        // Named, not a temporary: g++ 12 mishandles temporaries inside co_await expressions.
        Response too_large = error_response(413, "The request body is too large");
        co_await answer_and_close(std::move(too_large));
        co_return;
      }
      if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
        co_return;
      }
      if (ec) {
        co_await answer_and_close(error_response(400, "Malformed request"));
        co_return;
      }
      version_ = head.get().version();
      auto req = to_request(head.get());
      if (!req) {
        co_await answer_and_close(error_response(400, "Malformed request target"));
        co_return;
      }
      origin_ = req->header("origin");
      if (req->path == "/ws") {
        // The coaching WebSocket takes the connection over.
        CoachingRequest coaching;
        std::optional<Response> refused;
        try {
          // A page of another site may not open it in the user's name; the app's core sends no Origin.
          if (origin_ && !allowed_origin(*origin_)) refused = error_response(403, "Origin not allowed");
          else refused = check_coaching_request(svc_, *req, coaching);
        } catch (const std::exception& e) {
          log_failure("[ws] cannot check the request: ", e.what());
          refused = error_response(500, "Internal error");
        }
        if (refused) {
          co_await answer_and_close(std::move(*refused));
          co_return;
        }
        // Named first: g++ 12 mishandles temporaries inside co_await expressions.
        auto session = serve_coaching(std::move(stream_), head.release(), std::move(coaching), svc_, speech_);
        co_await std::move(session);
        co_return;
      }
      bool keep_alive = head.get().keep_alive();
      // Beast checks a declared length only while reading the head, where the upload's larger limit held.
      if (!is_upload(*req) && head.content_length() && *head.content_length() > BODY_LIMIT) {
        co_await answer_and_close(error_response(413, "The request body is too large"));
        co_return;
      }
      if (is_upload(*req)) {
        if (!co_await receive_upload(std::move(head), *req)) co_return;
      } else {
        http::request_parser<http::string_body> full(std::move(head));
        full.body_limit(BODY_LIMIT);
        stream_.expires_after(IDLE_TIMEOUT);
        auto [read_ec, read_n] = co_await http::async_read(stream_, buffer_, full, use_tuple);
        if (read_ec == http::error::body_limit) {
          co_await answer_and_close(error_response(413, "The request body is too large"));
          co_return;
        }
        if (read_ec) co_return;
        req->body = std::move(full.get().body());
        if (!co_await answer(handled(*req), keep_alive)) co_return;
      }
      if (!keep_alive) break;
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  Response handled(const Request& req) {
    try {
      return route(svc_, req);
    } catch (const std::exception& e) {
      log_failure("[http] ", req.method, ' ', req.path, " failed: ", e.what());
      return error_response(500, "Internal error");
    }
  }

  // Streams the body to a file in the recordings directory; the caller and the head are checked
  // first, so that nothing is written for a request that will be refused.
  asio::awaitable<bool> receive_upload(http::request_parser<http::empty_body>&& head, const Request& req) {
    AuthFailure failure;
    auto caller = authenticate(svc_, req, failure);
    if (!caller) {
      co_await answer_and_close(error_response(401, failure.message));
      co_return false;
    }
    UploadHead upload;
    if (auto refused = check_upload_head(req, upload)) {
      co_await answer_and_close(std::move(*refused));
      co_return false;
    }
    auto recording_id = new_uuid();
    PartialFile file{svc_.recordings_dir / (recording_id + ".part")};
    http::request_parser<http::file_body> body(std::move(head));
    body.body_limit(UPLOAD_LIMIT);
    beast::error_code ec;
    body.get().body().open(file.path.c_str(), beast::file_mode::write_new, ec);
    if (ec) {
      log_failure("[upload] cannot create ", file.path, ": ", ec.message());
      co_await answer_and_close(error_response(500, "Internal error"));
      co_return false;
    }
    while (!body.is_done()) {
      stream_.expires_after(IDLE_TIMEOUT);
      auto [read_ec, n] = co_await http::async_read_some(stream_, buffer_, body, use_tuple);
      if (read_ec == http::error::body_limit) {
        co_await answer_and_close(error_response(413, "The recording is too large"));
        co_return false;
      }
      if (read_ec) co_return false;  // the client went away: nothing is stored
    }
    body.get().body().close();
    std::error_code size_ec;
    auto size = fs::file_size(file.path, size_ec);
    if (size_ec || size == 0) {
      co_await answer_and_close(error_response(400, "The recording is empty"));
      co_return false;
    }
    if (svc_.uploads_failed < svc_.options.fail_uploads) {
      ++svc_.uploads_failed;
      log_line("[upload] refusing upload ", svc_.uploads_failed, " on purpose (--fail-uploads)");
      // Named, not a temporary: g++ 12 mishandles temporaries inside co_await expressions.
      Response refused = error_response(500, "Internal error");
      co_return co_await answer(std::move(refused), body.get().keep_alive());
    }
    // A form's recording is taken out of it; the form itself then goes.
    PartialFile unpacked;
    PartialFile& recording = upload.form_boundary.empty() ? file : unpacked;
    if (!upload.form_boundary.empty()) {
      unpacked.path = svc_.recordings_dir / (recording_id + ".audio");
      auto refused = unpack_form_upload(file.path, unpacked.path, upload);
      // Gone before the answer: a client that has it finds nothing of its form left.
      std::error_code ignored;
      fs::remove(file.path, ignored);
      file.path.clear();
      if (refused) {
        unpacked.path.clear();  // never made
        co_return co_await answer(std::move(*refused), body.get().keep_alive());
      }
      size = fs::file_size(unpacked.path, size_ec);
    }
    std::string name = recording_id + "." + upload.extension;
    fs::path stored = svc_.recordings_dir / name;
    std::error_code rename_ec;
    fs::rename(recording.path, stored, rename_ec);
    Response res;
    if (rename_ec) {
      log_failure("[upload] cannot store ", stored, ": ", rename_ec.message());
      res = error_response(500, "Internal error");
    } else {
      recording.path = stored;  // still removed if the database refuses it
      try {
        res = finish_upload(svc_, *caller, upload, recording_id, name, static_cast<std::int64_t>(size));
        recording.path.clear();
      } catch (const std::exception& e) {
        log_failure("[upload] cannot record the upload: ", e.what());
        res = error_response(500, "Internal error");
      }
    }
    co_return co_await answer(std::move(res), body.get().keep_alive());
  }

  // Coroutine parameters are taken by value: GCC 12 mishandles temporaries bound to references
  // across a co_await.
  asio::awaitable<bool> answer(Response res, bool keep_alive) {
    add_cors(origin_, res);
    http::response<http::string_body> out{static_cast<http::status>(res.status), version_};
    out.set(http::field::server, "parlowick-service");
    if (!res.content_type.empty()) out.set(http::field::content_type, res.content_type);
    for (auto& [name, value] : res.headers) out.insert(name, value);
    out.body() = std::move(res.body);
    out.keep_alive(keep_alive);
    out.prepare_payload();
    stream_.expires_after(IDLE_TIMEOUT);
    auto [ec, n] = co_await http::async_write(stream_, out, use_tuple);
    co_return !ec;
  }

  // For a refused request whose body was not read: the connection cannot be reused. What the
  // client still sends is read and dropped for a moment, because closing a socket with unread
  // data resets the connection, and the client could lose the answer.
  asio::awaitable<void> answer_and_close(Response res) {
    if (!co_await answer(std::move(res), false)) co_return;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 16384> scratch;
    std::size_t drained = 0;
    stream_.expires_after(LINGER_TIMEOUT);
    while (drained < LINGER_LIMIT) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), use_tuple);
      if (ec) break;
      drained += n;
    }
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Service& svc_;
  asio::any_io_executor speech_;  // where the interviewer's speech is synthesised
  unsigned version_ = 11;
  std::optional<std::string> origin_;  // of the request being answered
};

asio::awaitable<void> serve_connection(tcp::socket socket, Service& svc, asio::any_io_executor speech) {
  Connection connection(std::move(socket), svc, std::move(speech));
  co_await connection.serve();
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Service& svc, asio::any_io_executor speech) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of file descriptors, most likely: give the open connections a moment to finish.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), svc, speech), asio::detached);
  }
}

}  // namespace

struct Server::Impl {
  std::optional<asio::io_context> io{std::in_place, 1};
  std::optional<tcp::acceptor> acceptor;
  // Speech synthesis blocks: it runs here, one text at a time, off the server's thread.
  std::optional<asio::thread_pool> speech{std::in_place, 1};
};

Server::Server(const std::string& address, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  std::string where = address + ":" + std::to_string(port);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) throw std::runtime_error("cannot listen on " + where + ": not an IP address");
  tcp::endpoint endpoint(ip, port);
  auto& acceptor = impl_->acceptor.emplace(*impl_->io);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
}

Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->acceptor->local_endpoint().port(); }

void Server::run(Service& svc) {
  auto& io = *impl_->io;
  std::optional<asio::signal_set> signals{std::in_place, io, SIGINT, SIGTERM};
  signals->async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    log_line("parlowick-service: stopping");
    boost::system::error_code ignored;
    impl_->acceptor->close(ignored);
    io.stop();
  });
  asio::co_spawn(io, accept_loop(*impl_->acceptor, svc, impl_->speech->get_executor()), asio::detached);
  io.run();
  // A synthesis still running finishes first: its result is posted to the context below.
  impl_->speech->join();
  // Destroying the context ends the connections still open, before the database goes away.
  impl_->acceptor.reset();
  signals.reset();
  impl_->io.reset();
}

}  // namespace parlowick::service
