// The embedded front-end holds every file the front-end build wrote into dist/, whatever its
// name (lazy chunks, fonts, workers), byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FrontendAssets.h"
#include "zx/desktop/config.h"

namespace zx::desktop {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> FilesUnder(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[entry.path().lexically_relative(root).generic_string()] = bytes.str();
  }
  return files;
}

TEST(FrontendAssets, HoldEveryFileOfDist) {
  const auto on_disk = FilesUnder(ZX_TEST_DIST_DIR);
  ASSERT_TRUE(on_disk.contains("index.html"));
  // The screens load lazily, each from a chunk of its own beside the entry script.
  int scripts = 0;
  for (const auto& [path, bytes] : on_disk) scripts += path.ends_with(".js") ? 1 : 0;
  EXPECT_GT(scripts, 1);

  std::map<std::string, std::string> embedded;
  for (const auto& asset : FrontendAssets().assets()) {
    auto bytes = zx::app::BrotliDecode({asset.data, asset.size});
    ASSERT_TRUE(bytes.ok()) << asset.path;
    embedded[std::string(asset.path)] = *bytes;
  }
  std::vector<std::string> disk_paths, embedded_paths;
  for (const auto& [path, bytes] : on_disk) disk_paths.push_back(path);
  for (const auto& [path, bytes] : embedded) embedded_paths.push_back(path);
  ASSERT_EQ(embedded_paths, disk_paths);
  for (const auto& [path, bytes] : on_disk) EXPECT_TRUE(embedded.at(path) == bytes) << path;
}

}  // namespace
}  // namespace zx::desktop

namespace zx::desktop {
namespace {

// The colour of a CSS "H S% L%" triple as "#rrggbb".
std::string HslToHex(double h, double s, double l) {
  s /= 100;
  l /= 100;
  const double c = (1 - std::abs(2 * l - 1)) * s;
  const double x = c * (1 - std::abs(std::fmod(h / 60, 2) - 1));
  const double m = l - c / 2;
  double r = 0, g = 0, b = 0;
  if (h < 60) {
    r = c, g = x;
  } else if (h < 120) {
    r = x, g = c;
  } else if (h < 180) {
    g = c, b = x;
  } else if (h < 240) {
    g = x, b = c;
  } else if (h < 300) {
    r = x, b = c;
  } else {
    r = c, b = x;
  }
  char out[8];
  std::snprintf(out, sizeof out, "#%02x%02x%02x", static_cast<int>(std::lround((r + m) * 255)),
                static_cast<int>(std::lround((g + m) * 255)),
                static_cast<int>(std::lround((b + m) * 255)));
  return out;
}

// Before its page paints, "main" shows the default (dark) theme's background, not white: the
// colour is the front-end's own, so the two cannot drift apart.
TEST(FrontendAssets, MainStartsInTheDefaultThemesBackground) {
  std::ifstream in(std::string(ZX_TEST_SOURCE_DIR) + "/frontend/src/index.css");
  std::ostringstream css;
  css << in.rdbuf();
  const std::string text = css.str();
  const auto dark = text.find(".dark {");
  ASSERT_NE(dark, std::string::npos);
  const auto decl = text.find("--background:", dark);
  ASSERT_NE(decl, std::string::npos);
  double h = 0, s = 0, l = 0;
  ASSERT_EQ(std::sscanf(text.c_str() + decl, "--background: %lf %lf%% %lf%%", &h, &s, &l), 3);
  const WindowRecord* main = nullptr;
  for (const auto& w : Config().windows)
    if (w.label == "main") main = &w;
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->background_color, HslToHex(h, s, l));
}

}  // namespace
}  // namespace zx::desktop
