#pragma once

// A scripted WebSocket server on loopback (plain or TLS), for the coaching session's
// tests. Each accepted connection runs the script as a coroutine on the server's own
// thread; what the script records is read by the test under `mutex`.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace parlowick::test {

struct ServerFrame {
  enum class Kind { text, binary, closed };
  Kind kind;
  std::string data;
  // For `closed`: whether a close frame came, and with a status code.
  bool close_frame = false;
  bool close_code = false;
};

class ScriptedConnection {
 public:
  struct Impl;
  explicit ScriptedConnection(std::unique_ptr<Impl> impl);
  ~ScriptedConnection();

  // The handshake's request target and headers (lower-case names).
  const std::string& target() const;
  const std::map<std::string, std::string>& headers() const;

  boost::asio::awaitable<ServerFrame> read();
  boost::asio::awaitable<void> send_text(std::string text);
  boost::asio::awaitable<void> send_binary(std::string bytes);
  boost::asio::awaitable<void> ping();
  boost::asio::awaitable<void> close();
  // Resets the TCP connection (RST, no close frame).
  void reset();
  // The next frame as the client framed it, read below the WebSocket layer (before any
  // read() of the connection): its final-fragment bit, opcode and unmasked payload.
  struct RawFrame {
    bool fin;
    std::uint8_t opcode;
    std::string payload;
  };
  boost::asio::awaitable<RawFrame> read_raw();
  // Bytes as they are, below the WebSocket layer: frames of the test's own making.
  boost::asio::awaitable<void> send_raw(std::string bytes);
  // Ends the TCP stream (FIN) without a close frame.
  void shut_down();
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration);

 private:
  std::unique_ptr<Impl> impl_;
};

using Script = std::function<boost::asio::awaitable<void>(ScriptedConnection&)>;

struct ServerOptions {
  // TLS with this certificate chain and key when set.
  std::optional<std::filesystem::path> cert, key;
  // Answers the upgrade with this HTTP status instead of accepting it.
  std::optional<int> refuse_status;
  // Accepts TCP connections and never answers them.
  bool silent = false;
  // A small socket receive buffer, so that a script that stops reading soon holds
  // the client's writes up.
  std::optional<int> receive_buffer;
};

// One unmasked server frame, header and payload. `declared_length` puts another
// payload length in the header than the payload given.
std::string raw_frame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                      std::optional<std::uint64_t> declared_length = std::nullopt);

class ScriptedServer {
 public:
  explicit ScriptedServer(Script script, ServerOptions options = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const;
  // "ws://127.0.0.1:PORT" + path_and_query (wss for TLS), or with another host name.
  std::string url(const std::string& path_and_query, const std::string& host = "127.0.0.1") const;
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A test certificate authority and a server certificate it signed, made with the
// openssl command in a temporary directory.
struct TestCertificates {
  explicit TestCertificates(const std::string& server_name);
  TempDir dir{"parlowick-certs"};
  std::filesystem::path ca, cert, key;
};

}  // namespace parlowick::test
