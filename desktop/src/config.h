#pragma once

#include <string>

namespace app_lib {

// The least of the built-in configuration that the shell needs until the full built-in
// context takes its place: the identifier (which also names the log folder) and the two
// windows.
struct BuiltinConfig {
  std::string product_name = "Zephranox";
  std::string identifier = "com.zephranox.desktop";
  int version_major = 0, version_minor = 1, version_micro = 0;
  struct Window {
    std::string label, title, url;
    int width, height;
    bool visible, decorations, resizable, center, always_on_top, skip_taskbar;
  };
  Window main{
      "main", "Zephranox", "zxapp://localhost/index.html", 1280, 800, false, true, true, true,
      false,  false};
  Window splash{"splashscreen",
                "Zephranox",
                "zxapp://localhost/splashscreen.html",
                480,
                320,
                true,
                false,
                false,
                true,
                true,
                true};
};

const BuiltinConfig& Config();

}  // namespace app_lib
