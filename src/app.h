#pragma once

// The core's entry point, run(), and the tray handlers the app installs into the shell.

#include <string_view>

namespace parlowick {

// The core's only entry point: starts the shell and runs the event loop until the
// application exits; returns the exit status.
int run();

// Kinds of tray icon events, in the order the shell reports them.
enum class TrayEvent { Click, DoubleClick, Enter, Move, Leave };

// Tray handlers; main thread only.
void on_tray_menu(std::string_view item_id);
void on_tray_icon(TrayEvent event);

// Shows the overlay window and gives it the focus; nothing when it does not exist.
void bring_overlay_back();

}  // namespace parlowick
