// The Java archive cataloger: jar, war and ear files and the archives nested in them, read
// from memory with libarchive. Only indexed archives give packages: each
// META-INF/maven/<group>/<artifact>/pom.properties is one, and an archive without any falls back
// to its META-INF/MANIFEST.MF. Nothing is looked up elsewhere.
#include <archive.h>
#include <archive_entry.h>

#include <cctype>
#include <map>
#include <memory>

#include "archive_error.h"
#include "zx/vulscan/catalog.h"

namespace zx::vulscan {
namespace {

// The top archive has depth 0 and nested ones are collected while depth is below 4, so an archive
// four levels down is still read, but those inside it are not.
constexpr int kMaxDepth = 4;                         // archives inside archives
constexpr la_int64_t kMaxMember = 64ll << 20;        // one nested archive or metadata file
constexpr uint64_t kMaxArchiveBytes = 256ull << 20;  // read out of one top-level archive

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// `suffix` must be given in lower case, as only `s` is folded: "App.JAR" matches ".jar", but no
// path would match ".JAR".
bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t k = 0; k < suffix.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + k])) != suffix[k])
      return false;
  return true;
}

// Separators are encoded as well, so a '/' or '@' inside a value cannot be taken for one of the
// purl's own; "1.0+b" becomes "1.0%2Bb".
std::string PurlPart(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "key=value" lines (pom.properties) or "Key: value" lines with continuations (MANIFEST.MF);
// only the first section of a manifest is read.
std::map<std::string, std::string> Properties(std::string_view text, char sep) {
  std::map<std::string, std::string> out;
  std::string last;
  size_t i = 0;
  while (i < text.size()) {
    size_t e = text.find('\n', i);
    std::string_view line = text.substr(i, e == std::string_view::npos ? e : e - i);
    i = e == std::string_view::npos ? text.size() : e + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines ahead of the first entry are skipped; the first one after it ends the manifest's
    // main section.
    if (sep == ':' && line.empty() && !out.empty()) break;
    // Must come before Trim, which would remove the leading space that marks a continuation.
    // "Bundle-SymbolicName: org.exam" followed by " ple.core" gives "org.example.core".
    if (sep == ':' && !line.empty() && line.front() == ' ') {
      if (!last.empty()) out[last] += std::string(line.substr(1));
      continue;
    }
    std::string_view t = Trim(line);
    if (t.empty() || t.front() == '#' || t.front() == '!') continue;
    // The first separator splits the line, so "a=b=c" gives key "a" and value "b=c". A repeated
    // key keeps its last value.
    size_t at = t.find(sep);
    if (at == std::string_view::npos) continue;
    last = std::string(Trim(t.substr(0, at)));
    out[last] = std::string(Trim(t.substr(at + 1)));
  }
  return out;
}

std::string Get(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

Package MavenPackage(std::string group, std::string artifact, std::string version,
                     const std::string& location) {
  Package p;
  p.name = std::move(artifact);
  p.version = std::move(version);
  p.type = "java-archive";
  p.purl = "pkg:maven/" + (group.empty() ? "" : PurlPart(group) + "/") + PurlPart(p.name) + "@" +
           PurlPart(p.version);
  p.locations = {location};
  p.source_name = p.name;
  return p;
}

// The archive's file name without folders, extension and a trailing "-<version>".
std::string NameFromFile(std::string_view path, std::string& version) {
  // The ':' matters for nested archives, whose location looks like
  // "/app.war:WEB-INF/lib/core-2.0.jar". Without any separator npos + 1 wraps to 0 and the whole
  // path is kept.
  std::string_view base = path.substr(path.find_last_of("/:") + 1);
  base = base.substr(0, base.rfind('.'));
  // The name ends at the first '-' followed by a digit: "foo-bar-1.2.3" gives "foo-bar" and
  // version "1.2.3". Without such a dash `version` is left untouched.
  for (size_t k = 0; k + 1 < base.size(); ++k) {
    if (base[k] == '-' && std::isdigit(static_cast<unsigned char>(base[k + 1]))) {
      version = std::string(base.substr(k + 1));
      return std::string(base.substr(0, k));
    }
  }
  return std::string(base);
}

// Works in two passes: the loop over the members gathers metadata and nested archives in memory,
// then packages are made from them and the nested archives are read by recursion. `budget` is
// passed by reference, so all levels draw on the same allowance.
void ReadArchive(std::string_view bytes, const std::string& location, int depth, uint64_t& budget,
                 std::vector<Package>& out) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return;
  std::vector<std::pair<std::string, std::string>> poms, nested;
  std::string manifest;
  archive_entry* entry = nullptr;
  // Any code but ARCHIVE_OK ends the loop without an error, so what was gathered before a damaged
  // header still gives packages.
  while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
    const char* raw = archive_entry_pathname(entry);
    if (!raw || archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string path = raw;
    bool pom = path.rfind("META-INF/maven/", 0) == 0 && EndsWithNoCase(path, "/pom.properties");
    bool mf = path == "META-INF/MANIFEST.MF";
    bool inner =
        depth < kMaxDepth && (EndsWithNoCase(path, ".jar") || EndsWithNoCase(path, ".war") ||
                              EndsWithNoCase(path, ".ear"));
    if (!pom && !mf && !inner) continue;
    // A member that does not state its size is treated as the largest allowed and is skipped when
    // less than 64 MiB of the budget is left.
    la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : kMaxMember;
    if (size > kMaxMember || static_cast<uint64_t>(size) > budget) continue;
    std::string data;
    char buf[65536];
    la_ssize_t n = 0;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) {
      // The limits are checked again on the real data, as the stated size may be absent or wrong.
      // Setting n to -1 sends an oversized member down the same path as a read error.
      if (data.size() + n > static_cast<uint64_t>(kMaxMember) || data.size() + n > budget) {
        n = -1;
        break;
      }
      data.append(buf, static_cast<size_t>(n));
    }
    if (n < 0) continue;  // a damaged or oversized member is passed over
    // Cannot wrap below zero, since the loop kept data.size() within the budget.
    budget -= data.size();
    // The three path tests exclude one another, so `data` is moved from at most once.
    if (pom) poms.emplace_back(path, std::move(data));
    if (mf) manifest = std::move(data);
    if (inner) nested.emplace_back(path, std::move(data));
  }
  for (const auto& [path, text] : poms) {
    auto props = Properties(text, '=');
    std::string artifact = Get(props, "artifactId"), version = Get(props, "version");
    if (artifact.empty() || version.empty()) continue;
    out.push_back(MavenPackage(Get(props, "groupId"), artifact, version, location));
  }
  // The test is on the files found, not on the packages made: a pom.properties without a version
  // gives no package and still rules out the manifest.
  if (poms.empty() && !manifest.empty()) {
    auto m = Properties(manifest, ':');
    std::string file_version;
    std::string name = NameFromFile(location, file_version);
    std::string version = Get(m, "Implementation-Version");
    if (version.empty()) version = Get(m, "Bundle-Version");
    if (version.empty()) version = Get(m, "Specification-Version");
    // The version in the file name is the last resort, after the three manifest keys.
    if (version.empty()) version = file_version;
    std::string group = Get(m, "Implementation-Vendor-Id");
    if (std::string bsn = Get(m, "Bundle-SymbolicName"); group.empty() && !bsn.empty()) {
      // "org.example.core;singleton:=true" is cut to "org.example.core", and the part before the
      // last dot, "org.example", becomes the group. A name without a dot gives no group.
      bsn = bsn.substr(0, bsn.find(';'));
      if (size_t dot = bsn.rfind('.'); dot != std::string::npos) group = bsn.substr(0, dot);
    }
    if (!name.empty() && !version.empty())
      out.push_back(MavenPackage(group, name, version, location));
  }
  // The location grows by ":" and the member's path at each level, which NameFromFile relies on.
  // The views passed down point into `nested`, which lives until the recursion returns.
  for (const auto& [path, data] : nested)
    ReadArchive(data, location + ":" + path, depth + 1, budget, out);
}

}  // namespace

bool IsJavaArchive(std::string_view path) {
  return EndsWithNoCase(path, ".jar") || EndsWithNoCase(path, ".war") ||
         EndsWithNoCase(path, ".ear");
}

std::vector<Package> ParseJavaArchive(std::string_view bytes, std::string_view location) {
  std::vector<Package> out;
  // A fresh allowance for each top-level archive. An archive that cannot be opened gives an empty
  // list, not an error.
  uint64_t budget = kMaxArchiveBytes;
  ReadArchive(bytes, "/" + std::string(location), 0, budget, out);
  return out;
}

}  // namespace zx::vulscan
