#include "zx/vulscan/catalog.h"

#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace zx::vulscan {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Percent-encodes a package URL part, keeping the characters the format leaves plain.
std::string PurlEncode(std::string_view s) {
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

std::string CpePart(std::string_view s) {
  std::string out;
  for (char c : s) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::isalnum(static_cast<unsigned char>(l)) || l == '_' || l == '-' || l == '.')
      out += l;
    else
      out += std::string("\\") + l;
  }
  return out;
}

std::string Cpe(std::string_view vendor, std::string_view product, std::string_view version) {
  return "cpe:2.3:a:" + CpePart(vendor) + ":" + CpePart(product) + ":" + CpePart(version) +
         ":*:*:*:*:*:*:*";
}

std::string DistroQualifier(const Distro& d) {
  if (d.empty()) return "";
  return "distro=" + PurlEncode(d.id) + "-" + PurlEncode(d.version_id);
}

std::string Qualifiers(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty() || EndsWith(p, "=")) continue;
    out += out.empty() ? "?" : "&";
    out += p;
  }
  return out;
}

// "Key: value" paragraphs with continuation lines, as dpkg and Python metadata write them.
using Paragraph = std::map<std::string, std::string, std::less<>>;

std::vector<Paragraph> Paragraphs(std::string_view text, bool stop_at_first_blank) {
  std::vector<Paragraph> out;
  Paragraph cur;
  std::string last;
  size_t i = 0;
  while (i <= text.size()) {
    size_t e = text.find('\n', i);
    std::string_view line = text.substr(i, e == std::string_view::npos ? e : e - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    i = e == std::string_view::npos ? text.size() + 1 : e + 1;
    if (Trim(line).empty()) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      last.clear();
      if (stop_at_first_blank && !out.empty()) return out;
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (!last.empty()) cur[last] += "\n" + std::string(Trim(line));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    last = std::string(line.substr(0, colon));
    if (!cur.count(last)) cur[last] = std::string(Trim(line.substr(colon + 1)));
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string Get(const Paragraph& p, std::string_view key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

bool IsElf(std::string_view bytes) {
  return bytes.size() >= 4 && bytes.substr(0, 4) ==
                                  "\x7f"
                                  "ELF";
}

template <typename T>
T ReadLe(std::string_view b, size_t off) {
  T v = 0;
  if (off + sizeof(T) > b.size()) return 0;
  for (size_t k = 0; k < sizeof(T); ++k)
    v |= static_cast<T>(static_cast<unsigned char>(b[off + k])) << (8 * k);
  return v;
}

std::optional<std::string_view> ElfSection(std::string_view elf, std::string_view wanted) {
  if (elf.size() < 64 || elf[4] != 2 || elf[5] != 1) return std::nullopt;  // ELF64 LE only
  uint64_t shoff = ReadLe<uint64_t>(elf, 0x28);
  uint16_t shentsize = ReadLe<uint16_t>(elf, 0x3A);
  uint16_t shnum = ReadLe<uint16_t>(elf, 0x3C);
  uint16_t shstrndx = ReadLe<uint16_t>(elf, 0x3E);
  if (shoff == 0 || shentsize < 64 || shstrndx >= shnum) return std::nullopt;
  if (shoff + static_cast<uint64_t>(shnum) * shentsize > elf.size()) return std::nullopt;
  auto section = [&](uint16_t k) { return shoff + static_cast<uint64_t>(k) * shentsize; };
  uint64_t str_off = ReadLe<uint64_t>(elf, section(shstrndx) + 0x18);
  uint64_t str_size = ReadLe<uint64_t>(elf, section(shstrndx) + 0x20);
  if (str_off + str_size > elf.size()) return std::nullopt;
  std::string_view names = elf.substr(str_off, str_size);
  for (uint16_t k = 0; k < shnum; ++k) {
    uint32_t name = ReadLe<uint32_t>(elf, section(k));
    if (name >= names.size()) continue;
    std::string_view n = names.substr(name);
    n = n.substr(0, n.find('\0'));
    if (n != wanted) continue;
    uint64_t off = ReadLe<uint64_t>(elf, section(k) + 0x18);
    uint64_t size = ReadLe<uint64_t>(elf, section(k) + 0x20);
    if (off + size > elf.size()) return std::nullopt;
    return elf.substr(off, size);
  }
  return std::nullopt;
}

std::optional<std::string_view> Uvarint(std::string_view& b) {
  uint64_t v = 0;
  for (int shift = 0, k = 0; k < 10 && k < static_cast<int>(b.size()); ++k, shift += 7) {
    unsigned char c = static_cast<unsigned char>(b[k]);
    v |= static_cast<uint64_t>(c & 0x7f) << shift;
    if (!(c & 0x80)) {
      b.remove_prefix(k + 1);
      if (v > b.size()) return std::nullopt;
      std::string_view out = b.substr(0, v);
      b.remove_prefix(v);
      return out;
    }
  }
  return std::nullopt;
}

// Scans a "Key: value" header for a Python package.
std::optional<Package> PythonPackage(std::string_view text, std::string_view location) {
  auto ps = Paragraphs(text, true);
  if (ps.empty()) return std::nullopt;
  Package p;
  p.name = Get(ps[0], "Name");
  p.version = Get(ps[0], "Version");
  if (p.name.empty()) return std::nullopt;
  p.type = "python";
  std::string norm;
  for (char c : p.name) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    norm += (l == '_' || l == '.') ? '-' : l;
  }
  p.purl = "pkg:pypi/" + PurlEncode(norm) + "@" + PurlEncode(p.version);
  p.locations = {"/" + std::string(location)};
  p.source_name = p.name;
  return p;
}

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

// node_modules/<name>/package.json or node_modules/@scope/<name>/package.json.
bool IsNpmManifest(std::string_view path) {
  if (!EndsWith(path, "/package.json")) return false;
  std::string_view dir = path.substr(0, path.size() - std::strlen("/package.json"));
  size_t s = dir.rfind('/');
  if (s == std::string_view::npos) return false;
  std::string_view parent = dir.substr(0, s);
  if (EndsWith(parent, "node_modules") &&
      (parent.size() == 12 || parent[parent.size() - 13] == '/'))
    return true;
  size_t s2 = parent.rfind('/');
  std::string_view scope = s2 == std::string_view::npos ? parent : parent.substr(s2 + 1);
  if (scope.empty() || scope.front() != '@' || s2 == std::string_view::npos) return false;
  std::string_view grand = parent.substr(0, s2);
  return EndsWith(grand, "node_modules") && (grand.size() == 12 || grand[grand.size() - 13] == '/');
}

bool IsPythonMetadata(std::string_view path) {
  if (EndsWith(path, "/METADATA")) return EndsWith(path.substr(0, path.size() - 9), ".dist-info");
  if (EndsWith(path, "/PKG-INFO")) return EndsWith(path.substr(0, path.size() - 9), ".egg-info");
  return EndsWith(path, ".egg-info") && path.find("site-packages/") != std::string_view::npos;
}

bool IsRpmdb(std::string_view path) {
  return path == "var/lib/rpm/rpmdb.sqlite" || path == "usr/lib/sysimage/rpm/rpmdb.sqlite";
}

bool IsDpkgStatus(std::string_view path) {
  return path == "var/lib/dpkg/status" ||
         (StartsWith(path, "var/lib/dpkg/status.d/") &&
          path.find('/', 22) == std::string_view::npos && !EndsWith(path, ".md5sums"));
}

constexpr std::string_view kGoMagic = "\xff Go buildinf:";
constexpr std::string_view kCargoMark = "cargo-auditable\n";
constexpr std::string_view kJavaMark = "java-archive\n";
constexpr size_t kMaxAuditJson = 16u << 20;

// specifications/<name>-<version>.gemspec, also under specifications/default/.
bool IsGemspec(std::string_view path) {
  if (!EndsWith(path, ".gemspec")) return false;
  size_t at = path.rfind("specifications/");
  if (at == std::string_view::npos || (at > 0 && path[at - 1] != '/')) return false;
  std::string_view rest = path.substr(at + 15);
  if (StartsWith(rest, "default/")) rest.remove_prefix(8);
  return rest.find('/') == std::string_view::npos;
}

bool IsDepsJson(std::string_view path) { return EndsWith(path, ".deps.json"); }

bool Claimed(std::string_view path) {
  return path == "etc/os-release" || path == "usr/lib/os-release" ||
         path == "lib/apk/db/installed" || IsDpkgStatus(path) || IsRpmdb(path) ||
         IsNpmManifest(path) || IsPythonMetadata(path) || IsJavaArchive(path) || IsGemspec(path) ||
         IsDepsJson(path);
}

// The quoted text after `key` on a gemspec line: s.name = "rake".freeze, s.version = '1.0'.
std::optional<std::string> GemspecString(std::string_view line, std::string_view key) {
  size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = Trim(line.substr(at + key.size()));
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest = Trim(rest.substr(1));
  if (StartsWith(rest, "Gem::Version.new(")) rest = Trim(rest.substr(17));
  if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return std::nullopt;
  char q = rest.front();
  size_t end = rest.find(q, 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(1, end - 1));
}

// Java packages are kept in the tree in this small form, one per line: the archive itself is
// read once, as it is squashed.
std::string EncodeJavaPackages(const std::vector<Package>& pkgs) {
  std::string out(kJavaMark);
  for (const auto& p : pkgs)
    out += p.name + "\t" + p.version + "\t" + p.purl + "\t" + p.locations[0] + "\n";
  return out;
}

std::vector<Package> DecodeJavaPackages(std::string_view text) {
  std::vector<Package> out;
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

std::vector<Package> ParseDpkgStatus(std::string_view text, std::string_view location,
                                     const Distro& distro) {
  std::vector<Package> out;
  for (const auto& para : Paragraphs(text, false)) {
    std::string status = Get(para, "Status");
    if (!status.empty() && !EndsWith(status, " installed")) continue;
    Package p;
    p.name = Get(para, "Package");
    p.version = Get(para, "Version");
    if (p.name.empty() || p.version.empty()) continue;
    p.type = "deb";
    // "Source: util-linux (2.38.1-5)": a binary rebuilt on its own (binNMU) or one whose
    // version carries an epoch of its own names the source version in parentheses.
    std::string source = Get(para, "Source");
    if (size_t sp = source.find(' '); sp != std::string::npos) {
      size_t open = source.find('(', sp), close = source.rfind(')');
      if (open != std::string::npos && close != std::string::npos && close > open + 1) {
        std::string v = source.substr(open + 1, close - open - 1);
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        while (!v.empty() && v.back() == ' ') v.pop_back();
        if (v != p.version) p.source_version = v;
      }
      source.resize(sp);
    }
    p.source_name = source.empty() ? p.name : source;
    std::string arch = Get(para, "Architecture");
    p.purl = "pkg:deb/" + PurlEncode(distro.empty() ? "debian" : distro.id) + "/" +
             PurlEncode(p.name) + "@" + PurlEncode(p.version) +
             Qualifiers({"arch=" + PurlEncode(arch), DistroQualifier(distro),
                         source.empty() ? "" : "upstream=" + PurlEncode(source)});
    p.locations = {"/" + std::string(location)};
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<Package> ParseApkInstalled(std::string_view text, std::string_view location,
                                       const Distro& distro) {
  std::vector<Package> out;
  Package cur;
  std::string arch;
  auto flush = [&] {
    if (!cur.name.empty() && !cur.version.empty()) {
      cur.type = "apk";
      if (cur.source_name.empty()) cur.source_name = cur.name;
      cur.purl = "pkg:apk/" + PurlEncode(distro.empty() ? "alpine" : distro.id) + "/" +
                 PurlEncode(cur.name) + "@" + PurlEncode(cur.version) +
                 Qualifiers({"arch=" + PurlEncode(arch), DistroQualifier(distro),
                             cur.source_name != cur.name ? "upstream=" + PurlEncode(cur.source_name)
                                                         : ""});
      cur.locations = {"/" + std::string(location)};
      out.push_back(std::move(cur));
    }
    cur = Package{};
    arch.clear();
  };
  size_t i = 0;
  while (i <= text.size()) {
    size_t e = text.find('\n', i);
    std::string_view line = text.substr(i, e == std::string_view::npos ? e : e - i);
    i = e == std::string_view::npos ? text.size() + 1 : e + 1;
    if (line.empty()) {
      flush();
      continue;
    }
    if (line.size() < 2 || line[1] != ':') continue;
    std::string_view value = line.substr(2);
    switch (line[0]) {
      case 'P':
        cur.name = value;
        break;
      case 'V':
        cur.version = value;
        break;
      case 'o':
        cur.source_name = value;
        break;
      case 'A':
        arch = value;
        break;
      default:
        break;
    }
  }
  flush();
  return out;
}

Result<std::vector<Package>> ParseRpmdbSqlite(std::string_view bytes, std::string_view location,
                                              const Distro& distro) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    return Error("cannot open an in-memory database");
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(bytes.size()));
  if (!copy) return Error("out of memory for rpmdb.sqlite");
  std::memcpy(copy, bytes.data(), bytes.size());
  // A database in WAL mode reads as a plain one once its header says so (the image holds no
  // -wal file worth trusting).
  if (bytes.size() > 19 && copy[18] == 2 && copy[19] == 2) copy[18] = copy[19] = 1;
  if (sqlite3_deserialize(db.get(), "main", copy, bytes.size(), bytes.size(),
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) !=
      SQLITE_OK)
    return Error("rpmdb.sqlite is not a database");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT blob FROM Packages", -1, &st, nullptr) != SQLITE_OK)
    return Error(std::string("rpmdb.sqlite: ") + sqlite3_errmsg(db.get()));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(st, sqlite3_finalize);
  std::vector<Package> out;
  int rc = 0;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(st, 0));
    size_t n = static_cast<size_t>(sqlite3_column_bytes(st, 0));
    if (!b || n < 8) continue;
    auto be32 = [&](size_t off) -> uint32_t {
      return off + 4 > n ? 0
                         : (uint32_t(b[off]) << 24) | (uint32_t(b[off + 1]) << 16) |
                               (uint32_t(b[off + 2]) << 8) | uint32_t(b[off + 3]);
    };
    uint32_t il = be32(0), dl = be32(4);
    size_t data = 8 + size_t(il) * 16;
    if (il > 100000 || data + dl > n) continue;
    std::map<uint32_t, std::string> strs;
    std::optional<uint32_t> epoch;
    for (uint32_t k = 0; k < il; ++k) {
      size_t e = 8 + size_t(k) * 16;
      uint32_t tag = be32(e), type = be32(e + 4), off = be32(e + 8), count = be32(e + 12);
      if (off >= dl) continue;
      if (type == 6 || type == 9 || type == 8) {  // STRING, I18NSTRING, STRING_ARRAY: first
        const char* s = reinterpret_cast<const char*>(b + data + off);
        size_t max = dl - off;
        strs[tag] = std::string(s, strnlen(s, max));
      } else if (type == 4 && count >= 1 && tag == 1003) {
        epoch = be32(data + off);
      }
    }
    Package p;
    p.name = strs[1000];
    std::string version = strs[1001], release = strs[1002], arch = strs[1022];
    if (p.name.empty() || version.empty() || p.name == "gpg-pubkey") continue;
    p.version = (epoch ? std::to_string(*epoch) + ":" : "") + version +
                (release.empty() ? "" : "-" + release);
    p.type = "rpm";
    std::string srpm = strs[1044];
    // "openssl-3.0.7-24.el9.src.rpm": the name is what precedes the last two dashes.
    if (size_t d1 = srpm.rfind('-'); d1 != std::string::npos && d1 > 0) {
      if (size_t d2 = srpm.rfind('-', d1 - 1); d2 != std::string::npos)
        srpm.resize(d2);
      else
        srpm.clear();
    } else {
      srpm.clear();
    }
    p.source_name = srpm.empty() ? p.name : srpm;
    p.purl = "pkg:rpm/" + PurlEncode(distro.empty() ? "redhat" : distro.id) + "/" +
             PurlEncode(p.name) + "@" +
             PurlEncode(version + (release.empty() ? "" : "-" + release)) +
             Qualifiers({"arch=" + PurlEncode(arch), epoch ? "epoch=" + std::to_string(*epoch) : "",
                         DistroQualifier(distro)});
    p.locations = {"/" + std::string(location)};
    out.push_back(std::move(p));
  }
  if (rc != SQLITE_DONE) return Error(std::string("rpmdb.sqlite: ") + sqlite3_errmsg(db.get()));
  return out;
}

std::optional<std::string> ReadGoBuildInfo(std::string_view elf) {
  if (!IsElf(elf)) return std::nullopt;
  std::string_view sec;
  if (auto s = ElfSection(elf, ".go.buildinfo")) {
    sec = *s;
  } else {
    // Stripped section headers: the header sits on a 16-byte boundary of the data.
    size_t at = elf.find(kGoMagic);
    while (at != std::string_view::npos && at % 16 != 0) at = elf.find(kGoMagic, at + 1);
    if (at == std::string_view::npos) return std::nullopt;
    sec = elf.substr(at);
  }
  if (sec.size() < 32 || sec.substr(0, kGoMagic.size()) != kGoMagic) return std::nullopt;
  unsigned char flags = static_cast<unsigned char>(sec[15]);
  if (!(flags & 2)) return std::nullopt;  // pointer-based header of Go before 1.18
  std::string_view rest = sec.substr(32);
  auto version = Uvarint(rest);
  auto mod = Uvarint(rest);
  if (!version || !mod) return std::nullopt;
  std::string_view m = *mod;
  if (m.size() >= 33 && m[m.size() - 17] == '\n') m = m.substr(16, m.size() - 32);
  return std::string(*version) + "\n" + std::string(m);
}

std::vector<Package> ParseGoBuildInfo(std::string_view info, std::string_view location) {
  std::vector<Package> out;
  size_t nl = info.find('\n');
  std::string go_version(info.substr(0, nl));
  std::string loc = "/" + std::string(location);
  auto add = [&](std::string name, std::string version, bool main_module) {
    if (version.empty() || version == "(devel)") return;
    Package p;
    p.name = std::move(name);
    p.version = std::move(version);
    p.type = "go-module";
    p.purl = "pkg:golang/" + p.name + "@" + PurlEncode(p.version);
    p.locations = {loc};
    p.source_name = p.name;
    p.go_main_module = main_module;
    out.push_back(std::move(p));
  };
  std::string_view mods = nl == std::string_view::npos ? std::string_view() : info.substr(nl + 1);
  size_t i = 0;
  while (i < mods.size()) {
    size_t e = mods.find('\n', i);
    std::string_view line = mods.substr(i, e == std::string_view::npos ? e : e - i);
    i = e == std::string_view::npos ? mods.size() : e + 1;
    std::vector<std::string_view> f;
    size_t s = 0;
    while (s <= line.size()) {
      size_t t = line.find('\t', s);
      f.push_back(line.substr(s, t == std::string_view::npos ? t : t - s));
      if (t == std::string_view::npos) break;
      s = t + 1;
    }
    if (f[0] == "mod" && f.size() >= 3) add(std::string(f[1]), std::string(f[2]), true);
    if (f[0] == "dep" && f.size() >= 3) add(std::string(f[1]), std::string(f[2]), false);
    if (f[0] == "=>" && f.size() >= 3 && !out.empty()) out.back().version = f[2];
  }
  if (StartsWith(go_version, "go")) {
    Package p;
    p.name = "stdlib";
    p.version = go_version;
    // "go1.22.1 X:boringcrypto": the version is the first word.
    if (size_t sp = p.version.find(' '); sp != std::string::npos) p.version.resize(sp);
    p.type = "go-module";
    p.purl = "pkg:golang/stdlib@" + PurlEncode(p.version.substr(2));
    p.locations = {loc};
    p.source_name = "stdlib";
    p.cpes = {Cpe("golang", "go", p.version.substr(2))};
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<Package> ParseGemspec(std::string_view text, std::string_view location) {
  Package p;
  size_t i = 0;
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
    if (!type || !type->is_string() || type->as_string() != "package") continue;
    std::string_view k = key;
    size_t slash = k.find('/');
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

std::optional<std::string> ReadCargoAuditable(std::string_view elf) {
  if (!IsElf(elf)) return std::nullopt;
  auto sec = ElfSection(elf, ".dep-v0");
  if (!sec || sec->empty()) return std::nullopt;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(sec->data()));
  z.avail_in = static_cast<uInt>(sec->size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > kMaxAuditJson) rc = Z_MEM_ERROR;  // a bomb, not a dependency list
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::vector<Package> ParseCargoAuditable(std::string_view json, std::string_view location) {
  std::vector<Package> out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return out;
  const auto* pkgs = v.as_object().if_contains("packages");
  if (!pkgs || !pkgs->is_array()) return out;
  for (const auto& e : pkgs->as_array()) {
    const auto* o = e.if_object();
    if (!o) continue;
    auto str = [&](const char* k) -> std::string {
      auto* m = o->if_contains(k);
      return m && m->is_string() ? std::string(m->as_string()) : std::string();
    };
    // Build-time dependencies are not in the binary.
    if (str("kind") == "build") continue;
    Package p;
    p.name = str("name");
    p.version = str("version");
    if (p.name.empty() || p.version.empty()) continue;
    p.type = "rust-crate";
    p.purl = "pkg:cargo/" + PurlEncode(p.name) + "@" + PurlEncode(p.version);
    p.locations = {"/" + std::string(location)};
    p.source_name = p.name;
    out.push_back(std::move(p));
  }
  return out;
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

ContentPolicy CatalogerContentPolicy() {
  ContentPolicy policy;
  policy.claim = [](std::string_view path, uint32_t mode) {
    return Claimed(path) || (mode & 0111) != 0;
  };
  policy.reduce = [](std::string_view path, std::string bytes) -> std::optional<std::string> {
    if (IsElf(bytes)) {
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

Result<Catalogue> CataloguePackages(const ImageTree& tree) {
  Catalogue cat;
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
