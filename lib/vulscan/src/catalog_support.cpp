/*
 * Turns raw text and bytes into the small pieces the cataloguers build packages from. One group of
 * functions writes identifiers: package URL parts, qualifiers and CPE names, each with its own
 * escaping. Another splits "Key: value" text into paragraphs that are then queried by key. The
 * last reads ELF files: a caller tests the magic, takes a section by name, and may read
 * length-prefixed strings from it one after another. The views returned by Trim, ElfSection and
 * Uvarint point into the caller's buffer, which must outlive them.
 */
#include "catalog_support.h"

#include <cctype>

namespace zx::vulscan::catalog_support {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Percent-encodes a package URL part, keeping the characters the format leaves plain.
std::string PurlEncode(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned, since isalnum is undefined for negative values and the shift
  // below must give an index from 0 to 15. "1:2.3+b" becomes "1%3A2.3%2Bb".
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

namespace {

// A colon separates the fields of a CPE, so one inside a value must be escaped: "1:2.3" becomes
// "1\:2.3", and "G++" becomes "g\+\+".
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

}  // namespace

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
    // Lets callers pass "key=" + value without testing the value: an empty one leaves "key=" and
    // is dropped. The separator depends on what was already written, so a dropped first part does
    // not cost the "?".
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
    // Stepping past the size ends the loop after the last line. Text that ends in a newline gets
    // one more, empty line, which closes the paragraph.
    i = e == std::string_view::npos ? text.size() + 1 : e + 1;
    if (Trim(line).empty()) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from map has no specified contents, so it is cleared before reuse. Clearing `last`
      // keeps an indented line after the blank from joining a key of the previous paragraph.
      cur.clear();
      last.clear();
      // Blank lines before the first key do not count as its end. Python metadata has its
      // free-text description after the header, where a line with a colon would look like a key.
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
    // A repeated key does not overwrite the value seen first.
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
  // The literal is in two parts because "E" is a hex digit and would be read as part of the \x7f
  // escape.
  return bytes.size() >= 4 && bytes.substr(0, 4) ==
                                  "\x7f"
                                  "ELF";
}

namespace {

// Builds the value byte by byte, so neither the alignment of the data nor the byte order of the
// host matters. Reading past the end gives 0.
template <typename T>
T ReadLe(std::string_view b, size_t off) {
  T v = 0;
  if (off + sizeof(T) > b.size()) return 0;
  for (size_t k = 0; k < sizeof(T); ++k)
    v |= static_cast<T>(static_cast<unsigned char>(b[off + k])) << (8 * k);
  return v;
}

}  // namespace

std::optional<std::string_view> ElfSection(std::string_view elf, std::string_view wanted) {
  if (elf.size() < 64 || elf[4] != 2 || elf[5] != 1) return std::nullopt;  // ELF64 LE only
  uint64_t shoff = ReadLe<uint64_t>(elf, 0x28);
  uint16_t shentsize = ReadLe<uint16_t>(elf, 0x3A);
  uint16_t shnum = ReadLe<uint16_t>(elf, 0x3C);
  uint16_t shstrndx = ReadLe<uint16_t>(elf, 0x3E);
  // Without section headers there is no name to look up. ReadGoBuildInfo takes this none as its
  // cue to search the bytes for the header.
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
    // A section header holds only an offset into the name table, where the name runs up to its NUL
    // byte.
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
  // Seven bits a byte, lowest first, and at most ten bytes, enough for 64 bits. The bytes AC 02
  // give 0x2C + (2 << 7) = 300. A length greater than what remains gives none, with `b` already
  // past the length.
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

}  // namespace zx::vulscan::catalog_support
