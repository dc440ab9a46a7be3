// Presents only the pixels of a web view that changed (see the header).

#include "shell/changed_pixels.h"

#include <algorithm>
#include <cstring>

namespace parlowick::shell {

std::vector<ChangedRect> changed_rects(const std::uint32_t* before, const std::uint32_t* after, int width, int height,
                                       int stride) {
  std::vector<ChangedRect> rects;
  ChangedRect run{};
  bool in_run = false;
  int run_left = 0, run_right = 0;
  for (int y = 0; y < height; ++y) {
    const std::uint32_t* a = before + static_cast<std::ptrdiff_t>(y) * stride;
    const std::uint32_t* b = after + static_cast<std::ptrdiff_t>(y) * stride;
    if (std::memcmp(a, b, static_cast<std::size_t>(width) * sizeof(std::uint32_t)) == 0) {
      if (in_run) rects.push_back({run_left, run.y, run_right - run_left, y - run.y});
      in_run = false;
      continue;
    }
    int left = 0, right = width;
    while (a[left] == b[left]) ++left;
    while (a[right - 1] == b[right - 1]) --right;
    if (!in_run) {
      run.y = y;
      run_left = left;
      run_right = right;
      in_run = true;
    } else {
      run_left = std::min(run_left, left);
      run_right = std::max(run_right, right);
    }
  }
  if (in_run) rects.push_back({run_left, run.y, run_right - run_left, height - run.y});
  return rects;
}

namespace {

// The view's latest frame, as the window shows it, and the buffer the next frame is drawn into.
struct Frames {
  cairo_surface_t* shown = nullptr;
  cairo_surface_t* next = nullptr;
  bool has_frame = false;     // `shown` holds the view's latest frame at its current size
  bool screen_known = false;  // the window shows `shown` (not after a map or a resize)
  bool missed = false;        // WebKit asked for a redraw that was not taken (the view was hidden)
  bool drawing = false;       // the view is drawing into `next`

  ~Frames() {
    if (shown) cairo_surface_destroy(shown);
    if (next) cairo_surface_destroy(next);
  }
};

const char* const FRAMES_KEY = "parlowick-frames";

Frames* frames_of(GtkWidget* view) { return static_cast<Frames*>(g_object_get_data(G_OBJECT(view), FRAMES_KEY)); }

bool fits(cairo_surface_t* s, int width, int height) {
  return s && cairo_image_surface_get_width(s) == width && cairo_image_surface_get_height(s) == height;
}

// Draws the view's current frame into `next`, all of it or only `area` (the rest of `next` is then
// left as it was). Drawing it also takes WebKit's new frame and tells WebKit it was shown, as
// painting would: WebKit renders no further frame until then.
bool draw_next(Frames& f, GtkWidget* view, const cairo_rectangle_int_t* area = nullptr) {
  GdkWindow* own = gtk_widget_get_window(view);
  const int width = gtk_widget_get_allocated_width(view), height = gtk_widget_get_allocated_height(view);
  if (!own || width <= 0 || height <= 0 || gdk_window_get_scale_factor(own) != 1) {
    f.has_frame = f.screen_known = false;
    return false;
  }
  if (!fits(f.shown, width, height) || !fits(f.next, width, height)) {
    for (cairo_surface_t** s : {&f.shown, &f.next}) {
      if (*s) cairo_surface_destroy(*s);
      *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    }
    f.has_frame = f.screen_known = false;
  }
  cairo_t* cr = cairo_create(f.next);
  if (area) {
    cairo_rectangle(cr, area->x, area->y, area->width, area->height);
    cairo_clip(cr);
  }
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  f.drawing = true;
  gtk_widget_draw(view, cr);
  f.drawing = false;
  cairo_destroy(cr);
  cairo_surface_flush(f.next);
  f.missed = false;
  return true;
}

// WebKit asks for a redraw: of its whole view for every composited frame, of the areas it
// repainted when it draws plainly. The new frame is drawn off screen at once, where it was
// asked for, and `region` narrowed to where it differs from the frame on screen.
void narrow_to_changes(GdkWindow* gdk_window, cairo_region_t* region) {
  gpointer widget = nullptr;
  gdk_window_get_user_data(gdk_window, &widget);
  if (!widget) return;
  GtkWidget* view = GTK_WIDGET(widget);
  Frames* f = frames_of(view);
  if (!f) return;
  if (f->drawing || !gtk_widget_is_drawable(view)) {
    f->missed = true;  // taken when the view is painted next
    return;
  }
  // Only the asked-for area is drawn and compared when the rest of the frame on screen holds.
  const cairo_rectangle_int_t whole{0, 0, gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)};
  cairo_rectangle_int_t area{};
  cairo_region_get_extents(region, &area);
  cairo_region_t* bounds = cairo_region_create_rectangle(&area);
  cairo_region_intersect_rectangle(bounds, &whole);
  cairo_region_get_extents(bounds, &area);
  cairo_region_destroy(bounds);
  const bool partial = f->has_frame && f->screen_known && fits(f->shown, whole.width, whole.height) &&
                       (area.width < whole.width || area.height < whole.height);
  if (partial && (area.width <= 0 || area.height <= 0)) return;
  if (!draw_next(*f, view, partial ? &area : nullptr)) return;
  if (!partial) area = whole;

