// Catches the cairo calls of WebKit's backing store updates (see the header).

#include "shell/backing_store.h"

#include <cairo.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace parlowick::shell {
namespace {

std::atomic<bool> enabled{false};

// One backing store: the cleared buffer its updates are painted into, of its own stride and height.
struct Store {
  unsigned char* cleared = nullptr;
  bool next_data_is_cleared = false;  // flushed: the next request for its data is the update's
  bool painting = false;              // the update paints into `cleared`
};

cairo_user_data_key_t STORE_KEY;

// The calls of one update follow each other on one thread: flush, data, then the rectangles.
thread_local cairo_surface_t* last_flushed = nullptr;
thread_local bool data_taken = false;

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

Store* store_of(cairo_surface_t* s) { return static_cast<Store*>(cairo_surface_get_user_data(s, &STORE_KEY)); }

bool is_argb_image(cairo_surface_t* s) {
  return cairo_surface_get_type(s) == CAIRO_SURFACE_TYPE_IMAGE &&
         cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32;
}

void adopt(cairo_surface_t* s) {
  const std::size_t size =
      static_cast<std::size_t>(cairo_image_surface_get_stride(s)) * static_cast<std::size_t>(cairo_image_surface_get_height(s));
  auto* store = new Store{static_cast<unsigned char*>(std::calloc(size, 1))};
  if (!store->cleared) {
    delete store;
    return;
  }
  cairo_surface_set_user_data(s, &STORE_KEY, store, [](void* p) {
    auto* st = static_cast<Store*>(p);
    std::free(st->cleared);
    delete st;
  });
}

}  // namespace

void overwrite_repainted_areas() { enabled = true; }

}  // namespace parlowick::shell

using parlowick::shell::Store;

// These replace cairo's own for the whole process and call through to them.
extern "C" {

void cairo_surface_flush(cairo_surface_t* s) {
  static const auto flush = parlowick::shell::real<void (*)(cairo_surface_t*)>("cairo_surface_flush");
  flush(s);
  if (!parlowick::shell::enabled || !s) return;
  parlowick::shell::last_flushed = s;
  parlowick::shell::data_taken = false;
  if (Store* store = parlowick::shell::store_of(s)) {
    store->next_data_is_cleared = true;
    store->painting = false;
  }
}

unsigned char* cairo_image_surface_get_data(cairo_surface_t* s) {
  static const auto get_data = parlowick::shell::real<unsigned char* (*)(cairo_surface_t*)>("cairo_image_surface_get_data");
  unsigned char* data = get_data(s);
  if (!parlowick::shell::enabled || !s || s != parlowick::shell::last_flushed) return data;
  parlowick::shell::data_taken = true;
  Store* store = parlowick::shell::store_of(s);
  if (!store || !store->next_data_is_cleared || !data) return data;
  store->next_data_is_cleared = false;
  store->painting = true;
  return store->cleared;
}

void cairo_surface_mark_dirty_rectangle(cairo_surface_t* s, int x, int y, int width, int height) {
  static const auto mark = parlowick::shell::real<void (*)(cairo_surface_t*, int, int, int, int)>(
      "cairo_surface_mark_dirty_rectangle");
  static const auto get_data = parlowick::shell::real<unsigned char* (*)(cairo_surface_t*)>("cairo_image_surface_get_data");
  if (parlowick::shell::enabled && s && parlowick::shell::is_argb_image(s)) {
    Store* store = parlowick::shell::store_of(s);
    if (!store && s == parlowick::shell::last_flushed && parlowick::shell::data_taken) {
      // The first update of a new store painted into its zeroed pixels: right as it is.
      parlowick::shell::adopt(s);
    } else if (store && store->painting) {
      unsigned char* data = get_data(s);
      const int stride = cairo_image_surface_get_stride(s);
      const int left = std::max(x, 0), top = std::max(y, 0);
      const int right = std::min(x + width, cairo_image_surface_get_width(s));
      const int bottom = std::min(y + height, cairo_image_surface_get_height(s));
      for (int row = top; row < bottom && left < right; ++row) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(row) * stride + left * 4;
        const std::size_t bytes = static_cast<std::size_t>(right - left) * 4;
        std::memcpy(data + at, store->cleared + at, bytes);
        std::memset(store->cleared + at, 0, bytes);
      }
    }
  }
  mark(s, x, y, width, height);
}

}  // extern "C"
