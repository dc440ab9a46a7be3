// The optional tray icon through an app-indicator library loaded at run time, and tray host watching.

#include "shell/tray.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <string>

#include "shell/app_info.h"

namespace parlowick::shell {
namespace {

// The few entry points of libappindicator3 that the tray needs; the C API is
// identical in both libraries.
using IndicatorNewWithPath = void* (*)(const char* id, const char* icon_name, int category, const char* theme_path);
using IndicatorSetStatus = void (*)(void* indicator, int status);
using IndicatorSetMenu = void (*)(void* indicator, GtkMenu* menu);
constexpr int CATEGORY_APPLICATION_STATUS = 0;
constexpr int STATUS_ACTIVE = 1;
constexpr const char* ICON_NAME = "parlowick-tray";

// A null handle means there is no tray icon. The menu entry point is kept because set_tray_menu
// runs after the lookup in create_tray_icon is over.
struct Indicator {
  void* handle = nullptr;
  IndicatorSetMenu set_menu = nullptr;
};
Indicator tray;
bool host_present = false;
void (*host_changed)(bool) = nullptr;
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";

// A tray needs both: the icon, and a host to show it.
bool tray_shown() { return tray.handle && host_present; }

void set_host_present(bool present) {
  const bool was_shown = tray_shown();
  host_present = present;
  if (tray_shown() != was_shown && host_changed) host_changed(tray_shown());
}

void* open_indicator_library() {
  // The first library that loads wins. RTLD_NOW resolves its symbols here, so one that cannot be
  // linked is passed over instead of failing at a later call.
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"})
    if (void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL)) return lib;
  return nullptr;
}

// Indicators take icons by name from a theme folder, so the image goes to a file.
std::string write_icon(std::string_view png) {
  gchar* dir = g_build_filename(g_get_user_runtime_dir(), APP_IDENTIFIER, nullptr);
  std::string folder = dir;
  g_free(dir);
  g_mkdir_with_parents(folder.c_str(), 0700);
  // The base name must equal ICON_NAME, the name under which the indicator looks the image up in
  // this folder.
  std::string file = folder + "/" + ICON_NAME + ".png";
  g_file_set_contents(file.c_str(), png.data(), static_cast<gssize>(png.size()), nullptr);
  return folder;
}

}  // namespace

bool create_tray_icon(std::string_view png_bytes) {
  void* lib = open_indicator_library();
  if (!lib) return false;
  auto create = reinterpret_cast<IndicatorNewWithPath>(dlsym(lib, "app_indicator_new_with_path"));
  auto set_status = reinterpret_cast<IndicatorSetStatus>(dlsym(lib, "app_indicator_set_status"));
  auto set_menu = reinterpret_cast<IndicatorSetMenu>(dlsym(lib, "app_indicator_set_menu"));
  // Checked before anything is written or created, so a library lacking an entry point leaves
  // nothing behind.
  if (!create || !set_status || !set_menu) return false;

  const std::string theme_path = write_icon(png_bytes);
  void* indicator = create(APP_IDENTIFIER, ICON_NAME, CATEGORY_APPLICATION_STATUS, theme_path.c_str());
  if (!indicator) return false;
  set_status(indicator, STATUS_ACTIVE);
  // Set only once the indicator exists; until then set_tray_menu returns at once.
  tray = Indicator{indicator, set_menu};
  return true;
}

bool tray_available() { return tray_shown(); }

void watch_tray_host(void (*changed)(bool present)) {
  // Stored before the watch starts, so that the first appearance already finds its callback.
  host_changed = changed;
  // Without a session bus the name simply never appears.
  g_bus_watch_name(
      G_BUS_TYPE_SESSION, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer) { set_host_present(true); },
      [](GDBusConnection*, const gchar*, gpointer) { set_host_present(false); }, nullptr, nullptr);
}

void set_tray_menu(std::span<const TrayMenuItem> items, TrayMenuHandler handler) {
  if (!tray.handle) return;
  GtkWidget* menu = gtk_menu_new();
  for (const TrayMenuItem& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text);
    // Only the pointer is stored, so the id strings must outlive the menu; GTK copies the label
    // text.
    g_object_set_data(G_OBJECT(entry), "item-id", const_cast<char*>(item.id));
    // The handler travels as the signal's user data, since a lambda turned into a plain function
    // pointer cannot capture it.
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer h) {
                       auto id = static_cast<const char*>(g_object_get_data(G_OBJECT(self), "item-id"));
                       reinterpret_cast<TrayMenuHandler>(h)(id);
                     }),
                     reinterpret_cast<gpointer>(handler));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  // New menu items are hidden and would be missing from the menu without this.
  gtk_widget_show_all(menu);
  tray.set_menu(tray.handle, GTK_MENU(menu));
}

}  // namespace parlowick::shell
