// The floor for gnome_bench: what the cheapest native window showing the overlay's changes costs
// the desktop. C, GTK 3 + cairo: the overlay's window (transparent visual, #0f0f0feb panel,
// undecorated, above, no taskbar entry, at (20, 80)) repainting only what changes, on the live
// screen's clock: both meters every 100 ms, the dot's opacity every 400 ms, the timer every
// second, "Analyzing conversation..." pulsing for the last 10 s of every 30 s, then a tip sliding
// in (250 ms). The compact bar: its keyword chips, new every 30 s, and the timer.
//   native_overlay live|compact [minimized]
#include <gtk/gtk.h>
#include <math.h>
#include <string.h>

#define TITLE "Parlowick native reference"
#define TIP_PERIOD_S 30
#define ANALYZING_S 10
#define SLIDE_MS 250

static const double PULSE_STEPS[] = {1, 0.72, 0.45, 0.72};

static gboolean compact;
static GtkWidget* window;
static gint64 start_us;
static int width, height;
static double levels[2];
static int pulse_step;
static int seconds;
static int tips;                // finished tips shown
static gint64 slide_start_us;   // the newest tip's slide-in, 0 when none runs
static gboolean analyzing;
static gboolean iconified;  // nothing is drawn then, as the app's page stops its clock when hidden

// The live view's areas (window coordinates).
static const GdkRectangle DOT = {770, 59, 10, 10};
static const GdkRectangle TRACKS[2] = {{50, 85, 384, 8}, {480, 85, 384, 8}};
static const GdkRectangle TIMER = {380, 98, 120, 30};
static const GdkRectangle TIPS = {16, 150, 848, 400};
static const GdkRectangle COMPACT_TIP = {12, 30, 250, 40};
static const GdkRectangle COMPACT_TIMER = {270, 35, 50, 30};

static void queue(const GdkRectangle* r) {
  if (!iconified) gtk_widget_queue_draw_area(window, r->x, r->y, r->width, r->height);
}

static gboolean on_state(GtkWidget* w, GdkEventWindowState* event, gpointer data) {
  (void)data;
  const gboolean was = iconified;
  iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (was && !iconified) gtk_widget_queue_draw(w);
  return FALSE;
}

static void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = MIN(r, MIN(w, h) / 2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

static void text(cairo_t* cr, const char* s, double x, double y, const char* font, double r, double g, double b,
                 double a, gboolean centred) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* desc = pango_font_description_from_string(font);
  pango_layout_set_font_description(layout, desc);
  pango_layout_set_text(layout, s, -1);
  if (centred) {
    int w, h;
    pango_layout_get_pixel_size(layout, &w, &h);
    x -= w / 2.0;
  }
  cairo_set_source_rgba(cr, r, g, b, a);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(desc);
  g_object_unref(layout);
}

static void chips(cairo_t* cr, double x, double y) {
  const char* words[] = {"salary", "equity"};
  for (int i = 0; i < 2; ++i) {
    rounded(cr, x, y, 56, 20, 10);
    cairo_set_source_rgba(cr, 0x60 / 255.0, 0xa5 / 255.0, 0xfa / 255.0, 0.15);
    cairo_fill(cr);
    text(cr, words[(i + tips) % 2], x + 8, y + 2, "Sans Bold 9", 0x60 / 255.0, 0xa5 / 255.0, 0xfa / 255.0, 1, FALSE);
    x += 62;
  }
}

