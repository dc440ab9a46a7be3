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

// Whether the tray shows the app's icon: the icon was made, and a tray host (the owner
// of org.kde.StatusNotifierWatcher on the session bus) is there to show it. GNOME has no
// host unless an extension adds it, and a desktop may lack the indicator library (the
// package only recommends it): then the app must offer other ways back to its window.
bool tray_available();

// Follows the tray host as it comes and goes; `changed` runs on the main thread with
// the new tray_available(). Call once, from the main thread, after create_tray_icon.
void watch_tray_host(void (*changed)(bool available));

// Attaches a menu to the tray icon; its items report their id to the handler.
// Does nothing when there is no tray icon.
void set_tray_menu(std::span<const TrayMenuItem> items, TrayMenuHandler handler);

}  // namespace parlowick::shell
