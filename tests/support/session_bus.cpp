/*
 * Starts a private dbus-daemon and opens one connection to it, through which the test takes, gives
 * up and looks up names. The constructor writes the configuration, starts the daemon, waits for
 * its socket and then connects, and each step needs the one before. The name methods share
 * call_bus(), which turns a bus error into an exception and hands its caller a reply to release.
 */
#include "support/session_bus.h"

#include <fstream>
#include <stdexcept>

namespace parlowick::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* BUS_CONFIG = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Calls a method of the bus itself; returns its reply, throws with the bus's error.
GVariant* call_bus(GDBusConnection* connection, const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  // The timeout of -1 means GLib's default. A reply of another type than `reply_type` comes back
  // as an error too.
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(reply_type),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) {
    // The message is copied before the error that owns it is freed.
    std::string text = std::string(method) + ": " + error->message;
    g_error_free(error);
    throw std::runtime_error(text);
  }
  return reply;
}

}  // namespace

SessionBus::SessionBus() {
  const auto socket = dir_.path / "bus";
  std::string config = BUS_CONFIG;
  // 8 is the length of "@SOCKET@", so exactly the placeholder is replaced.
  config.replace(config.find("@SOCKET@"), 8, socket.string());
  std::ofstream(dir_.path / "bus.conf") << config;
  daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + (dir_.path / "bus.conf").string()},
                  std::map<std::string, std::string>{}, dir_.path / "dbus.log");
  // Connecting before the daemon has made its socket would fail, so its appearance is the sign to
  // go on.
  if (!wait_until([&] { return std::filesystem::exists(socket); }, 10s)) throw std::runtime_error("dbus-daemon did not start");
  address_ = "unix:path=" + socket.string();

  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection_) {
    std::string text = std::string("cannot connect to the test bus: ") + error->message;
    g_error_free(error);
    throw std::runtime_error(text);
  }
}

SessionBus::~SessionBus() {
  // This body runs before the members are destroyed, so the connection closes while the daemon
  // still runs.
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
}

void SessionBus::own(const std::string& name) {
  // Without queueing, a name held by another connection is refused at once instead of leaving this
  // one in line for it.
  constexpr guint32 DO_NOT_QUEUE = 4, PRIMARY_OWNER = 1;
  GVariant* reply = call_bus(connection_, "RequestName", g_variant_new("(su)", name.c_str(), DO_NOT_QUEUE), "(u)");
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result != PRIMARY_OWNER) throw std::runtime_error(name + " is owned by someone else");
}

void SessionBus::release(const std::string& name) {
  g_variant_unref(call_bus(connection_, "ReleaseName", g_variant_new("(s)", name.c_str()), "(u)"));
}

bool SessionBus::has_owner(const std::string& name) const {
  GVariant* reply = call_bus(connection_, "NameHasOwner", g_variant_new("(s)", name.c_str()), "(b)");
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace parlowick::test
