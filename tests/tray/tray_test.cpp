// The real executable's tray icon on a private session bus, with a small fake
// StatusNotifierWatcher standing in for the desktop's tray host.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/session_bus.h"
#include "support/xvfb.h"

using namespace parlowick::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
// GDBus answers only for what is declared here, so a member the app needs must be added to this
// text as well as to the handlers below.
constexpr const char* WATCHER_XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// A file that cannot be opened reads as an empty string, so callers that compare contents must
// rule out empty ones.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the default main context (where the bus connection dispatches) until `ready`.
bool pump_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        // Handles everything pending without blocking, then asks `ready`. FakeWatcher's handlers
        // run inside this loop, on the test's own thread, so waiting without it would leave
        // registrations unrecorded.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return ready();
      },
      timeout);
}

// A remote object's address on the bus: the connection or bus name, and the object path. It serves
// for the tray item and for its menu.
struct Item {
  std::string sender;
  std::string path;
};

// The watcher's side: records each item that registers, with the bus name it came from.
struct FakeWatcher {
  std::vector<Item> items;

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      // "&s" borrows the string from `params`, so there is nothing to free; the copy below is what
      // gets stored.
      g_variant_get(params, "(&s)", &service);
      // An item names either its object path (on the caller's connection) or a bus name.
      std::string arg = service;
      // With "/a/b" from caller ":1.7" the item is ":1.7" at "/a/b". With a bus name as argument,
      // that name is used with the conventional path.
      Item item = arg.starts_with('/') ? Item{sender, arg} : Item{arg, "/StatusNotifierItem"};
      static_cast<FakeWatcher*>(self)->items.push_back(item);
    }
    // Host registration gets the same empty reply. Without one, the caller would wait until its
    // call timed out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer self) {
    std::string property = name;
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    // Of the three declared properties only the item list is left here. Each entry joins name and
    // path, such as ":1.7/a/b".
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const Item& item : static_cast<FakeWatcher*>(self)->items)
      g_variant_builder_add(&builder, "s", (item.sender + item.path).c_str());
    return g_variant_builder_end(&builder);
  }

  void serve(SessionBus& bus) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
    GError* error = nullptr;
    // `this` comes back as `self` in both handlers, so the watcher must stay at one address for as
    // long as calls can arrive.
    g_dbus_connection_register_object(bus.connection(), WATCHER_PATH, node->interfaces[0], &vtable, this, nullptr,
                                      &error);
    // The registration holds its own reference to the interface description, so the parsed node
    // can go.
    g_dbus_node_info_unref(node);
    ASSERT_EQ(error, nullptr) << error->message;
    // The name is taken last: an app that watches for it may register at once, and the object must
    // be there to answer.
    bus.own(WATCHER_NAME);
  }
};

// Blocks for up to 10 seconds. A failure marks the test as failed but returns null instead of
// stopping, so callers must check. The caller owns a reply that is not null; a floating `args` is
// consumed by the call. A null `reply_type` accepts any reply.
GVariant* call(GDBusConnection* bus, const Item& item, const char* interface, const char* method, GVariant* args,
               const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, item.sender.c_str(), item.path.c_str(), interface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
  if (error) g_error_free(error);
  return reply;
}

// A property that is absent or not a string gives an empty string.
std::string string_property(GVariant* all, const char* name) {
  const gchar* value = nullptr;
  return g_variant_lookup(all, name, "&s", &value) ? value : "";
}

// The top-level entries of a dbusmenu layout: label → item id.
std::map<std::string, int> menu_entries(GDBusConnection* bus, const Item& menu) {
  // Only the terminating null, so an empty list, which asks dbusmenu for all properties. The call
  // starts at the root, id 0, and goes one level down.
  const gchar* all_properties[] = {nullptr};
  GVariant* reply = call(bus, menu, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, 1, all_properties), "(u(ia{sv}av))");
  std::map<std::string, int> entries;
  // The polling caller takes an empty map as "not yet", though call() has already recorded a
  // failure.
  if (!reply) return entries;
  // The reply is (revision, layout) and a layout is (id, properties, children), hence index 1 and
  // then 2.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, nullptr);
    const gchar* label = nullptr;
    // Entries without a label, as separators usually are, stay out of the map; a repeated label
    // keeps the last id.
    if (g_variant_lookup(props, "label", "&s", &label)) entries[label] = id;
    g_variant_unref(props);
    g_variant_unref(child);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

struct TrayCase {
  const char* name;
  bool watcher_before_app;  // a tray host that starts after the app must still get its icon
};

// GoogleTest finds this by argument type and prints the case name; otherwise it would dump the
// struct's bytes.
void PrintTo(const TrayCase& c, std::ostream* out) { *out << c.name; }

