// The app's GTK windows with their web views, on one shared web context with per-user storage.

#include "shell/window.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include "shell/app_info.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/changed_pixels.h"
#include "shell/rendering.h"

// Last: Xlib's macros (None, Status...) would clash with the headers above.
#include <gdk/gdkx.h>

namespace parlowick::shell {
namespace {

// Builds GTK top-level windows, each around one WebKit view, and keeps them in a list that lookups
// by label search. The views share one web context, built when the first window is created, while
// startup scripts are read again for each new window. A window's destroy signal removes its entry,
// and an empty list ends the main loop. The list, flags and status have no lock, so they rely on
// use from one thread.
std::vector<std::unique_ptr<AppWindow>> windows;
int status_on_exit = 0;
gboolean automation_allowed = FALSE;
std::vector<std::string> startup_scripts;

// The static's initializer runs on the first call only; later calls return the same context, which
// is kept until the process ends.
WebKitWebContext* shared_context() {
  static WebKitWebContext* context = [] {
    // Local storage and the sign-in session live in the per-user data directory.
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), APP_IDENTIFIER, nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), APP_IDENTIFIER, nullptr);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                     "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    register_app_scheme(ctx);
    if (automation_allowed) {
      // Test build: WebKitWebDriver drives the app's own window instead of opening one.
      webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session) {
                       g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*) {
                                          AppWindow* w = find_window("overlay");
                                          return w ? w->view : nullptr;
                                        }),
                                        nullptr);
                     }),
                     nullptr);
    }
    return ctx;
  }();
  return context;
}

void on_destroy(GtkWidget* widget, gpointer) {
  // This frees the AppWindow, so pointers to it from find_window or all_windows dangle afterwards.
  std::erase_if(windows, [widget](const auto& w) { return GTK_WIDGET(w->window) == widget; });
  // With no window left the application ends.
  if (windows.empty()) request_exit(status_on_exit);
}

}  // namespace

// Must precede the first window: the shared context reads the flag once, but each view reads it
// anew.
void allow_automation() { automation_allowed = TRUE; }

void add_startup_script(std::string source) { startup_scripts.push_back(std::move(source)); }

AppWindow& create_window(const WindowSpec& spec) {
  if (find_window(spec.label)) throw std::runtime_error(std::string("a window labelled ") + spec.label + " already exists");

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!widget) throw std::runtime_error("failed to create the window");
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, spec.title);
  gtk_window_set_default_size(window, spec.width, spec.height);
  gtk_window_move(window, spec.x, spec.y);
  gtk_window_set_resizable(window, spec.resizable);
  gtk_window_set_decorated(window, spec.decorations);
  gtk_window_set_keep_above(window, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared_context(),
                                            "user-content-manager", content, "is-controlled-by-automation",
                                            automation_allowed, nullptr));
  // The view holds its own reference, so `content` stays valid for the scripts added below.
  g_object_unref(content);
  if (chosen_drawing() == Drawing::plain)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  for (const std::string& source : startup_scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  if (spec.transparent) {
    // The visual has to be set before the widget is realized by the show at the end. Without an
    // RGBA visual the window keeps its default one.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
      gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }

  // Each entry is a separate heap object, so the returned reference survives growth of the vector
  // and removal of other windows.
  auto& entry = windows.emplace_back(std::make_unique<AppWindow>(AppWindow{spec.label, window, view, spec.skip_taskbar}));
  attach_bridge(*entry);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  present_only_changes(GTK_WIDGET(view));
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), nullptr);
  if (spec.skip_taskbar) {
    // Shown again after minimize(): without the taskbar entry once more.
    g_signal_connect(widget, "window-state-event", G_CALLBACK(+[](GtkWidget* w, GdkEventWindowState* event, gpointer) {
                       // Acts only on the change out of the iconified state: the bit must have
                       // changed and now be clear. This puts back the hint that minimize()
                       // cleared.
                       if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) &&
                           !(event->new_window_state & GDK_WINDOW_STATE_ICONIFIED))
                         gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), TRUE);
                       return FALSE;
                     }),
                     nullptr);
  }

  webkit_web_view_load_uri(view, spec.url);
  gtk_widget_show_all(widget);
  return *entry;
}

AppWindow* find_window(std::string_view label) {
  for (auto& w : windows)
    if (w->label == label) return w.get();
  return nullptr;
}

// The vector is a snapshot, so a window closing during a caller's loop does not disturb the
// iteration, though that window's pointer becomes invalid.
std::vector<AppWindow*> all_windows() {
  std::vector<AppWindow*> out;
  for (auto& w : windows) out.push_back(w.get());
  return out;
}

bool window_rules_hold(const AppWindow& w) { return GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(w.window))); }

void minimize(AppWindow& w) {
  // Only the GTK hint changes; w.skip_taskbar stays true, so the next minimize clears the hint
  // again.
  if (w.skip_taskbar) gtk_window_set_skip_taskbar_hint(w.window, FALSE);
  gtk_window_iconify(w.window);
}

void show_and_focus(AppWindow& w) {
  gtk_widget_show(GTK_WIDGET(w.window));
  gtk_window_present(w.window);
}

void request_exit(int status) {
  status_on_exit = status;
  // gtk_main_quit needs a running loop; without one, only the status is recorded.
  if (gtk_main_level() > 0) gtk_main_quit();
}

int exit_status() { return status_on_exit; }

}  // namespace parlowick::shell
