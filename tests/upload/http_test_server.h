#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace parlowick::test {

// One request as the test server received it.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::uint64_t body_size = 0;
  std::uint64_t body_hash = 0;  // fnv1a64 of the body
  std::string body;             // kept only when the server keeps bodies
};

// FNV-1a, 64 bits, continued from `hash`.
std::uint64_t fnv1a64(const char* data, std::size_t size, std::uint64_t hash = 0xcbf29ce484222325ULL);

struct CannedResponse {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body = R"({"id":"session-1"})";
};

// An HTTP/1.1 server on 127.0.0.1 (optionally over TLS with a given certificate) that
// reads each request's body piece by piece, records it and answers with the canned
// response, one connection per thread. Request lines and headers of up to 1 MB are
// accepted. Options make it refuse early, stall, read slowly or answer slowly.
class HttpTestServer {
 public:
  // What the server does after a request's head.
  enum class Body {
    read,            // reads the body, then answers
    answer_at_once,  // answers without reading the body, then closes the connection
    ignore,          // reads nothing more and never answers
  };

  struct Options {
    std::filesystem::path cert_chain;  // TLS when set
    std::filesystem::path private_key;
    bool keep_bodies = true;  // false: only size and hash, for bodies too large to hold
    Body body = Body::read;
    // A pause before each 64 KB piece of a body is read. The receive buffers are kept
    // small then, so that the client's sending waits for the reading.
    std::chrono::milliseconds read_pause{0};
    // Sends the response one byte at a time, this long apart (until the server is destroyed).
    std::chrono::milliseconds answer_byte_pause{0};
  };

  explicit HttpTestServer(Options options);
  HttpTestServer() : HttpTestServer(Options{}) {}
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://<host>:<port>".
  std::string base_url(const std::string& host = "127.0.0.1") const;

  void respond_with(CannedResponse response);
  // While held, requests are recorded but not answered.
  void hold_responses();
  void release_responses();

  std::vector<ReceivedRequest> requests() const;
  // Connections accepted so far (including those whose request never completed).
  std::size_t connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace parlowick::test
