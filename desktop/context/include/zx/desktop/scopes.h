#pragma once

// The URL scope of the HTTP client and the path scope of the file access plugin.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "zx/base/result.h"
#include "zx/desktop/grant.h"

namespace zx::desktop {

// A subset of URL patterns: scheme, host and port are literal (compared after the URL is
// parsed and normalised: letter case of scheme and host, default ports, dot segments); the path
// is a glob where "*" matches any run of characters. A pattern without a query or fragment
// matches any query and fragment; a path of "" or "/" matches any path.
bool UrlPatternMatches(std::string_view pattern, std::string_view url);

// The URL check of the HTTP plugin and the scoped fetch bridge: refused when a deny value
// matches or no allow value does ("url not allowed on the configured scope: <url>").
Status CheckUrlScope(const ScopeValues& scope, std::string_view url);

// The base folders the path variables stand for.
struct BaseFolders {
  std::string home, document, desktop, download;
  // The user's folders (XDG user folders on Linux, falling back to ~/Documents and so on).
  static BaseFolders ForCurrentUser();
};

// Normalises an absolute path for scope matching: "." and empty components are dropped, a ".."
// component is refused, and symbolic links of the existing part of the path are resolved.
Result<std::string> NormalizePath(std::string_view path);

// Matches a normalised path against a pattern with "$HOME", "$DOCUMENT", "$DESKTOP" and
// "$DOWNLOAD": "**" matches any number of components, "*" and "?" match within one; a component
// that begins with "." matches only a pattern component that begins with a literal ".".
bool PathPatternMatches(std::string_view pattern, std::string_view path,
                        const BaseFolders& folders);

// The path scope of the file access plugin: the global scope plus the run-time allowances
// (files chosen in dialogs; a folder allowance covers everything below it).
class PathScope {
 public:
  PathScope(ScopeValues scope, BaseFolders folders);

  // The normalised path when it is in scope; otherwise "forbidden path: <path>".
  Result<std::string> Check(std::string_view path) const;
  // The same for a call on the directory entry itself (remove, rename, lstat): a symbolic link
  // as the last component is not followed, so the link's own place must be in scope.
  Result<std::string> CheckEntry(std::string_view path) const;
  void AllowFile(std::string_view path);
  void AllowFolder(std::string_view path);

 private:
  bool Allowed(const std::string& normalised) const;

  std::vector<std::string> allow_;  // patterns, immutable after construction
  std::vector<std::string> deny_;
  BaseFolders folders_;
  mutable std::mutex mutex_;  // guards the two allowance sets
  std::set<std::string> files_;
  std::set<std::string> folders_allowed_;
};

}  // namespace zx::desktop
