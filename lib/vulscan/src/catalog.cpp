// Which cataloguer reads a file of the tree: the paths each one claims, what the squash keeps
// of a claimed file, and the walk over the tree. The cataloguers themselves live in
// os_packages.cpp (dpkg, apk, rpm), language_packages.cpp (Python, npm, gems, .NET),
// binary_packages.cpp (Go, Rust) and java.cpp (Java archives).
#include "zx/vulscan/catalog.h"

#include <algorithm>
#include <cstring>

#include "catalog_support.h"

namespace zx::vulscan {

using namespace catalog_support;

namespace {

// node_modules/<name>/package.json or node_modules/@scope/<name>/package.json.
bool IsNpmManifest(std::string_view path) {
  if (!EndsWith(path, "/package.json")) return false;
  std::string_view dir = path.substr(0, path.size() - std::strlen("/package.json"));
  size_t s = dir.rfind('/');
  if (s == std::string_view::npos) return false;
  // For "usr/lib/node_modules/npm/package.json" the parent is "usr/lib/node_modules". The
  // character before the 12 letters of "node_modules" must be a slash or not exist, so
  // "my_node_modules" does not count.
  std::string_view parent = dir.substr(0, s);
  if (EndsWith(parent, "node_modules") &&
      (parent.size() == 12 || parent[parent.size() - 13] == '/'))
    return true;
  // One level deeper for scoped packages: in "node_modules/@scope/name/package.json" the parent
  // ends in "@scope", and the directory above that has to be node_modules.
  size_t s2 = parent.rfind('/');
  std::string_view scope = s2 == std::string_view::npos ? parent : parent.substr(s2 + 1);
  if (scope.empty() || scope.front() != '@' || s2 == std::string_view::npos) return false;
  std::string_view grand = parent.substr(0, s2);
  return EndsWith(grand, "node_modules") && (grand.size() == 12 || grand[grand.size() - 13] == '/');
}

bool IsPythonMetadata(std::string_view path) {
  // Both file names are 9 characters with their slash, so what is left is the directory, whose
  // suffix tells package metadata from another file of the same name.
  if (EndsWith(path, "/METADATA")) return EndsWith(path.substr(0, path.size() - 9), ".dist-info");
  if (EndsWith(path, "/PKG-INFO")) return EndsWith(path.substr(0, path.size() - 9), ".egg-info");
  // An egg-info can also be a single file instead of a directory; that form counts only below a
  // site-packages directory.
  return EndsWith(path, ".egg-info") && path.find("site-packages/") != std::string_view::npos;
}

bool IsRpmdb(std::string_view path) {
  return path == "var/lib/rpm/rpmdb.sqlite" || path == "usr/lib/sysimage/rpm/rpmdb.sqlite";
}

bool IsDpkgStatus(std::string_view path) {
  // Either the one status file or a file directly in status.d. 22 is the length of
  // "var/lib/dpkg/status.d/", so a further slash from there on means a deeper path, which is
  // refused.
  return path == "var/lib/dpkg/status" ||
         (StartsWith(path, "var/lib/dpkg/status.d/") &&
          path.find('/', 22) == std::string_view::npos && !EndsWith(path, ".md5sums"));
}

// First lines put on reduced contents by the content policy, by which CataloguePackages later
// recognises them. Writer and reader share these constants, so a changed mark stays in step.
constexpr std::string_view kCargoMark = "cargo-auditable\n";
constexpr std::string_view kJavaMark = "java-archive\n";

// specifications/<name>-<version>.gemspec, also under specifications/default/.
bool IsGemspec(std::string_view path) {
  if (!EndsWith(path, ".gemspec")) return false;
  size_t at = path.rfind("specifications/");
  // The directory name must be a whole path part: it starts the path or follows a slash. The 15
  // characters cut next are "specifications/", and no further directory may follow except
  // "default/".
  if (at == std::string_view::npos || (at > 0 && path[at - 1] != '/')) return false;
  std::string_view rest = path.substr(at + 15);
  if (StartsWith(rest, "default/")) rest.remove_prefix(8);
  return rest.find('/') == std::string_view::npos;
}

bool IsDepsJson(std::string_view path) { return EndsWith(path, ".deps.json"); }

// Paths whose contents matter whatever their mode. The os-release files are here for DetectDistro
// and yield no packages themselves.
bool Claimed(std::string_view path) {
  return path == "etc/os-release" || path == "usr/lib/os-release" ||
         path == "lib/apk/db/installed" || IsDpkgStatus(path) || IsRpmdb(path) ||
         IsNpmManifest(path) || IsPythonMetadata(path) || IsJavaArchive(path) || IsGemspec(path) ||
         IsDepsJson(path);
}

// Java packages are kept in the tree in this small form, one per line: the archive itself is
// read once, as it is squashed.
std::string EncodeJavaPackages(const std::vector<Package>& pkgs) {
  // The mark comes first even when the list is empty, so an archive without packages is still
  // recognised and decodes to none.
  std::string out(kJavaMark);
  for (const auto& p : pkgs)
    out += p.name + "\t" + p.version + "\t" + p.purl + "\t" + p.locations[0] + "\n";
  return out;
}

std::vector<Package> DecodeJavaPackages(std::string_view text) {
  std::vector<Package> out;
  // The caller must have checked that the text starts with the mark; it is removed here without a
  // test.
  text.remove_prefix(kJavaMark.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t e = text.find('\n', i);
    std::string_view line = text.substr(i, e == std::string_view::npos ? e : e - i);
    i = e == std::string_view::npos ? text.size() : e + 1;
    std::vector<std::string> f;
    size_t s = 0;
    while (true) {
      size_t t = line.find('\t', s);
      f.emplace_back(line.substr(s, t == std::string_view::npos ? t : t - s));
      if (t == std::string_view::npos) break;
      s = t + 1;
    }
    // EncodeJavaPackages writes exactly four fields, so a line that splits otherwise, for example
    // because a name held a tab, is passed over.
    if (f.size() != 4) continue;
    Package p;
    p.name = f[0];
    p.version = f[1];
    p.type = "java-archive";
    p.purl = f[2];
    p.locations = {f[3]};
    p.source_name = p.name;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

// Maps a package type, as the cataloguers set it, to its version order. Types not named here, such
// as "rust-crate", fall through to semver, so a new type with another order needs its own line.
VersionScheme SchemeForType(std::string_view type) {
  if (type == "deb") return VersionScheme::kDpkg;
  if (type == "rpm") return VersionScheme::kRpm;
  if (type == "apk") return VersionScheme::kApk;
  if (type == "python") return VersionScheme::kPep440;
  if (type == "go-module") return VersionScheme::kGo;
  if (type == "java-archive") return VersionScheme::kMaven;
  if (type == "gem") return VersionScheme::kGem;
  if (type == "dotnet") return VersionScheme::kNuGet;
  return VersionScheme::kSemver;
}

std::string MavenCoordinates(const Package& p) {
  std::string_view purl = p.purl;
  if (!StartsWith(purl, "pkg:maven/")) return p.name;
  purl.remove_prefix(10);
  purl = purl.substr(0, purl.find('@'));
  size_t slash = purl.rfind('/');
  if (slash == std::string_view::npos) return p.name;
  // The parts are percent-encoded; group and artifact names rarely need it.
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t k = 0; k < s.size(); ++k) {
      // Both hex digits must be present; a "%" too close to the end is copied as it is.
      if (s[k] == '%' && k + 2 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(k + 1, 2)), nullptr, 16));
        k += 2;
      } else {
        out += s[k];
      }
    }
    return out;
  };
  return decode(purl.substr(0, slash)) + ":" + decode(purl.substr(slash + 1));
}

