#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zx/vulscan/catalog.h"

// What the cataloguers share: plain text tests, the package URL and CPE forms, the "Key: value"
// paragraphs of dpkg and Python metadata, and the ELF section reader of the binary cataloguers.
namespace zx::vulscan::catalog_support {

std::string_view Trim(std::string_view s);
bool EndsWith(std::string_view s, std::string_view suffix);
bool StartsWith(std::string_view s, std::string_view prefix);

// Percent-encodes a package URL part, keeping the characters the format leaves plain.
std::string PurlEncode(std::string_view s);
// "cpe:2.3:a:<vendor>:<product>:<version>:*:*:*:*:*:*:*", each part lowered and escaped.
std::string Cpe(std::string_view vendor, std::string_view product, std::string_view version);
// "distro=<id>-<version>", empty for an unknown distribution.
std::string DistroQualifier(const Distro& d);
// "?a=1&b=2" of the parts that are not empty and not "<key>=".
std::string Qualifiers(std::initializer_list<std::string> parts);

// "Key: value" paragraphs with continuation lines, as dpkg and Python metadata write them.
using Paragraph = std::map<std::string, std::string, std::less<>>;
std::vector<Paragraph> Paragraphs(std::string_view text, bool stop_at_first_blank);
// A paragraph's value, empty when the key is absent.
std::string Get(const Paragraph& p, std::string_view key);

bool IsElf(std::string_view bytes);
// The bytes of a named section of a 64-bit little-endian ELF file.
std::optional<std::string_view> ElfSection(std::string_view elf, std::string_view wanted);
// A length-prefixed string at the front of `b` (the length an unsigned varint); `b` moves past it.
std::optional<std::string_view> Uvarint(std::string_view& b);

}  // namespace zx::vulscan::catalog_support

namespace zx::vulscan {

// The language cataloguers that catalog.h does not list: one package per manifest.
// Scans a "Key: value" header for a Python package.
std::optional<Package> PythonPackage(std::string_view text, std::string_view location);
// node_modules/**/package.json.
std::optional<Package> NpmPackage(std::string_view text, std::string_view location);

}  // namespace zx::vulscan
