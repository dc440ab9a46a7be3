// How WebKit draws on this machine (see the header).

#include "shell/rendering.h"

#include <glib.h>

#include <system_error>

namespace parlowick::shell {

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

void prefer_cpu_rendering_without_gpu(const std::filesystem::path& dri) {
  if (!has_render_node(dri)) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

}  // namespace parlowick::shell