// The squash calls `claim` to decide whether to read a file, and `reduce` to shrink what was read.
// CataloguePackages depends on the forms produced here, so the two have to change together.
ContentPolicy CatalogerContentPolicy() {
  ContentPolicy policy;
  policy.claim = [](std::string_view path, uint32_t mode) {
    // Go and Rust programs have no telling path, so a file with any execute bit is claimed too,
    // and `reduce` drops those that turn out to hold nothing.
    return Claimed(path) || (mode & 0111) != 0;
  };
  policy.reduce = [](std::string_view path, std::string bytes) -> std::optional<std::string> {
    if (IsElf(bytes)) {
      // Go text is kept without a mark: it begins with the toolchain version, and
      // CataloguePackages tests for its leading "go".
      if (auto go = ReadGoBuildInfo(bytes)) return go;
      if (auto deps = ReadCargoAuditable(bytes)) return std::string(kCargoMark) + *deps;
      return std::nullopt;
    }
    if (IsJavaArchive(path)) return EncodeJavaPackages(ParseJavaArchive(bytes, path));
    if (!Claimed(path)) return std::nullopt;  // an executable that is neither
    return bytes;
  };
  return policy;
}

// Walks the squashed tree once and hands each kept text to the parser for its path or its mark.
// Path tests come first, so the tests on the text only see files that no path rule took.
Result<Catalogue> CataloguePackages(const ImageTree& tree) {
  Catalogue cat;
  // Found before the walk because the dpkg, apk and rpm parsers all take the distribution as an
  // argument.
  cat.distro = DetectDistro(tree);
  auto append = [&](std::vector<Package> more) {
    for (auto& p : more) cat.packages.push_back(std::move(p));
  };
  for (const auto& [path, node] : tree.nodes()) {
    if (node.kind != TreeNode::Kind::kFile || !node.content) continue;
    const std::string& text = *node.content;
    if (IsDpkgStatus(path)) {
      append(ParseDpkgStatus(text, path, cat.distro));
    } else if (path == "lib/apk/db/installed") {
      append(ParseApkInstalled(text, path, cat.distro));
    } else if (IsRpmdb(path)) {
      auto pkgs = ParseRpmdbSqlite(text, path, cat.distro);
      // An unreadable rpm database fails the whole catalogue, as an image would otherwise seem to
      // have no rpm packages. The npm, Python and gem parsers just yield nothing for a bad file.
      if (!pkgs) return pkgs.error().Wrap("failed to read /" + path);
      append(std::move(*pkgs));
    } else if (IsNpmManifest(path)) {
      if (auto p = NpmPackage(text, path)) cat.packages.push_back(std::move(*p));
    } else if (IsPythonMetadata(path)) {
      if (auto p = PythonPackage(text, path)) cat.packages.push_back(std::move(*p));
    } else if (IsJavaArchive(path) && StartsWith(text, kJavaMark)) {
      append(DecodeJavaPackages(text));
    } else if (IsGemspec(path)) {
      if (auto p = ParseGemspec(text, path)) cat.packages.push_back(std::move(*p));
    } else if (IsDepsJson(path)) {
      append(ParseDepsJson(text, path));
    } else if (StartsWith(text, kCargoMark)) {
      // The parser expects bare JSON, so the mark is cut off first.
      append(ParseCargoAuditable(std::string_view(text).substr(kCargoMark.size()), path));
    } else if (text.substr(0, 2) == "go") {
      append(ParseGoBuildInfo(text, path));
    }
  }
  // Packages without a version are dropped; every other one gets a CPE when it has none.
  std::erase_if(cat.packages, [](const Package& p) { return p.version.empty(); });
  for (auto& p : cat.packages)
    if (p.cpes.empty()) p.cpes = {Cpe(p.name, p.name, p.version)};
  return cat;
}

}  // namespace zx::vulscan
