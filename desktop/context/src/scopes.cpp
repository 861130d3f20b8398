/*
 * Decides which web addresses and file paths lie within a scope's allow and deny patterns.
 * Addresses are split and normalised, then compared part by part. Paths are first made absolute
 * with their symbolic links resolved, then matched component by component against patterns whose
 * folder variables are filled in. PathScope joins these fixed patterns with files and folders
 * allowed at run time, which a mutex guards. In both kinds of check a deny pattern beats whatever
 * would allow the same target.
 */
#include "zx/desktop/scopes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <fstream>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace zx::desktop {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // Taking unsigned char matters: tolower is undefined for negative values, which plain char can
  // give for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Glob within one text: "*" any run, "?" one character.
bool Glob(std::string_view pattern, std::string_view text) { return LabelMatches(pattern, text); }

struct UrlParts {
  std::string scheme, host, port, path, query, fragment;
  bool has_query = false, has_fragment = false;
};

std::string DefaultPort(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return "";
}

// Patterns and addresses both pass through here, so differences in letter case of the host or in a
// spelled-out default port do not affect the comparison. Text that does not parse as an absolute
// URI gives nullopt.
std::optional<UrlParts> Split(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) return std::nullopt;
  boost::urls::url u(*r);
  u.normalize();
  UrlParts p;
  p.scheme = Lower(u.scheme());
  p.host = Lower(u.encoded_host().decode());
  if (u.has_port()) {
    // Leading zeros and the default port name the same port as the bare number.
    std::string digits(u.port());
    if (digits.empty()) {
      p.port = DefaultPort(p.scheme);
    } else {
      char* end = nullptr;
      unsigned long n = std::strtoul(digits.c_str(), &end, 10);
      // Port "0443" becomes "443"; a number above 65535 makes the whole address invalid.
      if (*end != '\0' || n > 65535) return std::nullopt;
      p.port = std::to_string(n);
    }
  } else {
    p.port = DefaultPort(p.scheme);
  }
  p.path = std::string(u.encoded_path());
  if (p.path.empty()) p.path = "/";
  p.has_query = u.has_query();
  p.query = std::string(u.encoded_query());
  p.has_fragment = u.has_fragment();
  p.fragment = std::string(u.encoded_fragment());
  return p;
}

// Empty pieces are dropped, so "/a//b/" gives "a" and "b". Callers rely on components being
// non-empty when they read the first character.
std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool ComponentMatches(const std::string& pattern, const std::string& comp) {
  // Hidden names need a pattern that starts with a dot itself: "*" does not match ".ssh", but ".*"
  // does.
  if (!comp.empty() && comp[0] == '.' && (pattern.empty() || pattern[0] != '.')) return false;
  return Glob(pattern, comp);
}

bool MatchComponents(const std::vector<std::string>& pat, std::size_t pi,
                     const std::vector<std::string>& path, std::size_t ci) {
  if (pi == pat.size()) return ci == path.size();
  if (pat[pi] == "**") {
    // Zero or more components, none of them hidden.
    for (std::size_t k = ci;; ++k) {
      // Tries the rest of the pattern after skipping k - ci components, and stops at the first
      // hidden one, which "**" may not pass.
      if (MatchComponents(pat, pi + 1, path, k)) return true;
      if (k == path.size() || path[k][0] == '.') return false;
    }
  }
  if (ci == path.size()) return false;
  return ComponentMatches(pat[pi], path[ci]) && MatchComponents(pat, pi + 1, path, ci + 1);
}

// A scope entry is plain text or an object with "path" or "url". Other forms give an empty text,
// which matches no path and no address.
std::string PatternText(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_object()) {
    if (const auto* p = v.as_object().if_contains("path"); p && p->is_string())
      return std::string(p->as_string());
    if (const auto* u = v.as_object().if_contains("url"); u && u->is_string())
      return std::string(u->as_string());
  }
  return {};
}

