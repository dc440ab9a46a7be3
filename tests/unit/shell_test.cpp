/*
 * Pins the shell's decisions about links, window operations, embedded assets and drawing mode, and
 * checks that repainting replaces old pixels. Most tests walk a table and print the case that
 * failed. The rendering tests build a DRI directory in a temporary folder and change process-wide
 * environment variables, which they unset at the end. The backing-store test paints through one
 * helper and reads back through another, both working on the same cairo surface.
 */
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/assets.h"
#include "shell/backing_store.h"
#include "shell/builtins.h"
#include "shell/opener.h"
#include "shell/rendering.h"
#include "support/process.h"

using namespace parlowick::shell;

TEST(Opener, PageMayOpenOnlyWebMailAndPhoneLinks) {
  // The scheme is matched without regard to case, but a web link also needs something after the
  // slashes, and a leading space is enough to refuse it. The app's own scheme is refused too.
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/privacy", true}, {"http://127.0.0.1:8470/terms", true}, {"HTTPS://EXAMPLE.COM", true},
      {"mailto:someone@example.com", true},  {"tel:+15551234", true},             {"file:///etc/passwd", false},
      {"ftp://example.com", false},          {"javascript:alert(1)", false},      {"https:", false},
      {"https://", false},                   {"/home/user", false},               {"", false},
      {"parlowick://app/index.html", false}, {" https://example.com", false},
  };
  for (auto [url, allowed] : cases) EXPECT_EQ(page_may_open(url), allowed) << url;
}

TEST(Builtins, OverlayPermissionSet) {
  for (const char* op : {"window.hide", "window.show", "window.minimize", "window.set_focus", "window.set_size",
                         "window.start_drag", "window.inner_size", "window.is_visible", "window.keeps_above",
                         "app.version", "app.name", "app.tray_available", "opener.open_url"})
    EXPECT_TRUE(operation_permitted("overlay", op)) << op;
  // Anything not granted is refused, including real-sounding window operations and the empty name.
  for (const char* op : {"window.close", "window.set_always_on_bottom", "window.set_position", "window.destroy", ""})
    EXPECT_FALSE(operation_permitted("overlay", op)) << op;
  // Permissions are bound to the overlay window alone.
  EXPECT_FALSE(operation_permitted("other", "window.hide"));
}

