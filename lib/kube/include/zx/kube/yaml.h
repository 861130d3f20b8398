#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "zx/base/result.h"

namespace zx::kube {

// The one place that talks to the YAML library. YAML is read into Boost.JSON values (plain
// scalars typed as YAML 1.1 core types: true/false, null, integers, floats; quoted scalars stay
// strings) and written back from them.

// Parses the first document of `text`. JSON input parses too. An empty document is null.
Result<boost::json::value> ParseYaml(std::string_view text);

// Every document of `text`, in order; empty documents are skipped.
Result<std::vector<boost::json::value>> ParseYamlDocuments(std::string_view text);

// Block-style YAML the way kubectl prints it: maps in key order as given, sequences of maps
// written "- key: value" at the parent's indentation. A string, key or value, is quoted
// wherever a YAML 1.1 or 1.2 reader (kubectl's and helm's among them) could read its plain form
// as anything but that string ("on", "0b101", "1_000", "1:20", "2024-01-01"), and when in doubt;
// other strings stay plain. Ends with a newline. Every YAML file we write goes through here.
std::string EmitYaml(const boost::json::value& value);

// A scalar's text as the YAML library gave it, with the escapes "\N" and "\_", which the library
// turns into the single bytes 0x85 and 0xA0, made the UTF-8 of U+0085 and U+00A0 again. For the
// readers that walk the library's nodes themselves; ParseYaml applies it to every scalar.
std::string RepairYamlEscapes(const std::string& scalar);

// True when `text` holds a character that EmitYaml writes only as an escape, because YAML readers
// refuse it raw or read it as a line break: a C0 or C1 control (NEL among them), DEL, U+2028,
// U+2029, U+FFFE or U+FFFF.
bool HasYamlControlCharacter(std::string_view text);

}  // namespace zx::kube
