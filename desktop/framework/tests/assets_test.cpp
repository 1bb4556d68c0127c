/*
 * Tests AssetTable's two lookups: resolve, which maps a request path to a stored asset through a
 * chain of fallbacks, and find, which matches only an exact stored path. Each resolve case names a
 * table, a request and the path expected back, or null where nothing should be found.
 */
#include "framework/assets.h"

#include <gtest/gtest.h>

namespace quillon::framework {
namespace {

TEST(FrameworkAssetTable, ResolvesRequestPathsWithFallbacks) {
  AssetTable with_index({{"/index.html", "text/html", asset_bytes("main")},
                         {"/traffic.html", "text/html", asset_bytes("widget")},
                         {"/docs/index.html", "text/html", asset_bytes("docs")},
                         {"/assets/a.js", "text/javascript", asset_bytes("js")}});
  AssetTable without_index({{"/assets/a.js", "text/javascript", asset_bytes("js")}});
  struct Case {
    const AssetTable* table;
    const char* request;
    const char* found;  // null: not found
  };
  // Fallbacks shown here: an empty request or a bare slash gives /index.html, a missing leading
  // slash is added, and a path without an extension tries .html and then /index.html beneath it.
  // Any other miss, including a case change or a doubled slash, falls back to /index.html, and
  // only when the table has one.
  const Case cases[] = {
      {&with_index, "/", "/index.html"},
      {&with_index, "", "/index.html"},
      {&with_index, "/traffic.html", "/traffic.html"},
      {&with_index, "traffic.html", "/traffic.html"},
      {&with_index, "/traffic", "/traffic.html"},
      {&with_index, "/docs", "/docs/index.html"},
      {&with_index, "/assets/a.js", "/assets/a.js"},
      {&with_index, "/assets/A.js", "/index.html"},
      {&with_index, "//assets/a.js", "/index.html"},
      {&with_index, "/missing", "/index.html"},
      {&without_index, "/missing", nullptr},
      {&without_index, "/", nullptr},
      {&without_index, "/assets/a.js", "/assets/a.js"},
  };
  for (const auto& c : cases) {
    const Asset* asset = c.table->resolve(c.request);
    if (!c.found) {
      EXPECT_EQ(asset, nullptr) << c.request;
    } else {
      // ASSERT rather than EXPECT, so a null asset ends the test before asset->path is read.
      ASSERT_NE(asset, nullptr) << c.request;
      EXPECT_EQ(asset->path, c.found) << c.request;
    }
  }
}

TEST(FrameworkAssetTable, FindMatchesExactly) {
  AssetTable table({{"/index.html", "text/html", asset_bytes("<p>hi</p>")}});
  ASSERT_NE(table.find("/index.html"), nullptr);
  // Nine bytes, the length of <p>hi</p>.
  EXPECT_EQ(table.find("/index.html")->bytes.size(), 9u);
  EXPECT_EQ(table.find("index.html"), nullptr);
  EXPECT_EQ(table.find("/index.htm"), nullptr);
}

}  // namespace
}  // namespace quillon::framework
