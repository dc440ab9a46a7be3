#pragma once

// How WebKit draws on this machine: its CPU rasterizer where there is no GPU, and whether the
// page is composited or drawn plainly into a backing store.

#include <filesystem>
#include <utility>

namespace parlowick::shell {

// Whether `dri` (normally /dev/dri) holds a render node, that is a GPU that Mesa can draw with.
bool has_render_node(const std::filesystem::path& dri);

// Without a render node, GL is Mesa's software renderer, and WebKit's Skia rasterizing through
// it costs the web process about a third more CPU than Skia's own CPU rasterizer. Sets WebKit's
// switch for that unless the user set it. Call before any thread starts and before the first
// web view: the web process takes its environment from this one.
void prefer_cpu_rendering_without_gpu(const std::filesystem::path& dri = "/dev/dri");

// How the web views draw. Composited, each frame of the page is composed in the web process
// with GL; without a GPU that is Mesa's software GL over the whole view for every change, five
// times what drawing only the changed areas plainly costs. With a GPU composing is cheap and
// the page's animations stay off the CPU.
enum class Drawing { composited, plain };

// Whether this WebKitGTK series (major, minor) is one whose plain repaints of a transparent
// view the repair in backing_store.h is known to mend: 2.50, the one its test runs on. Another
// series may call cairo in another order; it draws composited, as it always has.
bool repairs_plain_drawing(unsigned major, unsigned minor);

// Plain drawing without a render node on a WebKitGTK the repair mends (`webkit` is its series),
// composited otherwise; WebKit's own switches (WEBKIT_DISABLE_COMPOSITING_MODE,
// WEBKIT_FORCE_COMPOSITING_MODE) win when the user set one.
Drawing drawing_for(const std::filesystem::path& dri, std::pair<unsigned, unsigned> webkit);

// Chooses the drawing for this machine once, at start-up (before the first web view), and
// turns on the repair of plain repaints (backing_store.h); web views made afterwards draw
// that way.
void choose_drawing(const std::filesystem::path& dri = "/dev/dri");
Drawing chosen_drawing();

}  // namespace parlowick::shell
