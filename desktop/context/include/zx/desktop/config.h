#pragma once

// The built-in configuration: the product, its two windows, the security settings, the build
// section, packaging and the configuration of the updater and deep-link plugins. Constant data,
// built once by the context builder.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace zx::desktop {

struct SemVer {
  int major = 0, minor = 0, patch = 0;
  std::string pre;  // pre-release, without the "-"
  auto operator<=>(const SemVer&) const = default;
};
// Parses "1.2.3", "v1.2.3", "1.2.3-rc.1+build" (build metadata is ignored).
std::optional<SemVer> ParseSemVer(std::string_view text);
// Semantic-version order: a pre-release sorts before its release.
int CompareSemVer(const SemVer& a, const SemVer& b);

struct WindowRecord {
  std::string label;
  bool create = true;
  std::string url;    // an application page: the embedded asset of that name
  std::string title;  // empty: the framework's default title
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;  // 0: no least size of our own
  bool center = false;
  bool resizable = true;
  bool maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false;
  bool focus = true, focusable = true;
  bool transparent = false, maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false, always_on_top = false;
  bool visible_on_all_workspaces = false, content_protected = false;
  bool skip_taskbar = false;
  std::string title_bar_style = "visible";  // "visible" or "overlay"
  bool hidden_title = false;
  bool accept_first_mouse = false, shadow = true, drag_drop_enabled = true;
  bool allow_link_preview = true;
  std::string background_color;  // before the page paints; empty: the toolkit's
};

struct SecurityRecord {
  std::vector<std::string> capabilities;  // by name
  std::optional<std::string> csp;         // none
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  bool isolation = false;
  bool asset_protocol = false;
};

struct UpdaterRecord {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  bool dangerous_insecure_transport = false;
};

struct DeepLinkRecord {
  std::string name = "ZephraNox Protocol";
  std::string role = "Editor";
  std::vector<std::string> schemes{"zephranox"};
};

struct BuiltInConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  bool with_global_page_api = true;
  std::vector<WindowRecord> windows;  // "main" first, then "splashscreen"
  SecurityRecord security;
  std::string dev_url;
  std::string frontend_dist;
  std::string license;
  std::vector<std::string> icons;
  UpdaterRecord updater;
  DeepLinkRecord deep_link;

  const WindowRecord* Window(std::string_view label) const;
};

// The one configuration of the product.
const BuiltInConfig& Config();

// The package information: name, version, authors, description, package name.
struct PackageInfo {
  std::string name = "Zephranox";
  SemVer version;
  std::string authors = "zephranox";
  std::string description = "A Kubernetes Management IDE";
  std::string crate_name = "zephranox";
};
const PackageInfo& Package();

}  // namespace zx::desktop
