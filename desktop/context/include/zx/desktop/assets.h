#pragma once

// How a page address finds its embedded file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zx/app/assets.h"

namespace zx::desktop {

// The file that serves `path` (the address's path, without query and fragment), as a key
// without the leading "/":
//   1. the path without one leading "/" ("" gives "index.html");
//   2. that text; 3. the text + ".html"; 4. the text + "/index.html"; 5. "index.html";
//   6. none (nullopt). Each miss is described in `misses` when given.
std::optional<std::string> LookupAsset(const zx::app::AssetTable& table, std::string_view path,
                                       std::vector<std::string>* misses = nullptr);

// A whole response of the application's scheme under that lookup order (GET and HEAD only;
// ".." segments and other hosts are refused). The content type follows the file found.
zx::app::AssetResponse ServePage(const zx::app::AssetTable& table, std::string_view method,
                                 std::string_view url);

}  // namespace zx::desktop
