#pragma once

// Makes WebKit's plain (non-composited) drawing overwrite each repainted area of a transparent
// web view instead of blending the new pixels over the old ones.
//
// WebKitGTK 2.50 keeps the view's last frame in a backing store in this process and paints each
// update from the web process into it with Skia, asking for a copy but getting source-over (its
// Skia bitmap painting drops the operator). On an opaque page that is the same; on a transparent
// one every repaint blends over the frame before: a meter that shrinks leaves its wider fill, a
// replaced text stays faintly, and the 92 % panel turns opaque where it is repainted. The store's
// updates all go the same way through cairo: a flush, its data taken for Skia, then each painted
// rectangle marked dirty. Those three calls are caught here: the painting goes into a cleared
// buffer instead, and each rectangle marked dirty is copied from it into the store, as a copy
// would have done. Nothing else in the process paints that way, and any other cairo use passes
// straight through.

namespace parlowick::shell {

// Turns the correction on for the backing stores made from now on. Main thread, before the
// first web view draws.
void overwrite_repainted_areas();

}  // namespace parlowick::shell
