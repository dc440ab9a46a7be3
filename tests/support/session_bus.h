#pragma once

// A private D-Bus session bus for tests that need a desktop's bus services.

#include <gio/gio.h>

#include <optional>
#include <string>

#include "support/process.h"

namespace parlowick::test {

// dbus-daemon on a socket of its own, without service activation, so that nothing
// but the processes a test starts joins it; plus the test's own connection to it.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // For DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  GDBusConnection* connection() const { return connection_; }

  // Takes a well-known name on the test's connection, as a desktop service would
  // (the tray host's "org.kde.StatusNotifierWatcher"), or gives it up. Throw on failure.
  void own(const std::string& name);
  void release(const std::string& name);
  // Whether anyone owns `name` now.
  bool has_owner(const std::string& name) const;

 private:
  TempDir dir_{"parlowick-bus"};
  std::optional<Child> daemon_;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace parlowick::test
