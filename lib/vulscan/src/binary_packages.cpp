// The cataloguers of ELF executables: the build information of Go binaries, and the
// dependency list that cargo-auditable embeds in Rust ones.
#include <zlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "catalog_support.h"

namespace zx::vulscan {

using namespace catalog_support;

namespace {

// The 14 bytes that open a Go build information header. The code below takes the header as 32
// bytes long, with a flags byte at offset 15 and the inline strings straight after it.
constexpr std::string_view kGoMagic = "\xff Go buildinf:";
constexpr size_t kMaxAuditJson = 16u << 20;

}  // namespace

// Returns the toolchain version, a newline, then the module lines, which is the form
// ParseGoBuildInfo splits at its first newline. A file that is not ELF, has no header or holds a
// string running past the data gives none.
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
  // A section found by name has not been checked for the magic yet, and the size test covers both
  // the read of byte 15 and the cut at 32.
  if (sec.size() < 32 || sec.substr(0, kGoMagic.size()) != kGoMagic) return std::nullopt;
  unsigned char flags = static_cast<unsigned char>(sec[15]);
  if (!(flags & 2)) return std::nullopt;  // pointer-based header of Go before 1.18
  std::string_view rest = sec.substr(32);
  // The two strings lie back to back and each call moves `rest` past one, so the version has to be
  // read first.
  auto version = Uvarint(rest);
  auto mod = Uvarint(rest);
  if (!version || !mod) return std::nullopt;
  std::string_view m = *mod;
  // The module text sits between two 16-byte markers, and its own last newline is just before the
  // closing one. With 100 bytes, m[83] must be a newline and bytes 16 to 83 are kept. Text of
  // another shape stays as it is.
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
    // The module path goes in unencoded so that its slashes stay separators, while a version such
    // as "v2.0.0+incompatible" becomes "v2.0.0%2Bincompatible".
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
    // `<=` lets an empty line still yield one empty field, so f[0] below exists for every line.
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
  // The toolchain line becomes a package of its own, since the standard library is not among the
  // module lines. For "go1.22.1" the version keeps its "go", while the purl and the CPE carry
  // "1.22.1".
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
  // Each round drains at most one buffer. Truncated input ends the loop with an error code from
  // inflate, so only a stream that reached its end gets past the check after the loop.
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
  // Text that is not the expected JSON gives an empty list, not an error, so one odd binary does
  // not stop the catalogue.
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

}  // namespace zx::vulscan
