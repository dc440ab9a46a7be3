#pragma once

// The service's HTTP front: one thread serving every client until a signal stops it.

#include <cstdint>
#include <memory>
#include <string>

#include "service.h"

namespace parlowick::service {

// The HTTP front of the service: one thread, one socket per client, until SIGINT or SIGTERM.
class Server {
 public:
  // Binds and listens at once. Throws std::runtime_error with a clear text when it cannot.
  Server(const std::string& address, std::uint16_t port);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // Serves until a signal arrives; then stops accepting and abandons requests still in flight
  // (their partial uploads are removed; each stored change is one committed transaction).
  void run(Service& svc);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlowick::service
