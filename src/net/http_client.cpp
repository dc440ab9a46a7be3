#include "net/http_client.h"

#include <glib.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <optional>

#include "net/tls.h"

namespace parlowick::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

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

RequestError sending_error(const std::string& url, const std::string& why) {
  return RequestError("error sending request for url (" + url + "): " + why);
}

template <class Stream>
HttpResponse exchange(Stream& stream, const std::string& url, const Target& target, const Headers& headers,
                      const StreamedBody& body) {
  http::request<http::empty_body> request{http::verb::post, target.path_and_query, 11};
  request.set(http::field::host, target.host_header);
  for (const auto& [name, value] : headers) request.set(name, value);
  request.content_length(body.size);

  error_code ec;
  http::request_serializer<http::empty_body> serializer{request};
  http::write_header(stream, serializer, ec);
  if (ec) throw sending_error(url, ec.message());

  std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(BODY_PIECE, std::max<std::uint64_t>(body.size, 1))));
  for (std::uint64_t left = body.size; left > 0;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left));
    const std::size_t got = body.read(std::span(piece.data(), want));
    if (got == 0 || got > want) throw std::logic_error("request body reader returned no data");
    asio::write(stream, asio::buffer(piece.data(), got), ec);
    if (ec) throw sending_error(url, ec.message());
    left -= got;
  }

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(RESPONSE_HEADER_LIMIT);
  parser.body_limit(RESPONSE_BODY_LIMIT);
  http::read_header(stream, buffer, parser, ec);
  if (ec) throw sending_error(url, ec.message());

  HttpResponse response;
  response.status = parser.get().result_int();
  response.content_type = std::string(parser.get()[http::field::content_type]);
  http::read(stream, buffer, parser, ec);
  if (ec) {
    response.body_error = "error reading a body from connection: " + ec.message();
  } else {
    response.body = std::move(parser.get().body());
  }
  return response;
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

HttpResponse post(const std::string& url, const Headers& headers, const StreamedBody& body) {
  const Target target = parse_target(url);
  for (const auto& [name, value] : headers) {
    // A line break in a header would start a header or a request of its own.
    if (name.find_first_of("\r\n:", 0, 3) != std::string::npos || value.find_first_of("\r\n\0", 0, 3) != std::string::npos)
      throw RequestError("builder error for url (" + url + "): invalid header " + name);
  }
  asio::io_context io;
  error_code ec;
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve(target.host, target.port, ec);
  if (ec) throw sending_error(url, ec.message());

  if (!target.tls) {
    tcp::socket socket(io);
    asio::connect(socket, endpoints, ec);
    if (ec) throw sending_error(url, ec.message());
    return exchange(socket, url, target, headers, body);
  }

  asio::ssl::context tls = client_tls_context();
  asio::ssl::stream<tcp::socket> stream(io, tls);
  try {
    expect_peer(stream.native_handle(), target.host);
  } catch (const std::exception& e) {
    throw sending_error(url, e.what());
  }
  asio::connect(stream.next_layer(), endpoints, ec);
  if (ec) throw sending_error(url, ec.message());
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) {
    std::string why = ec.message();
    if (std::string problem = certificate_problem(stream.native_handle()); !problem.empty()) why += ": " + problem;
    throw sending_error(url, why);
  }
  // No TLS shutdown afterwards: waiting for the server's close_notify could hang, and the
  // response has been read whole by then.
  return exchange(stream, url, target, headers, body);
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
