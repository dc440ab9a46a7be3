#include "app.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <exception>

#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/events.h"
#include "shell/main_thread.h"
#include "shell/runtime.h"
#include "shell/tray.h"
#include "shell/window.h"

namespace parlowick {
namespace {

constexpr shell::WindowSpec OVERLAY{
    .label = "overlay",
    .title = "Parlowick",
    .url = shell::ENTRY_URL,
    .width = 400,
    .height = 620,
    .x = 20,
    .y = 80,
    .resizable = true,
    .decorations = false,
    .always_on_top = true,
    .skip_taskbar = true,
    .transparent = true,
};

constexpr shell::TrayMenuItem TRAY_MENU[] = {{"show", "Show"}, {"quit", "Quit"}};
constexpr const char* TRAY_ICON_ASSET = "/icons/32x32.png";

void setup() {
  shell::create_window(OVERLAY);
  // Content protection: GTK offers no way to exclude a window from capture, so there is nothing to ask for.
  shell::set_tray_menu(TRAY_MENU, on_tray_menu);
}

}  // namespace

void bring_overlay_back() {
  if (shell::AppWindow* overlay = shell::find_window("overlay")) shell::show_and_focus(*overlay);
}

void on_tray_menu(std::string_view item_id) {
  if (item_id == "show") bring_overlay_back();
  else if (item_id == "quit") shell::request_exit(0);
}

void on_tray_icon(TrayEvent event) {
  if (event == TrayEvent::DoubleClick) bring_overlay_back();
}

int run() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Parlowick could not start: cannot open the display\n");
    return 1;
  }
  shell::set_event_sink([](const std::string& name, const std::string& payload) {
    shell::post_to_main([name, payload] { shell::deliver_event(name, payload); });
  });
  if (auto icon = shell::asset_bytes(TRAY_ICON_ASSET)) shell::create_tray_icon(*icon);

  try {
    setup();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Parlowick could not start: %s\n", e.what());
    return 1;
  }
  gtk_main();
  shell::set_event_sink(nullptr);
  shell::stop_runtime();
  return shell::exit_status();
}

}  // namespace parlowick