TEST(Assets, ContentTypeByExtension) {
  // Only the last extension counts, in either case. The dot in "/assets.d/noext" belongs to a
  // directory, so that path has no extension and gets the binary default.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-abc.js", "text/javascript; charset=utf-8"},
      {"/pdf.worker.min.mjs", "text/javascript; charset=utf-8"},
      {"/assets/index.CSS", "text/css; charset=utf-8"},
      {"/logo.svg", "image/svg+xml"},
      {"/icons/32x32.png", "image/png"},
      {"/data.bin", "application/octet-stream"},
      {"/assets.d/noext", "application/octet-stream"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(Assets, EmbeddedUiIsServedDecompressed) {
  auto index = asset_bytes("/index.html");
  ASSERT_TRUE(index.has_value());
  // Readable markup shows that the bytes were decompressed before being returned.
  EXPECT_NE(index->find("<div id=\"root\">"), std::string::npos);
  auto icon = asset_bytes("/icons/32x32.png");
  ASSERT_TRUE(icon.has_value());
  // A PNG file starts with the byte 0x89, so its readable signature begins at offset 1.
  EXPECT_EQ(icon->substr(1, 3), "PNG");
  EXPECT_FALSE(asset_bytes("/missing.js").has_value());
  // Lookup paths start with a slash; the same name without one is not found.
  EXPECT_FALSE(asset_bytes("index.html").has_value());
}

// The slash after the host is part of the match. Without it, "application" and "app.evil" would
// pass as the app's own origin.
TEST(Assets, AppOrigin) {
  EXPECT_TRUE(is_app_url("parlowick://app/index.html"));
  EXPECT_TRUE(is_app_url("parlowick://app/"));
  EXPECT_FALSE(is_app_url("parlowick://app"));
  EXPECT_FALSE(is_app_url("parlowick://application/index.html"));
  EXPECT_FALSE(is_app_url("parlowick://app.evil/index.html"));
  EXPECT_FALSE(is_app_url("http://app/index.html"));
}

TEST(Rendering, TheCpuRasterizerIsChosenOnlyWithoutAGpuAndNeverOverTheUsersChoice) {
  const char* const SWITCH = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  struct Case {
    const char* name;
    std::vector<const char*> nodes;  // entries of the DRI directory; none at all when empty and !exists
    bool exists;
    bool gpu;
  };
  const Case cases[] = {
      {"no DRI directory", {}, false, false},
      {"an empty DRI directory", {}, true, false},
      {"a display without a render node (simpledrm)", {"card0"}, true, false},
      {"a GPU", {"card0", "renderD128"}, true, true},
  };
  // Each case gets a fresh directory and checks three things: whether a render node is detected,
  // whether the switch is set when it was absent, and whether an existing value is kept.
  for (const auto& c : cases) {
    parlowick::test::TempDir root;
    const auto dri = root.path / "dri";
    if (c.exists) std::filesystem::create_directory(dri);
    // The nodes are ordinary one-byte files, so detection has to work from the names and not from
    // device properties.
    for (const char* node : c.nodes) std::ofstream(dri / node).put('\0');
    EXPECT_EQ(has_render_node(dri), c.gpu) << c.name;

    ::unsetenv(SWITCH);
    prefer_cpu_rendering_without_gpu(dri);
    const char* set = std::getenv(SWITCH);
    // The switch must appear exactly when there is no GPU; with one, the environment stays
    // untouched.
    EXPECT_EQ(set != nullptr, !c.gpu) << c.name;
    if (set) EXPECT_STREQ(set, "1") << c.name;

    ::setenv(SWITCH, "0", 1);  // the user's own setting stays
    prefer_cpu_rendering_without_gpu(dri);
    EXPECT_STREQ(std::getenv(SWITCH), "0") << c.name;
  }
  ::unsetenv(SWITCH);
}

TEST(Rendering, PlainDrawingWithoutAGpuCompositedWithOneAndWebKitsOwnSwitchesWin) {
  struct Case {
    const char* name;
    bool gpu;
    const char* disable;  // WEBKIT_DISABLE_COMPOSITING_MODE, unset when null
    const char* force;    // WEBKIT_FORCE_COMPOSITING_MODE, unset when null
    Drawing expected;
  };
  // The user's switches outrank the hardware, and a value of "0" counts as switched off, which is
  // why the last case still composites.
  const Case cases[] = {
      {"no GPU", false, nullptr, nullptr, Drawing::plain},
      {"a GPU", true, nullptr, nullptr, Drawing::composited},
      {"no GPU, compositing forced", false, nullptr, "1", Drawing::composited},
      {"a GPU, compositing disabled", true, "1", nullptr, Drawing::plain},
      {"a GPU, a switch set to 0", true, "0", nullptr, Drawing::composited},
  };
  // The only version pair in this test for which plain drawing may be chosen without a GPU.
  constexpr std::pair<unsigned, unsigned> REPAIRED{2, 50};
  for (const auto& c : cases) {
    parlowick::test::TempDir root;
    const auto dri = root.path / "dri";
    std::filesystem::create_directory(dri);
    if (c.gpu) std::ofstream(dri / "renderD128").put('\0');
    // Both variables are set or cleared for each case, so no value leaks in from the previous one.
    for (auto [name, value] : {std::pair{"WEBKIT_DISABLE_COMPOSITING_MODE", c.disable}, {"WEBKIT_FORCE_COMPOSITING_MODE", c.force}})
      value ? ::setenv(name, value, 1) : ::unsetenv(name);
    EXPECT_EQ(drawing_for(dri, REPAIRED), c.expected) << c.name;
    // A WebKitGTK whose plain repaints are not known to be mended draws as it always has.
    const bool user_choice = c.disable && std::string_view(c.disable) != "0";
    // One version below and one above: a newer version is not assumed to be repaired. "no GPU"
    // gives plain at 2.50 but composited at 2.48 and 2.52, while an explicit disable gives plain
    // on all three.
    for (auto other : {std::pair<unsigned, unsigned>{2, 48}, {2, 52}})
      EXPECT_EQ(drawing_for(dri, other), user_choice ? Drawing::plain : Drawing::composited) << c.name;
  }
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  ::unsetenv("WEBKIT_FORCE_COMPOSITING_MODE");
}

namespace {

// One update of a backing store as WebKitGTK's makes it: flush, take the pixels, paint the
// rectangle over them (source-over, as its Skia painting does), mark it dirty.
void update(cairo_surface_t* store, int x, int y, int w, int h, double r, double g, double b, double a) {
  // Cairo requires a flush before its pixels are touched directly and a dirty mark afterwards. The
  // pair is also what sets a backing store apart from other surfaces in the test below.
  cairo_surface_flush(store);
  unsigned char* pixels = cairo_image_surface_get_data(store);
  // This surface shares the store's memory instead of copying it, so painting on it changes the
  // store directly. The store must outlive it.
  cairo_surface_t* wrapped =
      cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(store),
                                          cairo_image_surface_get_height(store), cairo_image_surface_get_stride(store));
  cairo_t* cr = cairo_create(wrapped);
  cairo_rectangle(cr, x, y, w, h);
  cairo_set_source_rgba(cr, r, g, b, a);
  cairo_fill(cr);
  cairo_destroy(cr);
  // The context and wrapper are released before the store is marked, so the drawing is finished by
  // then.
  cairo_surface_destroy(wrapped);
  cairo_surface_mark_dirty_rectangle(store, x, y, w, h);
}

// Read as the window's drawing reads the store: painted from it.
std::uint32_t pixel(cairo_surface_t* s, int x, int y) {
  cairo_surface_t* one = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(one);
  // Copies the pixel with its alpha; the default operator would blend it with the target.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  // The negative offset brings the wanted pixel to (0, 0) of the 1×1 surface.
  cairo_set_source_surface(cr, s, -x, -y);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(one);
  std::uint32_t p;
  // ARGB32 is one native-endian 32-bit word with alpha on top and colours premultiplied by it, so
  // an opaque 22c55e reads as 0xff22c55e.
  std::memcpy(&p, cairo_image_surface_get_data(one), 4);
  cairo_surface_destroy(one);
  return p;
}

}  // namespace

TEST(BackingStore, ARepaintedAreaOfATransparentStoreHoldsTheNewPixelsAlone) {
  // Turns on the behaviour under test, so it comes before the first update.
  overwrite_repainted_areas();
  cairo_surface_t* store = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 20);
  const double panel = 15 / 255.0, alpha = 0xeb / 255.0;
  update(store, 0, 0, 40, 20, panel, panel, panel, alpha);  // the first frame, over nothing
  const std::uint32_t panel_pixel = pixel(store, 0, 0);
  EXPECT_EQ(panel_pixel >> 24, 0xebu);
  update(store, 4, 4, 30, 4, 0x22 / 255.0, 0xc5 / 255.0, 0x5e / 255.0, 1);  // a meter's fill
  EXPECT_EQ(pixel(store, 20, 5), 0xff22c55eu);
  // The meter falls: its track is panel again, not panel over the fill, nor over itself.
  update(store, 4, 4, 30, 4, panel, panel, panel, alpha);
  // Blending over the opaque fill would leave alpha at 255 (235 + 255 × 20 / 255). Equality with
  // the first frame, where alpha is 235, shows that the fill was dropped.
  EXPECT_EQ(pixel(store, 20, 5), panel_pixel);
  // The top-left corner of the rectangle, which covers x 4 to 33 and y 4 to 7, so an area placed
  // one pixel too far right or down is caught.
  EXPECT_EQ(pixel(store, 4, 4), panel_pixel);
  // Around the repainted rectangle nothing changed.
  EXPECT_EQ(pixel(store, 2, 2), panel_pixel);
  EXPECT_EQ(pixel(store, 35, 10), panel_pixel);
  // A transparent area painted again stays transparent.
  update(store, 0, 15, 40, 5, 0, 0, 0, 0);
  // This point held panel before the update, and blending a source of alpha 0 would have left it
  // there. Zero shows that the rectangle was replaced.
  EXPECT_EQ(pixel(store, 10, 17), 0u);
  cairo_surface_destroy(store);

  // A surface that is not a backing store (flushed and read, never marked) is left as it is.
  cairo_surface_t* other = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
  cairo_t* cr = cairo_create(other);
  cairo_set_source_rgba(cr, 1, 0, 0, 1);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Opaque red must come back exactly, since clearing here would lose drawing that no update will
  // repeat.
  EXPECT_EQ(pixel(other, 3, 3), 0xffff0000u);
  cairo_surface_destroy(other);
}
