// run(): single-instance launch, the overlay window and tray, and a quit that ends every activity.

#include "app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>

#include "audio/state.h"
#include "bridge_catalogue.h"
#include "coach_text/session.h"
#include "commands.h"
#include "log.h"
#include "shell/app_info.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/events.h"
#include "shell/main_thread.h"
#include "shell/rendering.h"
#include "shell/runtime.h"
#include "shell/tray.h"
#include "shell/window.h"
#include "upload.h"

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

// How long a quit waits for each kind of work to wind down before going on without it.
constexpr std::chrono::milliseconds SESSION_END_LIMIT{3000};
constexpr std::chrono::milliseconds UPLOAD_END_LIMIT{2000};
constexpr std::chrono::milliseconds FILE_READ_END_LIMIT{1000};

void setup() {
  shell::set_command_handler([](std::string_view name, Json args, const shell::Responder& responder) {
    return dispatch_command(name, std::move(args), responder);
  });
  shell::create_window(OVERLAY);
  // Content protection: GTK offers no way to exclude a window from capture, so there is nothing to ask for.
  shell::set_tray_menu(TRAY_MENU, on_tray_menu);
  // The page learns of the tray host coming and going, to offer another way back without it.
  shell::watch_tray_host([](bool present) { shell::emit_event(catalogue::event::tray_available, present); });
}

enum class Launch { primary, handed_over, failed };

// A second launch hands over to the running instance, which brings its window back.
// Without a session bus every launch runs alone. A bus on which the running instance
// does not answer fails the launch, as GLib's own applications do, rather than
// starting a second app that would compete for the microphone.
Launch register_instance(GtkApplication* app) {
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    log_to_stderr(std::string("Parlowick could not start: ") + error->message);
    g_error_free(error);
    return Launch::failed;
  }
  if (!g_application_get_is_remote(G_APPLICATION(app))) {
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer) { bring_overlay_back(); }), nullptr);
    return Launch::primary;
  }
  g_application_activate(G_APPLICATION(app));
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app)))
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return Launch::handed_over;
}

// Ends every activity before the process goes, so that no capture is cut mid-write,
// no child is left behind and the recording's header tells its true length.
void end_activities() {
  audio::stop_scan();
  // Any capture, a session's or a microphone test's, ends here.
  if (!coach_text::end_session_for_exit(SESSION_END_LIMIT)) emit_log("[coach] quitting before the session wound down");
  if (!end_uploads(UPLOAD_END_LIMIT)) emit_log("[upload] quitting while an upload is still sending");
  // An import read from a slow mount is simply dropped.
  if (!file_reads_ended(FILE_READ_END_LIMIT)) emit_log("[import] quitting while a file is still being read");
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
  shell::prefer_cpu_rendering_without_gpu();
  shell::choose_drawing();
  // Keep-above, skip-taskbar and the window's position hold only through X11, so a
  // Wayland session is used through Xwayland; a Wayland-only desktop still gets the window.
  gdk_set_allowed_backends("x11,wayland");
  if (!gtk_init_check(nullptr, nullptr)) {
    log_to_stderr("Parlowick could not start: cannot open the display");
    return 1;
  }
  GtkApplication* app = gtk_application_new(APP_IDENTIFIER, G_APPLICATION_DEFAULT_FLAGS);
  if (const Launch launch = register_instance(app); launch != Launch::primary) {
    g_object_unref(app);
    return launch == Launch::handed_over ? 0 : 1;
  }
  shell::set_event_sink([](const std::string& name, const std::string& payload) {
    shell::post_to_main([name, payload] { shell::deliver_event(name, payload); });
  });
  if (auto icon = shell::asset_bytes(TRAY_ICON_ASSET)) shell::create_tray_icon(*icon);

  try {
    setup();
  } catch (const std::exception& e) {
    log_to_stderr(std::string("Parlowick could not start: ") + e.what());
    return 1;
  }
  // Ctrl+C in a terminal and a session's logout end the app like "Quit".
  for (int signal : {SIGINT, SIGTERM}) {
    g_unix_signal_add(signal, [](gpointer) {
      shell::request_exit(0);
      return gboolean(G_SOURCE_CONTINUE);
    }, nullptr);
  }
  gtk_main();
  end_activities();
  shell::set_event_sink(nullptr);
  shell::stop_runtime();
  // The application stays registered on the bus until the process ends.
  return shell::exit_status();
}

}  // namespace parlowick
