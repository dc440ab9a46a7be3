#pragma once

// A TCP proxy on loopback that injects network faults between a client under test and
// a server: delays, stalls (nothing moves, yet every connection stays open) and
// cut-offs, at once or after a given number of bytes. One thread, plain sockets.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace parlowick::test {

enum class Direction {
  upstream,    // client to server
  downstream,  // server to client
};

enum class Cut {
  reset,  // RST on both sides, as when a router drops the connection
  close,  // an orderly end of stream (FIN) on both sides, without a word of the protocol
};

class FaultProxy {
 public:
  // Listens on 127.0.0.1 (a free port) and forwards each connection to
  // 127.0.0.1:target_port.
  explicit FaultProxy(int target_port);
  // Closes every connection and ends the thread.
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const;

  // Plain forwarding: ends a stall, a delay and a pending cut_after.
  void pass();
  // Forwards each piece this long after it arrived (the order is kept).
  void delay(std::chrono::milliseconds by);
  // Reads and forwards nothing, in either direction, on any connection (new ones too),
  // until resume(); the kernel's buffers fill and the peers' writes wait.
  void stall();
  // Ends a stall; a delay set before goes on.
  void resume();
  // Ends every open connection on both sides; returns when that is done.
  void cut(Cut how = Cut::reset);
  // Cuts each connection once it has forwarded `bytes` more in `direction` (counted from
  // this call for open connections, from their start for new ones): a cut mid-stream.
  void cut_after(Direction direction, std::uint64_t bytes, Cut how = Cut::reset);

  // Connections accepted so far.
  int connections() const;
  // Bytes forwarded so far in `direction`, over all connections.
  std::uint64_t forwarded(Direction direction) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlowick::test