std::string ExpandVariables(std::string_view pattern, const BaseFolders& f) {
  struct Var {
    std::string_view name;
    const std::string* value;
  };
  for (const Var& v : {Var{"$HOME", &f.home}, Var{"$DOCUMENT", &f.document},
                       Var{"$DESKTOP", &f.desktop}, Var{"$DOWNLOAD", &f.download}}) {
    // The variable must be a whole component: "$HOME/x" is expanded, while "$HOMEX" falls through
    // and gives an empty pattern.
    if (pattern.starts_with(v.name) &&
        (pattern.size() == v.name.size() || pattern[v.name.size()] == '/')) {
      // An unknown folder must void the pattern; joining it anyway would turn "$HOME/x" into "/x"
      // at the root.
      if (v.value->empty()) return {};
      return *v.value + std::string(pattern.substr(v.name.size()));
    }
  }
  if (!pattern.empty() && pattern[0] == '$') return {};  // a folder this build does not know
  return std::string(pattern);
}

// Reads the first usable KEY="value" line of the user's folder settings. A leading $HOME is
// replaced, values that are not absolute are skipped, and without a usable line the fallback below
// home is taken.
std::string XdgUserDir(const std::string& home, const char* key, const char* fallback) {
  const char* cfg = std::getenv("XDG_CONFIG_HOME");
  std::string file = (cfg && *cfg ? std::string(cfg) : home + "/.config") + "/user-dirs.dirs";
  std::ifstream in(file);
  std::string line;
  const std::string prefix = std::string(key) + "=\"";
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix) || line.back() != '"') continue;
    std::string v = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (v.starts_with("$HOME")) v = home + v.substr(5);
    if (!v.empty() && v[0] == '/') return v;
  }
  return home + "/" + fallback;
}

}  // namespace

// Scheme, host and port must be equal. A pattern path of "/" stands for every path, and a query or
// fragment is compared only if the pattern has one. The star also crosses slashes here, unlike in
// file paths.
bool UrlPatternMatches(std::string_view pattern, std::string_view url) {
  auto p = Split(pattern);
  auto u = Split(url);
  if (!p || !u) return false;
  if (p->scheme != u->scheme || p->host != u->host || p->port != u->port) return false;
  if (p->path != "/" && !Glob(p->path, u->path)) return false;
  if (p->has_query && !Glob(p->query, u->query)) return false;
  if (p->has_fragment && !Glob(p->fragment, u->fragment)) return false;
  return true;
}

// Deny patterns are tried first, and an address that no allow pattern matches is refused, so an
// empty scope refuses everything.
Status CheckUrlScope(const ScopeValues& scope, std::string_view url) {
  auto refused = [&] {
    return Error("url not allowed on the configured scope: " + std::string(url));
  };
  for (const auto& d : scope.deny)
    if (UrlPatternMatches(PatternText(d), url)) return refused();
  for (const auto& a : scope.allow)
    if (UrlPatternMatches(PatternText(a), url)) return Ok();
  return refused();
}

BaseFolders BaseFolders::ForCurrentUser() {
  BaseFolders f;
  const char* home = std::getenv("HOME");
  // Without a home all folders stay empty, and patterns that begin with a folder variable then
  // match nothing.
  if (!home || !*home) return f;
  // Folders are resolved like the checked paths; otherwise a home reached through a link would
  // never match its own files.
  auto norm = [](const std::string& p) {
    auto n = NormalizePath(p);
    return n ? *n : std::string();
  };
  f.home = norm(home);
  f.document = norm(XdgUserDir(home, "XDG_DOCUMENTS_DIR", "Documents"));
  f.desktop = norm(XdgUserDir(home, "XDG_DESKTOP_DIR", "Desktop"));
  f.download = norm(XdgUserDir(home, "XDG_DOWNLOAD_DIR", "Downloads"));
  return f;
}