static gboolean draw(GtkWidget* w, cairo_t* cr, gpointer data) {
  (void)w, (void)data;
  // The damaged area is cleared first: the panel is translucent.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  rounded(cr, 0.5, 0.5, width - 1, height - 1, compact ? 8 : 12);
  cairo_set_source_rgba(cr, 15 / 255.0, 15 / 255.0, 15 / 255.0, 0xeb / 255.0);
  cairo_fill_preserve(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.08);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);

  char clock[16];
  g_snprintf(clock, sizeof clock, "%d:%02d", seconds / 60, seconds % 60);
  if (compact) {
    if (tips > 0) chips(cr, COMPACT_TIP.x, COMPACT_TIP.y + 10);
    else text(cr, "Listening...", COMPACT_TIP.x, COMPACT_TIP.y + 10, "Sans 10", 0.6, 0.6, 0.6, 1, FALSE);
    text(cr, clock, COMPACT_TIMER.x + 25, COMPACT_TIMER.y + 4, "Sans Bold 11", 0.91, 0.91, 0.91, 1, TRUE);
    rounded(cr, 330, 38, 18, 18, 4);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.1);
    cairo_fill(cr);
    return TRUE;
  }

  text(cr, "Parlowick", 42, 10, "Sans Bold 10", 0.91, 0.91, 0.91, 1, FALSE);
  text(cr, "Listening", 790, 54, "Sans 9", 0.8, 0.8, 0.8, 1, FALSE);
  cairo_arc(cr, DOT.x + 5, DOT.y + 5, 3, 0, 2 * M_PI);
  cairo_set_source_rgba(cr, 0x4a / 255.0, 0xde / 255.0, 0x80 / 255.0, PULSE_STEPS[pulse_step]);
  cairo_fill(cr);
  for (int i = 0; i < 2; ++i) {
    const GdkRectangle* t = &TRACKS[i];
    text(cr, i ? "SPK" : "MIC", t->x - 34, t->y - 5, "Sans Bold 7", 0.5, 0.5, 0.5, 1, FALSE);
    rounded(cr, t->x, t->y, t->width, t->height, 4);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.06);
    cairo_fill(cr);
    rounded(cr, t->x, t->y, t->width * levels[i] + 0.01, t->height, 4);
    if (i) cairo_set_source_rgb(cr, 0x60 / 255.0, 0xa5 / 255.0, 0xfa / 255.0);
    else cairo_set_source_rgb(cr, 0x22 / 255.0, 0xc5 / 255.0, 0x5e / 255.0);
    cairo_fill(cr);
  }
  text(cr, clock, TIMER.x + TIMER.width / 2.0, TIMER.y, "Sans Bold 16", 0.91, 0.91, 0.91, 1, TRUE);

  // The tips, newest last; the newest slides up into place.
  double slide = 1;
  if (slide_start_us) slide = MIN(1.0, (g_get_monotonic_time() - slide_start_us) / (SLIDE_MS * 1000.0));
  const int shown = MIN(tips, 8);
  for (int i = 0; i < shown; ++i) {
    double y = TIPS.y + i * 44;
    double alpha = 1;
    if (i == shown - 1 && slide < 1) {
      y += 8 * (1 - slide);
      alpha = slide;
    }
    rounded(cr, TIPS.x, y, TIPS.width, 38, 6);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.04 * alpha);
    cairo_fill(cr);
    cairo_rectangle(cr, TIPS.x, y, 2, 38);
    cairo_set_source_rgba(cr, 0x22 / 255.0, 0xc5 / 255.0, 0x5e / 255.0, alpha);
    cairo_fill(cr);
    cairo_push_group(cr);
    chips(cr, TIPS.x + 12, y + 9);
    text(cr, "Ask about the vesting schedule", TIPS.x + 140, y + 10, "Sans Bold 10", 0x4a / 255.0, 0xde / 255.0,
         0x80 / 255.0, 1, FALSE);
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, alpha);
  }
  if (analyzing)
    text(cr, "Analyzing conversation...", TIPS.x + 12, TIPS.y + shown * 44 + 10, "Sans 10", 0.6, 0.6, 0.6,
         PULSE_STEPS[pulse_step], FALSE);
  if (tips == 0 && !analyzing)
    text(cr, "Listening for conversation...", TIPS.x + TIPS.width / 2.0, TIPS.y + 180, "Sans 10", 0.5, 0.5, 0.5, 1, TRUE);
  return TRUE;
}

static GdkRectangle tip_row(int index) {
  GdkRectangle r = {TIPS.x, TIPS.y + index * 44, TIPS.width, 60};
  return r;
}

static gboolean slide_frame(GtkWidget* w, GdkFrameClock* clock, gpointer data) {
  (void)w, (void)clock, (void)data;
  GdkRectangle r = tip_row(MIN(tips, 8) - 1);
  queue(&r);
  if (g_get_monotonic_time() - slide_start_us >= SLIDE_MS * 1000) {
    slide_start_us = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// The meters' tick, on the 100 ms grid; the pulses and the timer change on it too.
static gboolean tick(gpointer data) {
  (void)data;
  const double t = (g_get_monotonic_time() - start_us) / 1e6;
  if (!compact) {
    // Speech-like: syllables swelling and fading, each side at its own pace.
    levels[0] = 0.35 + 0.3 * fabs(sin(t * 2 * M_PI * 1.5)) + 0.1 * sin(t * 7.3);
    levels[1] = 0.40 + 0.3 * fabs(sin(t * 2 * M_PI * 1.1)) + 0.1 * sin(t * 5.1);
    queue(&TRACKS[0]);
    queue(&TRACKS[1]);
  }
  const int step = (int)(t / 0.4) % 4;
  if (step != pulse_step) {
    pulse_step = step;
    if (!compact) {
      queue(&DOT);
      if (analyzing) {
        GdkRectangle r = tip_row(MIN(tips, 8));
        queue(&r);
      }
    }
  }
  if ((int)t != seconds) {
    seconds = (int)t;
    queue(compact ? &COMPACT_TIMER : &TIMER);
    const int in_cycle = seconds % TIP_PERIOD_S;
    const gboolean now_analyzing = in_cycle >= TIP_PERIOD_S - ANALYZING_S;
    if (seconds > 0 && in_cycle == 0) {
      ++tips;
      if (compact) {
        queue(&COMPACT_TIP);
      } else {
        slide_start_us = g_get_monotonic_time();
        gtk_widget_add_tick_callback(window, slide_frame, NULL, NULL);
      }
    }
    if (now_analyzing != analyzing) {
      analyzing = now_analyzing;
      if (!compact) queue(&TIPS);
    }
  }
  return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2 || (strcmp(argv[1], "live") != 0 && strcmp(argv[1], "compact") != 0)) {
    g_printerr("usage: native_overlay live|compact [minimized]\n");
    return 2;
  }
  compact = strcmp(argv[1], "compact") == 0;
  const gboolean minimized = argc > 2 && strcmp(argv[2], "minimized") == 0;
  width = compact ? 360 : 880;
  height = compact ? 100 : 620;
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), TITLE);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_move(GTK_WINDOW(window), 20, 80);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  // GNOME minimizes only a window with a taskbar entry, as the app's own does.
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), !minimized);
  GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
  if (visual) gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);
  g_signal_connect(window, "draw", G_CALLBACK(draw), NULL);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  if (minimized) gtk_window_iconify(GTK_WINDOW(window));
  start_us = g_get_monotonic_time();
  // On the 100 ms grid from the start, as the app's clock.
  g_timeout_add(100, tick, NULL);
  gtk_main();
  return 0;
}
