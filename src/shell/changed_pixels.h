#pragma once

// Presents only the pixels of a web view that changed. Composited, WebKitGTK 3 redraws its whole
// widget for every frame the page renders, so each meter step made the X server, the compositor
// and Xwayland take the whole window again; here each frame is compared with the one on screen
// and only the rows and columns that differ are redrawn. Drawn plainly, WebKit asks for the
// areas it repainted alone: only those are drawn off screen and compared, and an area repainted
// the same as before is not presented at all.

#include <gtk/gtk.h>

#include <cstdint>
#include <vector>

namespace parlowick::shell {

// The rectangles where two frames of the same size differ, in pixels: runs of changed rows, each
// with the span of columns that changed in them. `stride` is in 32-bit pixels.
struct ChangedRect {
  int x, y, width, height;
};
std::vector<ChangedRect> changed_rects(const std::uint32_t* before, const std::uint32_t* after, int width, int height,
                                       int stride);

// Installs the comparison on `view` (a widget with its own GdkWindow, e.g. a WebKitWebView);
// works from the moment it is realized.
void present_only_changes(GtkWidget* view);

}  // namespace parlowick::shell
