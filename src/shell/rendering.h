#pragma once

// How WebKit draws on this machine: its CPU rasterizer where there is no GPU.

#include <filesystem>

namespace parlowick::shell {

// Whether `dri` (normally /dev/dri) holds a render node, that is a GPU that Mesa can draw with.
bool has_render_node(const std::filesystem::path& dri);

// Without a render node, GL is Mesa's software renderer, and WebKit's Skia rasterizing through
// it costs the web process about a third more CPU than Skia's own CPU rasterizer. Sets WebKit's
// switch for that unless the user set it. Call before any thread starts and before the first
// web view: the web process takes its environment from this one.
void prefer_cpu_rendering_without_gpu(const std::filesystem::path& dri = "/dev/dri");

}  // namespace parlowick::shell
