#pragma once

// Data files compiled into the program (desktop/permissions, desktop/capabilities and the page
// initialisation scripts): name and text, in file-name order.

#include <string_view>
#include <utility>
#include <vector>

namespace zx::desktop {

std::vector<std::pair<std::string_view, std::string_view>> BuiltInPermissionFiles();
std::vector<std::pair<std::string_view, std::string_view>> BuiltInCapabilityFiles();
std::vector<std::pair<std::string_view, std::string_view>> BuiltInInitScripts();

}  // namespace zx::desktop
