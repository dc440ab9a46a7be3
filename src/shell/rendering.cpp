// How WebKit draws on this machine (see the header).

#include "shell/rendering.h"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <string_view>
#include <system_error>

#include "shell/backing_store.h"

namespace parlowick::shell {
namespace {

Drawing chosen = Drawing::composited;

bool set(const char* name) {
  const char* value = g_getenv(name);
  return value && *value && std::string_view(value) != "0";
}

}  // namespace

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

void prefer_cpu_rendering_without_gpu(const std::filesystem::path& dri) {
  if (!has_render_node(dri)) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

bool repairs_plain_drawing(unsigned major, unsigned minor) { return major == 2 && minor == 50; }

Drawing drawing_for(const std::filesystem::path& dri, std::pair<unsigned, unsigned> webkit) {
  if (set("WEBKIT_DISABLE_COMPOSITING_MODE")) return Drawing::plain;
  if (set("WEBKIT_FORCE_COMPOSITING_MODE")) return Drawing::composited;
  if (!repairs_plain_drawing(webkit.first, webkit.second)) return Drawing::composited;
  return has_render_node(dri) ? Drawing::composited : Drawing::plain;
}

void choose_drawing(const std::filesystem::path& dri) {
  const std::pair<unsigned, unsigned> webkit{webkit_get_major_version(), webkit_get_minor_version()};
  chosen = drawing_for(dri, webkit);
  // Plain drawing repaints the changed areas of a transparent view: they must be overwritten.
  // WebKit also falls back to it by itself (without its DMA-BUF renderer, for one), so the
  // repair is on whichever drawing is chosen; composited drawing makes no such repaints.
  if (repairs_plain_drawing(webkit.first, webkit.second)) overwrite_repainted_areas();
}

Drawing chosen_drawing() { return chosen; }

}  // namespace parlowick::shell