// Resolves links one component at a time. If "/a/l" links to "../x", then "/a/l/f" goes from "/a"
// up to the root, on to "/x" and ends as "/x/f". Components that do not exist are kept as written,
// so a file yet to be created can be checked.
Result<std::string> NormalizePath(std::string_view path) {
  auto refused = [&] { return Error("forbidden path: " + std::string(path)); };
  if (path.empty() || path[0] != '/') return refused();
  if (path.find('\0') != std::string_view::npos) return refused();
  struct Part {
    std::string name;
    bool from_link;  // link targets may climb with ".."; the caller's own text may not
  };
  std::deque<Part> todo;
  for (auto& c : Components(path)) {
    if (c == "..") return refused();
    todo.push_back({c, false});
  }
  std::string out;  // "" stands for "/"
  int hops = 0;
  while (!todo.empty()) {
    Part part = std::move(todo.front());
    todo.pop_front();
    if (part.name == ".") continue;
    if (part.name == "..") {
      auto slash = out.rfind('/');
      out = slash == std::string::npos ? std::string() : out.substr(0, slash);
      continue;
    }
    std::string candidate = out + "/" + part.name;
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // Links that lead round in a circle end here, after 40 hops.
      if (++hops > 40) return refused();
      std::string target(4096, '\0');
      ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
      if (n < 0) return refused();
      target.resize(static_cast<std::size_t>(n));
      auto comps = Components(target);
      // Pushed back to front, so the target's components come out in order, ahead of what was left
      // of the path.
      for (auto it = comps.rbegin(); it != comps.rend(); ++it) todo.push_front({*it, true});
      // An absolute target starts again from the root; a relative one goes on from the link's own
      // folder, which out still holds.
      if (!target.empty() && target[0] == '/') out.clear();
      continue;
    }
    out = std::move(candidate);
  }
  return out.empty() ? std::string("/") : out;
}

// Expects a path already normalised; only the pattern is expanded here.
bool PathPatternMatches(std::string_view pattern, std::string_view path,
                        const BaseFolders& folders) {
  std::string expanded = ExpandVariables(pattern, folders);
  if (expanded.empty() || expanded[0] != '/') return false;
  return MatchComponents(Components(expanded), 0, Components(path), 0);
}

PathScope::PathScope(ScopeValues scope, BaseFolders folders) : folders_(std::move(folders)) {
  for (const auto& v : scope.allow) allow_.push_back(PatternText(v));
  for (const auto& v : scope.deny) deny_.push_back(PatternText(v));
}

// Expects a normalised path. Deny patterns come first, so they also hold for files and folders
// allowed at run time.
bool PathScope::Allowed(const std::string& n) const {
  for (const auto& d : deny_)
    if (PathPatternMatches(d, n, folders_)) return false;
  {
    std::lock_guard lock(mutex_);
    if (files_.count(n)) return true;
    for (const auto& f : folders_allowed_)
      if (n == f || n.starts_with(f == "/" ? f : f + "/")) return true;
  }
  for (const auto& a : allow_)
    if (PathPatternMatches(a, n, folders_)) return true;
  return false;
}

// Returns the resolved path that was checked, which may differ from the text passed in.
Result<std::string> PathScope::Check(std::string_view path) const {
  auto n = NormalizePath(path);
  if (!n || !Allowed(*n)) return Error("forbidden path: " + std::string(path));
  return *n;
}

// Checks the entry itself rather than what it links to: the parent is resolved but the last
// component is kept. For a link "/a/l", Check judges its target, this method "/a/l".
Result<std::string> PathScope::CheckEntry(std::string_view path) const {
  auto refused = [&] { return Error("forbidden path: " + std::string(path)); };
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return refused();
  std::string_view leaf = p.substr(slash + 1);
  // The root and paths ending in "." have no name of their own to keep, so the full resolution
  // serves.
  if (leaf.empty() || leaf == ".") return Check(path);
  if (leaf == "..") return refused();
  auto parent = NormalizePath(slash == 0 ? std::string_view("/") : p.substr(0, slash));
  if (!parent) return refused();
  std::string n = (*parent == "/" ? std::string() : *parent) + "/" + std::string(leaf);
  if (!Allowed(n)) return refused();
  return n;
}

// Stores the resolved form, the one Allowed looks up. A path that cannot be normalised is ignored.
void PathScope::AllowFile(std::string_view path) {
  auto n = NormalizePath(path);
  if (!n) return;
  std::lock_guard lock(mutex_);
  files_.insert(*n);
}

// Allows the folder and everything below it, including hidden names that a star pattern would
// leave out.
void PathScope::AllowFolder(std::string_view path) {
  auto n = NormalizePath(path);
  if (!n) return;
  std::lock_guard lock(mutex_);
  folders_allowed_.insert(*n);
}

}  // namespace zx::desktop
