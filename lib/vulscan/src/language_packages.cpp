// The cataloguers of language packages that an image installs as files: Python metadata, npm
// manifests, gem specifications and .NET dependency files.
#include <cctype>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "catalog_support.h"

namespace zx::vulscan {

using namespace catalog_support;

// Scans a "Key: value" header for a Python package.
std::optional<Package> PythonPackage(std::string_view text, std::string_view location) {
  // Only the first paragraph is read, so a "Name" or "Version" in later text has no effect. An
  // empty name drops the package, while an empty version is kept.
  auto ps = Paragraphs(text, true);
  if (ps.empty()) return std::nullopt;
  Package p;
  p.name = Get(ps[0], "Name");
  p.version = Get(ps[0], "Version");
  if (p.name.empty()) return std::nullopt;
  p.type = "python";
  std::string norm;
  // The purl carries a normalised name: "Foo_Bar.baz" becomes "foo-bar-baz". p.name keeps its own
  // spelling, and FindMatches normalises it again for the lookup.
  for (char c : p.name) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    norm += (l == '_' || l == '.') ? '-' : l;
  }
  p.purl = "pkg:pypi/" + PurlEncode(norm) + "@" + PurlEncode(p.version);
  p.locations = {"/" + std::string(location)};
  p.source_name = p.name;
  return p;
}

// Reads one npm manifest. The parse reports bad JSON through `ec`, so a broken manifest gives no
// package rather than an exception, and a "name" that is absent or not a string reads as empty and
// does the same.
std::optional<Package> NpmPackage(std::string_view text, std::string_view location) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  auto str = [&](const char* k) -> std::string {
    auto* m = o.if_contains(k);
    return m && m->is_string() ? std::string(m->as_string()) : std::string();
  };
  Package p;
  p.name = str("name");
  p.version = str("version");
  if (p.name.empty()) return std::nullopt;
  p.type = "npm";
  std::string ns, base = p.name;
  // A scoped name such as "@babel/core" splits into "@babel" and "core". The two are encoded apart
  // so that the slash between them stays a separator in the purl.
  if (p.name.front() == '@' && p.name.find('/') != std::string::npos) {
    ns = p.name.substr(0, p.name.find('/'));
    base = p.name.substr(p.name.find('/') + 1);
  }
  p.purl = "pkg:npm/" + (ns.empty() ? "" : PurlEncode(ns) + "/") + PurlEncode(base) + "@" +
           PurlEncode(p.version);
  p.locations = {"/" + std::string(location)};
  p.source_name = p.name;
  return p;
}

namespace {

// The quoted text after `key` on a gemspec line: s.name = "rake".freeze, s.version = '1.0'.
std::optional<std::string> GemspecString(std::string_view line, std::string_view key) {
  // The key must be followed by "=" once blanks are trimmed, so ".name" inside a longer attribute
  // name does not count. For s.name = "rake".freeze the closing quote is at 5 and the four
  // characters from 1 are returned. A value that is not a quoted literal, such as a constant,
  // gives nullopt.
  size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = Trim(line.substr(at + key.size()));
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest = Trim(rest.substr(1));
  // 17 is the length of "Gem::Version.new(", which leaves the quoted argument at the front.
  if (StartsWith(rest, "Gem::Version.new(")) rest = Trim(rest.substr(17));
  if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return std::nullopt;
  char q = rest.front();
  size_t end = rest.find(q, 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(1, end - 1));
}

}  // namespace

// Takes the name and version by reading the specification line by line, without evaluating any
// Ruby. Unless both are found as literals there is no package.
std::optional<Package> ParseGemspec(std::string_view text, std::string_view location) {
  Package p;
  size_t i = 0;
  // The loop ends as soon as both are known. The first assignment of each wins, and lines starting
  // with "#" are skipped so that a commented-out value is not taken.
  while (i < text.size() && (p.name.empty() || p.version.empty())) {
    size_t e = text.find('\n', i);
    std::string_view line = text.substr(i, e == std::string_view::npos ? e : e - i);
    i = e == std::string_view::npos ? text.size() : e + 1;
    if (Trim(line).substr(0, 1) == "#") continue;
    if (auto v = GemspecString(line, ".name"); v && p.name.empty()) p.name = *v;
    if (auto v = GemspecString(line, ".version"); v && p.version.empty()) p.version = *v;
  }
  if (p.name.empty() || p.version.empty()) return std::nullopt;
  p.type = "gem";
  p.purl = "pkg:gem/" + PurlEncode(p.name) + "@" + PurlEncode(p.version);
  p.locations = {"/" + std::string(location)};
  p.source_name = p.name;
  return p;
}

// Lists the entries of the "libraries" object. Input that does not parse, or has no such object,
// yields an empty list and no error.
std::vector<Package> ParseDepsJson(std::string_view text, std::string_view location) {
  std::vector<Package> out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return out;
  const auto* libs = v.as_object().if_contains("libraries");
  if (!libs || !libs->is_object()) return out;
  for (const auto& [key, lib] : libs->as_object()) {
    const auto* lo = lib.if_object();
    if (!lo) continue;
    const auto* type = lo->if_contains("type");
    // Other types, such as "project", are passed over.
    if (!type || !type->is_string() || type->as_string() != "package") continue;
    std::string_view k = key;
    size_t slash = k.find('/');
    // The key holds both values: "Newtonsoft.Json/13.0.1" gives that name and version 13.0.1. A
    // key with either side empty is skipped.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == k.size()) continue;
    Package p;
    p.name = std::string(k.substr(0, slash));
    p.version = std::string(k.substr(slash + 1));
    p.type = "dotnet";
    p.purl = "pkg:nuget/" + PurlEncode(p.name) + "@" + PurlEncode(p.version);
    p.locations = {"/" + std::string(location)};
    p.source_name = p.name;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace zx::vulscan