class TrayTest : public ::testing::TestWithParam<TrayCase> {};

TEST_P(TrayTest, IndicatorRegistersWithTheApplicationIconAndMenu) {
  // Locals are destroyed in reverse order, so the app's Child goes before the display, the bus and
  // the folder it uses.
  TempDir dir("parlowick-tray");
  SessionBus session_bus;
  const std::string address = session_bus.address();
  GDBusConnection* bus = session_bus.connection();

  FakeWatcher watcher;
  if (GetParam().watcher_before_app) watcher.serve(session_bus);

  Xvfb display;
  for (const char* sub : {"home", "run"}) fs::create_directories(dir.path / sub);
  // The XDG rules require the runtime directory to be accessible to its owner alone, which is mode
  // 0700.
  fs::permissions(dir.path / "run", fs::perms::owner_all, fs::perm_options::replace);
  // Home and XDG folders lie in the temporary directory and settings stay in memory, which keeps
  // the user's own configuration out of the test. NO_AT_BRIDGE turns off GTK's accessibility
  // bridge.
  Child app({PARLOWICK_BINARY},
            {{"DISPLAY", display.display()},
             {"DBUS_SESSION_BUS_ADDRESS", address},
             {"HOME", (dir.path / "home").string()},
             {"XDG_DATA_HOME", (dir.path / "home/data").string()},
             {"XDG_CACHE_HOME", (dir.path / "home/cache").string()},
             {"XDG_CONFIG_HOME", (dir.path / "home/config").string()},
             {"XDG_RUNTIME_DIR", (dir.path / "run").string()},
             {"NO_AT_BRIDGE", "1"},
             {"GSETTINGS_BACKEND", "memory"}},
            dir.path / "app.log");

  if (!GetParam().watcher_before_app) {
    // Wait for the app to join the bus before the watcher appears.
    ASSERT_TRUE(wait_until([&] { return session_bus.has_owner("com.hollet.parlowick"); }, 30s))
        << read_bytes(dir.path / "app.log");
    watcher.serve(session_bus);
  }

  ASSERT_TRUE(pump_until([&] { return !watcher.items.empty(); }, 30s))
      << "no indicator registered\n"
      << read_bytes(dir.path / "app.log");
  // Exactly one: a second registration from the same app would show up as a duplicate icon.
  ASSERT_EQ(watcher.items.size(), 1u);
  const Item item = watcher.items.front();

  GVariant* reply = call(bus, item, "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
  ASSERT_NE(reply, nullptr);
  GVariant* props = g_variant_get_child_value(reply, 0);
  EXPECT_EQ(string_property(props, "Id"), "com.hollet.parlowick");
  EXPECT_EQ(string_property(props, "Status"), "Active");
  // The host looks the icon up by name in the theme path: it must be the application's icon.
  const fs::path icon = fs::path(string_property(props, "IconThemePath")) / (string_property(props, "IconName") + ".png");
  const std::string expected_icon = read_bytes(PARLOWICK_TRAY_ICON);
  // If both files were missing, two empty strings would compare equal and the icon check would
  // pass.
  ASSERT_FALSE(expected_icon.empty());
  // EXPECT_EQ would print both images' bytes on a mismatch, so only the result of the comparison
  // is checked.
  EXPECT_TRUE(read_bytes(icon) == expected_icon) << icon << " is not " << PARLOWICK_TRAY_ICON;
  const gchar* menu_path = nullptr;
  ASSERT_TRUE(g_variant_lookup(props, "Menu", "&o", &menu_path));
  // `menu_path` points into `props`; Item copies it before `props` is released below.
  const Item menu{item.sender, menu_path};
  g_variant_unref(props);
  g_variant_unref(reply);

  // The menu the host shows is the app's "Show"/"Quit"; choosing "Quit" ends the app with status 0.
  std::map<std::string, int> entries;
  // Each try fetches the menu again, and the last one stays in `entries` for the click below.
  ASSERT_TRUE(pump_until([&] { return (entries = menu_entries(bus, menu)).size() == 2; }, 10s));
  ASSERT_TRUE(entries.contains("Show") && entries.contains("Quit"));
  // The arguments are item id, event name, event data and timestamp; the data and time are plain
  // zeros.
  GVariant* done = call(bus, menu, "com.canonical.dbusmenu", "Event",
                        g_variant_new("(isvu)", entries["Quit"], "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (done) g_variant_unref(done);
  const int status = app.wait(15s);
  ASSERT_NE(status, -1) << "the app did not quit";
  // `status` is a raw wait status: a signal fails WIFEXITED, and exit code 1 would be printed as
  // 256.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

}

// The returned names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Watcher, TrayTest,
                         ::testing::Values(TrayCase{"present_at_start", true}, TrayCase{"appears_later", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
