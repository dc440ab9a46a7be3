// The baseline for the start-up benchmark: the smallest WebKitGTK window that
// shows the same dark panel, with none of the app's shell, bridge or assets.
// Transparent like the app's window, so that nothing shows until the page paints.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 620);
  gtk_window_move(GTK_WINDOW(window), 20, 80);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
    gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);
  GtkWidget* view = webkit_web_view_new();
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<body style='margin:0;background:#0f0f0feb;height:100vh'><p style='color:#e8e8e8'>"
                            "Parlowick</p></body>",
                            nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
