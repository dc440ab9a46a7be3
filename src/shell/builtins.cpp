// Built-in window and app operations the page may call, checked against the window's permissions.

#include "shell/builtins.h"

#include <algorithm>
#include <stdexcept>

#include "shell/app_info.h"
#include "shell/opener.h"
#include "shell/tray.h"
#include "shell/window.h"

namespace parlowick::shell {
namespace {

// Operations the shell knows. Only some are granted to the overlay; closing the
// window or sending it below the others is not for the page to do.
constexpr std::string_view KNOWN[] = {
    "window.hide",        "window.show",          "window.minimize",      "window.set_focus",
    "window.set_size",    "window.start_drag",    "window.inner_size",    "window.outer_position",
    "window.is_visible",  "window.scale_factor",  "window.title",         "window.close",
    "window.set_always_on_bottom",                "window.set_position",  "window.set_decorations",
    "window.keeps_above", "app.version",          "app.name",             "app.identifier",
    "app.tray_available", "opener.open_url",
};

// A subset of KNOWN: window.close, window.set_always_on_bottom, window.set_position and
// window.set_decorations are left out, so run_operation refuses them by permission rather than as
// unknown. Each name here has a branch in perform(); a name added here needs one there too, and an
// entry in KNOWN, which is checked first.
constexpr std::string_view OVERLAY_PERMITTED[] = {
    "window.hide",       "window.show",         "window.minimize",   "window.set_focus",      "window.set_size",
    "window.start_drag", "window.inner_size",   "window.outer_position", "window.is_visible", "window.scale_factor",
    "window.title",      "window.keeps_above",  "app.version",       "app.name",              "app.identifier",
    "app.tray_available", "opener.open_url",
};

// Taking the array by reference lets N be deduced, so the lists can grow without a separate count.
// Names match whole and case-sensitively.
template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

void start_drag(GtkWindow* window) {
  // The page asks on a mouse press; the drag starts from where the pointer is now.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  // The throw ends up as an error reply to the page, through the catch in run_operation.
  if (!pointer) throw std::runtime_error("no pointer device");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Button 1 is the primary button, and x and y are root-window coordinates, as GTK expects here.
  // No GDK event reaches this call, so GDK_CURRENT_TIME stands in for the press's timestamp.
  gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
}

// Runs one operation and returns its reply value; failures leave as exceptions. It makes no
// permission check itself, so it must be reached through run_operation.
Json perform(AppWindow& w, std::string_view op, const Args& args) {
  GtkWindow* window = w.window;
  if (op == "window.hide") gtk_widget_hide(GTK_WIDGET(window));
  else if (op == "window.show") gtk_widget_show(GTK_WIDGET(window));
  else if (op == "window.minimize") minimize(w);
  else if (op == "window.set_focus") gtk_window_present(window);
  else if (op == "window.set_size") {
    auto width = args.required<std::int64_t>("width");
    auto height = args.required<std::int64_t>("height");
    // Checked while still 64-bit, so the casts to int below cannot truncate: 1 and 16384 pass, 0
    // and 16385 are refused.
    if (width < 1 || height < 1 || width > 16384 || height > 16384) throw std::runtime_error("invalid window size");
    gtk_window_resize(window, static_cast<int>(width), static_cast<int>(height));
  } else if (op == "window.start_drag") start_drag(window);
  else if (op == "window.inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    return Json{{"width", width}, {"height", height}};
  } else if (op == "window.outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    return Json{{"x", x}, {"y", y}};
  } else if (op == "window.is_visible") return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)));
  else if (op == "window.scale_factor") return gtk_widget_get_scale_factor(GTK_WIDGET(window));
  else if (op == "window.title") return gtk_window_get_title(window) ? gtk_window_get_title(window) : "";
  else if (op == "window.keeps_above") return window_rules_hold(w);
  else if (op == "app.version") return APP_VERSION;
  else if (op == "app.name") return APP_NAME;
  else if (op == "app.identifier") return APP_IDENTIFIER;
  else if (op == "app.tray_available") return tray_available();
  else if (op == "opener.open_url") {
    auto url = args.required<std::string>("url");
    // The check comes before the open, so a refused address never reaches open_detached.
    if (!page_may_open(url)) throw std::runtime_error("not allowed to open " + url);
    open_detached(url);
  } else throw std::runtime_error("operation " + std::string(op) + " is not available");
  // Reached by the operations that only act, such as window.hide or opener.open_url; the page gets
  // JSON null as their result.
  return nullptr;
}

}  // namespace

// Permissions hang on the exact window label: a window with any other label is granted no
// operation at all.
bool operation_permitted(std::string_view window_label, std::string_view operation) {
  return window_label == "overlay" && listed(OVERLAY_PERMITTED, operation);
}

void run_operation(AppWindow& window, std::string_view operation, const Args& args, const Responder& responder) {
  // Tested before the permission so that the two refusals read differently: "window.foo" gives
  // "unknown operation window.foo", while "window.close" from the overlay gives "window.close not
  // allowed on window overlay".
  if (!listed(KNOWN, operation)) return responder.error("unknown operation " + std::string(operation));
  if (!operation_permitted(window.label, operation))
    return responder.error(std::string(operation) + " not allowed on window " + window.label);
  try {
    // perform() finishes before ok() is called, so an operation that throws has sent no success
    // reply when the catch answers with the error.
    responder.ok(perform(window, operation, args));
  } catch (const std::exception& e) {
    responder.error(e.what());
  }
}

}  // namespace parlowick::shell
