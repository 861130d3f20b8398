#include "zx/app/drag_drop.h"
#include "zx/base/hex.h"

namespace zx::app {

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The path of one "file:" URI, or "" when it is not a local file.
std::string PathOf(std::string_view uri) {
  if (!StartsWithNoCase(uri, "file:")) return {};
  std::string_view rest = uri.substr(5);
  auto end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !StartsWithNoCase(host, "localhost")) return {};
    if (!host.empty() && host.size() != 9) return {};
    rest = rest.substr(slash);
  }
  if (!rest.starts_with('/')) return {};
  std::string path;
  path.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '%') {
      int hi = i + 2 < rest.size() ? HexValue(rest[i + 1]) : -1;
      int lo = hi >= 0 ? HexValue(rest[i + 2]) : -1;
      if (hi < 0 || lo < 0) return {};
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return {};
    path.push_back(c);
  }
  return path;
}

}  // namespace

std::vector<std::string> LocalPathsFromUriList(std::string_view uri_list) {
  std::vector<std::string> out;
  while (!uri_list.empty()) {
    auto nl = uri_list.find('\n');
    std::string_view line = uri_list.substr(0, nl);
    uri_list = nl == std::string_view::npos ? std::string_view() : uri_list.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (std::string p = PathOf(line); !p.empty()) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace zx::app
