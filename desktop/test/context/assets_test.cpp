// Which page address finds which embedded file.
#include <gtest/gtest.h>

#include "zx/desktop/assets.h"

namespace zx::desktop {
namespace {

const unsigned char kEmpty[] = {0x06};  // an empty Brotli stream

TEST(CtxAssetLookup, Order) {
  // Keep the rows in path order. The check at the end of this test also depends on it, because the
  // first three rows must leave out "index.html".
  static const zx::app::EmbeddedAsset files[] = {
      {"assets/index.css", kEmpty, 1}, {"assets/index.js", kEmpty, 1},
      {"docs/index.html", kEmpty, 1},  {"index.html", kEmpty, 1},
      {"splashbg.png", kEmpty, 1},     {"splashscreen.html", kEmpty, 1},
  };
  const zx::app::AssetTable table(files);
  struct Case {
    const char* path;
    const char* key;
  };
  // An empty path counts as "/". A name without an extension can find its ".html" file or the
  // index.html of its folder, and a path that matches nothing gets the entry page.
  for (const Case& c : std::vector<Case>{
           {"/", "index.html"},
           {"", "index.html"},
           {"/index.html", "index.html"},
           {"/splashscreen", "splashscreen.html"},
           {"/splashscreen.html", "splashscreen.html"},
           {"/docs", "docs/index.html"},
           {"/assets/index.css", "assets/index.css"},
           {"/dashboard/cost", "index.html"},
           {"/vite.svg", "index.html"},
       }) {
    auto key = LookupAsset(table, c.path);
    // Asserted, because the next line reads the value and an empty optional has none.
    ASSERT_TRUE(key.has_value()) << c.path;
    EXPECT_EQ(*key, c.key) << c.path;
  }
  std::vector<std::string> misses;
  LookupAsset(table, "/vite.svg", &misses);
  // Three misses are recorded for this path before the entry page answers.
  EXPECT_EQ(misses.size(), 3u);

  // The first three rows end at "docs/index.html", so there is no entry page to fall back on and
  // the lookup gives no value.
  const zx::app::AssetTable without_entry(std::span(files, 3));
  EXPECT_FALSE(LookupAsset(without_entry, "/nothing").has_value());
}

TEST(CtxAssetLookup, ServedResponses) {
  static const zx::app::EmbeddedAsset files[] = {
      {"index.html", kEmpty, 1},
      {"splashbg.png", kEmpty, 1},
      {"splashscreen.html", kEmpty, 1}};  // sorted by path
  const zx::app::AssetTable table(files);
  // The query is not part of the lookup, and the type follows the file found, as the address
  // itself has no extension.
  EXPECT_EQ(ServePage(table, "GET", "zxapp://localhost/splashscreen?x=1").content_type,
            "text/html; charset=utf-8");
  EXPECT_EQ(ServePage(table, "GET", "zxapp://localhost/splashbg.png").content_type, "image/png");
  EXPECT_EQ(ServePage(table, "GET", "zxapp://localhost/missing.js").status, 200);  // the entry page
  // A path with ".." is refused outright: it gets neither index.html nor the entry page.
  EXPECT_EQ(ServePage(table, "GET", "zxapp://localhost/a/../index.html").status, 404);
  EXPECT_EQ(ServePage(table, "POST", "zxapp://localhost/").status, 405);
  // The host must match too, since "/" on localhost would find the entry page.
  EXPECT_EQ(ServePage(table, "GET", "zxapp://other/").status, 404);
}

}  // namespace
}  // namespace zx::desktop
