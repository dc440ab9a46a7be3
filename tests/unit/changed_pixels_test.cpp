// Only the pixels that changed reach the X server, and what it shows is still every frame whole.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "shell/changed_pixels.h"
#include "support/xvfb.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <gdk/gdkx.h>

namespace parlowick::shell {
namespace {

struct Case {
  const char* name;
  std::vector<std::pair<int, int>> changed_pixels;  // (x, y)
  std::vector<ChangedRect> expected;
};

TEST(ChangedRects, RunsOfChangedRowsWithTheirColumns) {
  constexpr int W = 8, H = 6, STRIDE = 10;  // two pixels of row padding, never compared
  const Case cases[] = {
      {"nothing changed", {}, {}},
      {"one pixel", {{3, 2}}, {{3, 2, 1, 1}}},
      {"first and last pixel of the frame", {{0, 0}, {7, 5}}, {{0, 0, 1, 1}, {7, 5, 1, 1}}},
      {"adjacent rows join, their column spans widen", {{2, 1}, {5, 2}, {4, 3}}, {{2, 1, 4, 3}}},
      {"a quiet row splits two runs", {{1, 1}, {6, 3}}, {{1, 1, 1, 1}, {6, 3, 1, 1}}},
      {"a run that reaches the bottom", {{0, 4}, {7, 5}}, {{0, 4, 8, 2}}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> before(STRIDE * H, 0xff101010), after = before;
    for (int y = 0; y < H; ++y) after[y * STRIDE + W] = before[y * STRIDE + W] ^ 1;  // padding differs
    for (auto [x, y] : c.changed_pixels) after[y * STRIDE + x] = 0xff22c55e;
    const auto rects = changed_rects(before.data(), after.data(), W, H, STRIDE);
    ASSERT_EQ(rects.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < rects.size(); ++i) {
      EXPECT_EQ(rects[i].x, c.expected[i].x) << c.name;
      EXPECT_EQ(rects[i].y, c.expected[i].y) << c.name;
      EXPECT_EQ(rects[i].width, c.expected[i].width) << c.name;
      EXPECT_EQ(rects[i].height, c.expected[i].height) << c.name;
    }
  }
}

// A widget that draws like a web view: a translucent panel with a meter bar, and a whole redraw
// queued for each new frame.
struct Meter {
  int width = 0;  // of the bar, pixels
  int drawn = 0;  // frames drawn so far
};
constexpr int VIEW_W = 300, VIEW_H = 120, BAR_Y = 40, BAR_H = 8;

gboolean draw_meter(GtkWidget* widget, cairo_t* cr, Meter* meter) {
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 15 / 255.0, 15 / 255.0, 15 / 255.0, 235 / 255.0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_rgb(cr, 0x22 / 255.0, 0xc5 / 255.0, 0x5e / 255.0);
  cairo_rectangle(cr, 10, BAR_Y, meter->width, BAR_H);
  cairo_fill(cr);
  ++meter->drawn;
  (void)widget;
  return TRUE;
}

class PresentOnlyChanges : public ::testing::Test {
 protected:
  // GTK keeps its first display for the life of the process: one server for all the cases.
  static void SetUpTestSuite() {
    xvfb_ = new test::Xvfb;
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
  }

  static void TearDownTestSuite() {
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window_), VIEW_W, VIEW_H);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
      gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
    view_ = gtk_drawing_area_new();
    g_signal_connect(view_, "draw", G_CALLBACK(draw_meter), &meter_);
    gtk_container_add(GTK_CONTAINER(window_), view_);
    g_signal_connect_after(window_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, int* paints) {
                             ++*paints;
                             return FALSE;
                           }),
                           &paints_);
    present_only_changes(view_);
    gtk_widget_show_all(window_);
    settle(1);