  if (f->has_frame && f->screen_known) {
    cairo_region_t* changed = cairo_region_create();
    const int stride = cairo_image_surface_get_stride(f->next) / static_cast<int>(sizeof(std::uint32_t));
    const std::ptrdiff_t origin = static_cast<std::ptrdiff_t>(area.y) * stride + area.x;
    for (const auto& r : changed_rects(reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(f->shown)) + origin,
                                       reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(f->next)) + origin,
                                       area.width, area.height, stride)) {
      const cairo_rectangle_int_t rect{area.x + r.x, area.y + r.y, r.width, r.height};
      cairo_region_union_rectangle(changed, &rect);
    }
    cairo_region_intersect(region, changed);
    cairo_region_destroy(changed);
  } else {
    // What the window shows is unknown: all of it is drawn again.
    cairo_region_union_rectangle(region, &whole);
  }
  if (partial) {
    // `shown` stays the whole latest frame: the new area goes into it.
    cairo_t* cr = cairo_create(f->shown);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_rectangle(cr, area.x, area.y, area.width, area.height);
    cairo_set_source_surface(cr, f->next, 0, 0);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_flush(f->shown);
  } else {
    std::swap(f->shown, f->next);
  }
  f->has_frame = f->screen_known = true;
}

// The window is painted from the frame taken above: WebKit's own painting of a part of its
// frame lands in the wrong place (it flips its buffer before clipping).
gboolean paint_from_shown(GtkWidget* view, cairo_t* cr, gpointer) {
  Frames* f = frames_of(view);
  if (!f || f->drawing) return FALSE;
  if (f->missed || !f->has_frame ||
      !fits(f->shown, gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view))) {
    // A frame may be waiting since the view was hidden or resized: take it now, all of it.
    if (!draw_next(*f, view)) return FALSE;
    std::swap(f->shown, f->next);
    f->has_frame = true;
    GdkRectangle clip{};
    const bool whole = gdk_cairo_get_clip_rectangle(cr, &clip) && clip.x <= 0 && clip.y <= 0 &&
                       clip.x + clip.width >= gtk_widget_get_allocated_width(view) &&
                       clip.y + clip.height >= gtk_widget_get_allocated_height(view);
    f->screen_known = whole;
    if (!whole) gtk_widget_queue_draw(view);
  }
  cairo_save(cr);
  cairo_set_source_surface(cr, f->shown, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  return TRUE;
}

}  // namespace

void present_only_changes(GtkWidget* view) {
  g_object_set_data_full(G_OBJECT(view), FRAMES_KEY, new Frames, [](gpointer p) { delete static_cast<Frames*>(p); });
  auto install = +[](GtkWidget* w, gpointer) {
    if (GdkWindow* own = gtk_widget_get_window(w); own && gtk_widget_get_has_window(w))
      gdk_window_set_invalidate_handler(own, narrow_to_changes);
  };
  g_signal_connect_after(view, "realize", G_CALLBACK(install), nullptr);
  g_signal_connect(view, "draw", G_CALLBACK(paint_from_shown), nullptr);
  // After these the window may not show the last frame: the next one is drawn whole.
  for (const char* lost : {"map", "unmap", "size-allocate"})
    g_signal_connect(view, lost, G_CALLBACK(+[](GtkWidget* w) {
                       if (Frames* f = frames_of(w)) f->screen_known = false;
                     }),
                     nullptr);
  if (gtk_widget_get_realized(view)) install(view, nullptr);
}

}  // namespace parlowick::shell
