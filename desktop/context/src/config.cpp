/*
 * Holds the application's fixed settings and the version arithmetic. Make fills one BuiltInConfig,
 * Config builds it on first use and hands out the same object afterwards, and Package derives its
 * version from that object through ParseSemVer, so the version text must stay parseable. Window
 * searches the records that Make pushed, and CompareSemVer orders versions already parsed.
 */
#include "zx/desktop/config.h"

#include <cstdlib>
#include <stdexcept>

namespace zx::desktop {

// Accepts exactly three numbers with an optional "v", pre-release and build part: "v1.2.3-rc.1+5"
// gives 1, 2, 3 and "rc.1". Anything else, such as "1.2" or "1.2.3-", gives nullopt.
std::optional<SemVer> ParseSemVer(std::string_view t) {
  if (!t.empty() && (t[0] == 'v' || t[0] == 'V')) t.remove_prefix(1);
  // The build part goes first, so that a dash inside it ("1.0.0+a-b") is not taken for the start
  // of a pre-release.
  if (auto plus = t.find('+'); plus != std::string_view::npos) t = t.substr(0, plus);
  SemVer v;
  if (auto dash = t.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(t.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    t = t.substr(0, dash);
  }
  int* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = t.find('.');
    std::string_view num = i < 2 ? t.substr(0, dot) : t;
    // Nine digits at most keep n within a 32-bit int: 999999999 is below 2147483647.
    if (num.empty() || num.size() > 9 || (i < 2 && dot == std::string_view::npos))
      return std::nullopt;
    if (num.size() > 1 && num[0] == '0') return std::nullopt;
    int n = 0;
    for (char c : num) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    *parts[i] = n;
    if (i < 2) t = t.substr(dot + 1);
  }
  return v;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  auto cmp = [](int x, int y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.pre == b.pre) return 0;
  // With equal numbers, the version without a pre-release is the later one: "1.0.0-rc" sorts
  // before "1.0.0".
  if (a.pre.empty()) return 1;
  if (b.pre.empty()) return -1;
  return a.pre < b.pre ? -1 : 1;
}

// The result points into windows, so it holds only while that vector is unchanged; an unknown
// label gives nullptr.
const WindowRecord* BuiltInConfig::Window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

namespace {

BuiltInConfig Make() {
  BuiltInConfig c;
  c.product_name = "Zephranox";
  c.main_binary_name = "zephranox";
  c.version = "0.0.12";
  c.identifier = "com.zephranox.desktop";

  WindowRecord main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Zephranox";
  main.width = 1400;
  main.height = 900;
  // A hidden window also starts without focus, since ToWindowConfig asks for focus only when
  // visible is set.
  main.visible = false;
  main.title_bar_style = "overlay";
  main.hidden_title = true;
  // The least size at which every screen fits: the status bar on one line, the side bar and
  // a list beside it.
  main.min_width = 1024;
  main.min_height = 640;
  // The default (dark) theme's background, so that no white frame shows before the page paints.
  main.background_color = "#15161e";
  c.windows.push_back(main);

  WindowRecord splash;
  splash.label = "splashscreen";
  splash.url = "splashscreen.html";
  splash.width = 600;
  splash.height = 360;
  splash.center = true;
  splash.resizable = false;
  splash.decorations = false;
  splash.always_on_top = true;
  splash.skip_taskbar = true;
  splash.background_color = "#1b2233";  // the splash page's own background
  c.windows.push_back(splash);

  c.security.capabilities = {"default"};
  c.dev_url = "http://localhost:5422/";
  c.frontend_dist = "../dist";
  c.license = "MIT";
  c.icons = {"icons/16x16.png",   "icons/32x32.png",      "icons/48x48.png",   "icons/64x64.png",
             "icons/128x128.png", "icons/128x128@2x.png", "icons/256x256.png", "icons/512x512.png",
             "icons/icon.icns",   "icons/icon.ico"};
  c.updater.endpoints = {
      "https://releases.zephranox.dev/zephranox/zephranox/release/download/zephranox-latest.json"};
  // The release signing key's public half (minisign format, base64 of the key file).
  c.updater.pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTRFOTlFNUY0OTFEM0Y4ClJXVDQwNUgwNVpsT0FU"
      "RE82MVcvRzRRQXlmYzVZd3FtTXFkaHBQbk5adGRMYXBjVW5MeVZjSEV0Cg==";
  return c;
}

}  // namespace

const BuiltInConfig& Config() {
  static const BuiltInConfig config = Make();
  return config;
}

const PackageInfo& Package() {
  static const PackageInfo info = [] {
    PackageInfo p;
    auto v = ParseSemVer(Config().version);
    // A throw here leaves the static unset, so the next call to Package runs the initialiser
    // again.
    if (!v) throw std::logic_error("the built-in version does not parse");
    p.version = *v;
    return p;
  }();
  return info;
}

}  // namespace zx::desktop