    x_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(x_, nullptr);
    int damage_event = 0, damage_error = 0;
    ASSERT_TRUE(XDamageQueryExtension(x_, &damage_event, &damage_error));
    damage_event_ = damage_event;
    settle();
    meter_.drawn = 0;
    present(0);  // the first frame after mapping is drawn whole
    damage_ = XDamageCreate(x_, gdk_x11_window_get_xid(gtk_widget_get_window(window_)), XDamageReportRawRectangles);
    XSync(x_, False);
    collect_damage();  // a new damage object reports the whole window once
  }

  void TearDown() override {
    if (x_) XCloseDisplay(x_);
    if (window_) gtk_widget_destroy(window_);
    while (gtk_events_pending()) gtk_main_iteration();
  }

  // Runs the main loop until nothing is pending and, when `paints` is given, until the window
  // has been painted that often in all.
  void settle(std::optional<int> paints = std::nullopt) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      while (gtk_events_pending()) gtk_main_iteration();
      if (!paints || paints_ >= *paints) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    gdk_display_sync(gdk_display_get_default());
  }

  // Shows a frame with the bar `width` wide, asking for the redraw of the whole view (as WebKit
  // does for every composited frame) or of the bar's rows (as it does drawing plainly); returns
  // how many pixels the X server was given.
  long present(int width, bool bar_rows_only = false) {
    const bool changes = width != meter_.width || meter_.drawn == 0;
    meter_.width = width;
    const int painted = paints_;
    if (bar_rows_only) gtk_widget_queue_draw_area(view_, 0, BAR_Y, VIEW_W, BAR_H);
    else gtk_widget_queue_draw(view_);
    settle(changes ? std::optional(painted + 1) : std::nullopt);
    return collect_damage();
  }

  // The pixels reported damaged since the last call.
  long collect_damage() {
    XSync(x_, False);
    long pixels = 0;
    while (XPending(x_)) {
      XEvent e;
      XNextEvent(x_, &e);
      if (e.type == damage_event_ + XDamageNotify) {
        const auto& d = reinterpret_cast<XDamageNotifyEvent&>(e);
        pixels += static_cast<long>(d.area.width) * d.area.height;
      }
    }
    return pixels;
  }

  // The window's pixels as the X server holds them, against the meter drawn whole.
  void expect_window_shows_bar(int width) {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(window_), 0, 0, VIEW_W, VIEW_H);
    ASSERT_NE(shot, nullptr);
    const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    int wrong = 0;
    for (int y = 0; y < VIEW_H; ++y)
      for (int x = 0; x < VIEW_W; ++x) {
        const guchar* p = px + y * stride + x * channels;
        const bool bar = x >= 10 && x < 10 + width && y >= BAR_Y && y < BAR_Y + BAR_H;
        const std::array<int, 3> want = bar ? std::array{0x22, 0xc5, 0x5e} : std::array{15, 15, 15};
        for (int c = 0; c < 3; ++c) wrong += std::abs(p[c] - want[c]) > 2;
      }
    g_object_unref(shot);
    EXPECT_EQ(wrong, 0) << "with the bar " << width << " px wide";
  }

  static inline test::Xvfb* xvfb_ = nullptr;  // outlives GTK's connection to it
  Display* x_ = nullptr;
  int damage_event_ = 0;
  Damage damage_ = 0;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  Meter meter_;
  int paints_ = 0;  // of the window, by GTK
};

struct Step {
  int bar;
  long at_most;  // pixels the X server may be given
};

TEST_F(PresentOnlyChanges, EachFrameGivesTheServerOnlyItsChangedRowsAndTheWindowStaysWhole) {
  expect_window_shows_bar(0);
  const long whole = static_cast<long>(VIEW_W) * VIEW_H;
  // Growing, shrinking (the old bar's end must go), unchanged (nothing to give), and gone.
  for (const Step step : {Step{200, 200L * BAR_H}, Step{50, 200L * BAR_H}, Step{50, 0L}, Step{0, 50L * BAR_H}}) {
    const long pixels = present(step.bar);
    EXPECT_LE(pixels, step.at_most) << "bar " << step.bar << " of a " << whole << " px window";
    if (step.at_most > 0) {
      EXPECT_GT(pixels, 0) << "bar " << step.bar;
    }
    expect_window_shows_bar(step.bar);
  }
}

TEST_F(PresentOnlyChanges, ARedrawOfAnAreaGivesTheServerWhatChangedThereAndTheWindowStaysWhole) {
  present(200);
  // Shrinking, then repainted the same.
  for (const Step step : {Step{50, 150L * BAR_H}, Step{50, 0L}, Step{120, 70L * BAR_H}}) {
    const long pixels = present(step.bar, true);
    EXPECT_LE(pixels, step.at_most) << "bar " << step.bar;
    if (step.at_most > 0) {
      EXPECT_GT(pixels, 0) << "bar " << step.bar;
    }
    expect_window_shows_bar(step.bar);
  }
}

TEST_F(PresentOnlyChanges, AResizedWindowIsDrawnWhole) {
  present(120);
  gtk_window_resize(GTK_WINDOW(window_), VIEW_W, VIEW_H + 40);
  settle(paints_ + 1);
  gtk_window_resize(GTK_WINDOW(window_), VIEW_W, VIEW_H);
  settle(paints_ + 1);
  present(80);
  expect_window_shows_bar(80);
}

// WebKit renders no further frame until the one it asked to show has been drawn: a frame asked
// for while the window was hidden must be drawn when it is back, not the one before it.
TEST_F(PresentOnlyChanges, AFrameAskedForWhileHiddenIsShownWhenTheWindowIsBack) {
  present(120);
  gtk_widget_hide(window_);
  settle();
  meter_.width = 40;
  const int drawn = meter_.drawn;
  gtk_widget_queue_draw(view_);
  settle();
  gtk_widget_show(window_);
  settle(paints_ + 1);
  EXPECT_GT(meter_.drawn, drawn);
  expect_window_shows_bar(40);
}

}  // namespace
}  // namespace parlowick::shell
