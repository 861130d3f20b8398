// The embedded front-end holds every file the front-end build wrote into dist/, whatever its
// name (lazy chunks, fonts, workers), byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FrontendAssets.h"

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
