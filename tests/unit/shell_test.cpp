#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "shell/assets.h"
#include "shell/builtins.h"
#include "shell/opener.h"
#include "shell/rendering.h"
#include "support/process.h"

using namespace parlowick::shell;

TEST(Opener, PageMayOpenOnlyWebMailAndPhoneLinks) {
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
  for (const char* op : {"window.close", "window.set_always_on_bottom", "window.set_position", "window.destroy", ""})
    EXPECT_FALSE(operation_permitted("overlay", op)) << op;
  // Permissions are bound to the overlay window alone.
  EXPECT_FALSE(operation_permitted("other", "window.hide"));
}

TEST(Assets, ContentTypeByExtension) {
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
  EXPECT_NE(index->find("<div id=\"root\">"), std::string::npos);
  auto icon = asset_bytes("/icons/32x32.png");
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->substr(1, 3), "PNG");
  EXPECT_FALSE(asset_bytes("/missing.js").has_value());
  EXPECT_FALSE(asset_bytes("index.html").has_value());
}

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
  for (const auto& c : cases) {
    parlowick::test::TempDir root;
    const auto dri = root.path / "dri";
    if (c.exists) std::filesystem::create_directory(dri);
    for (const char* node : c.nodes) std::ofstream(dri / node).put('\0');
    EXPECT_EQ(has_render_node(dri), c.gpu) << c.name;

    ::unsetenv(SWITCH);
    prefer_cpu_rendering_without_gpu(dri);
    const char* set = std::getenv(SWITCH);
    EXPECT_EQ(set != nullptr, !c.gpu) << c.name;
    if (set) EXPECT_STREQ(set, "1") << c.name;

    ::setenv(SWITCH, "0", 1);  // the user's own setting stays
    prefer_cpu_rendering_without_gpu(dri);
    EXPECT_STREQ(std::getenv(SWITCH), "0") << c.name;
  }
  ::unsetenv(SWITCH);
}
