#pragma once

// The optional tray icon through an app-indicator library loaded at run time, and tray host watching.

#include <span>
#include <string_view>

namespace parlowick::shell {

struct TrayMenuItem {
  const char* id;
  const char* text;
};

using TrayMenuHandler = void (*)(std::string_view item_id);

// Shows an icon in the system tray through an application-indicator library loaded
// at run time (Ayatana's, else the original). Returns false, with no error, when
// neither library is present: the app then simply has no tray icon.
bool create_tray_icon(std::string_view png_bytes);

// Whether a tray host (the owner of org.kde.StatusNotifierWatcher on the session bus)
// is there to show the icon. GNOME has none unless an extension adds it, and then an
// indicator is invisible: the app must offer other ways back to its window.
bool tray_host_present();

// Follows the tray host as it comes and goes; `changed` runs on the main thread with
// the new answer. Call once, from the main thread.
void watch_tray_host(void (*changed)(bool present));

// Attaches a menu to the tray icon; its items report their id to the handler.
// Does nothing when there is no tray icon.
void set_tray_menu(std::span<const TrayMenuItem> items, TrayMenuHandler handler);

}  // namespace parlowick::shell
