#include "zx/kube/yaml.h"

#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace zx::kube {
namespace json = boost::json;
namespace {

constexpr int kMaxDepth = 128;
constexpr std::size_t kMaxNodes = 2'000'000;  // bounds alias expansion

bool IsNullText(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> BoolText(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Whole-text scanners of the plain scalars that read as numbers: [-+]?[0-9]+, 0x[0-9a-fA-F]+,
// 0o[0-7]+ and [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?.
bool IsDecimal(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// Moves `i` past a run of digits; false when there is none.
bool SkipDigits(std::string_view s, std::size_t& i, bool (*digit)(char)) {
  const std::size_t start = i;
  while (i < s.size() && digit(s[i])) ++i;
  return i > start;
}

std::size_t SignLength(std::string_view s) {
  return !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
}

bool IsIntegerText(std::string_view s) {
  std::size_t i = SignLength(s);
  return SkipDigits(s, i, IsDecimal) && i == s.size();
}

bool IsPrefixedText(std::string_view s, std::string_view prefix, bool (*digit)(char)) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  std::size_t i = prefix.size();
  return SkipDigits(s, i, digit) && i == s.size();
}

bool IsFloatText(std::string_view s) {
  std::size_t i = SignLength(s);
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!SkipDigits(s, i, IsDecimal)) return false;
  } else {
    if (!SkipDigits(s, i, IsDecimal)) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      SkipDigits(s, i, IsDecimal);
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!SkipDigits(s, i, IsDecimal)) return false;
  }
  return i == s.size();
}

// The integer of `digits` in `base`: an int64 when it fits, else a uint64 when it fits, else none
// (the caller keeps the text). `negative` for a leading "-" already taken off.
std::optional<json::value> IntegerValue(std::string_view digits, int base, bool negative) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) {
    if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return json::value(static_cast<std::int64_t>(0 - v));
  }
  if (v <= static_cast<std::uint64_t>(INT64_MAX)) return json::value(static_cast<std::int64_t>(v));
  return json::value(v);
}

// A plain scalar typed as YAML's core schema reads it. A number the value cannot hold (an integer
// beyond 64 bits, a float beyond a double's range) stays the text it was, as does anything else.
json::value PlainScalar(const std::string& s) {
  if (IsNullText(s)) return nullptr;
  if (auto b = BoolText(s)) return *b;
  if (s.size() < 40) {
    if (IsIntegerText(s)) {
      std::string_view digits(s);
      const bool negative = digits[0] == '-';
      if (digits[0] == '-' || digits[0] == '+') digits.remove_prefix(1);
      if (auto v = IntegerValue(digits, 10, negative)) return *v;
      return json::string(s);
    }
    if (IsPrefixedText(s, "0x", IsHexDigit)) {
      if (auto v = IntegerValue(std::string_view(s).substr(2), 16, false)) return *v;
      return json::string(s);
    }
    if (IsPrefixedText(s, "0o", IsOctal)) {
      if (auto v = IntegerValue(std::string_view(s).substr(2), 8, false)) return *v;
      return json::string(s);
    }
    if (IsFloatText(s)) {
      errno = 0;
      const double d = std::strtod(s.c_str(), nullptr);
      if (errno == ERANGE && std::isinf(d)) return json::string(s);
      return d;
    }
    if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return HUGE_VAL;
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -HUGE_VAL;
  }
  return json::string(s);
}

// yaml-cpp turns the escapes "\N" and "\_" into the single bytes 0x85 and 0xA0 rather than the
// UTF-8 of U+0085 and U+00A0. Such a byte, where it is no part of a valid UTF-8 sequence, is
// written as the character it stands for, into `repaired`; `s` itself when it holds none.
const std::string& RepairEscapes(const std::string& s, std::string& repaired) {
  if (s.find_first_of("\x85\xA0") == std::string::npos) return s;
  repaired.clear();
  repaired.reserve(s.size() + 4);
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80           ? 1
                            : (c >> 5) == 0x6  ? 2
                            : (c >> 4) == 0xE  ? 3
                            : (c >> 3) == 0x1E ? 4
                                               : 0;
    bool valid = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (valid) {
      repaired.append(s, i, len);
      i += len;
      continue;
    }
    if (c == 0x85 || c == 0xA0) repaired += '\xC2';
    repaired += s[i++];
  }
  return repaired;
}

// YAML 1.1, which kubectl and helm read with, counts a raw U+2028 or U+2029 as a line break: the
// spaces and tabs about it are indentation, not text, and the break itself stays ("'a<U+2028>
//     b'" reads "a<U+2028>b"); kubectl writes such text so. YAML 1.2 readers keep those blanks as
// text. So the blanks about a raw one are dropped before the text is read; an escaped "\L" or "\P"
// is no raw break and keeps what follows.
std::string DropBlanksAboutRawBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const bool raw_break =
        text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0;
    if (!raw_break) {
      out += text[i++];
      continue;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    out.append(text.substr(i, 3));
    i += 3;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  }
  return out;
}

// The text as the YAML library gets it.
std::string ReadableText(std::string_view text) {
  if (text.find("\xE2\x80\xA8") == std::string_view::npos &&
      text.find("\xE2\x80\xA9") == std::string_view::npos)
    return std::string(text);
  return DropBlanksAboutRawBreaks(text);
}

struct Converter {
  std::size_t nodes = 0;
  std::string error;

  json::value Convert(const YAML::Node& node, int depth) {
    if (!error.empty()) return nullptr;
    if (++nodes > kMaxNodes) {
      error = "document too large (too many nodes after alias expansion)";
      return nullptr;
    }
    if (depth > kMaxDepth) {
      error = "document nested too deeply";
      return nullptr;
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return nullptr;
      case YAML::NodeType::Scalar: {
        const std::string& tag = node.Tag();
        std::string repaired;
        const std::string& s = RepairEscapes(node.Scalar(), repaired);
        if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "!!str") return json::string(s);
        if (tag == "?" || tag.empty()) return PlainScalar(s);
        if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
            tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null")
          return PlainScalar(s);
        return json::string(s);  // other tags (e.g. !!binary) keep their text
      }
      case YAML::NodeType::Sequence: {
        json::array out;
        out.reserve(node.size());
        for (const auto& item : node) out.push_back(Convert(item, depth + 1));
        return out;
      }
      case YAML::NodeType::Map: {
        json::object out;
        for (const auto& kv : node) {
          if (!kv.first.IsScalar() && !kv.first.IsNull()) {
            error = "mapping key is not a scalar";
            return nullptr;
          }
          std::string repaired;
          std::string key = kv.first.IsNull() ? "null" : RepairEscapes(kv.first.Scalar(), repaired);
          if (key == "<<" && kv.first.Tag() != "!") {  // merge key
            json::value merged = Convert(kv.second, depth + 1);
            auto add = [&](const json::value& v) {
              if (!v.is_object()) return;
              for (const auto& m : v.get_object())
                if (!out.contains(m.key())) out[m.key()] = m.value();
            };
            if (merged.is_array())
              for (const auto& v : merged.get_array()) add(v);
            else
              add(merged);
            continue;
          }
          out[key] = Convert(kv.second, depth + 1);
        }
        return out;
      }
    }
    return nullptr;
  }
};

std::string YamlErrorText(const YAML::Exception& e) {
  std::string text = "yaml: ";
  if (!e.mark.is_null()) text += "line " + std::to_string(e.mark.line + 1) + ": ";
  text += e.msg;
  return text;
}

}  // namespace

Result<std::vector<json::value>> ParseYamlDocuments(std::string_view text) {
  try {
    std::vector<YAML::Node> docs = YAML::LoadAll(ReadableText(text));
    std::vector<json::value> out;
    Converter conv;
    for (const auto& doc : docs) {
      if (doc.IsNull() || !doc.IsDefined()) continue;
      json::value v = conv.Convert(doc, 0);
      if (!conv.error.empty()) return Error("yaml: " + conv.error);
      out.push_back(std::move(v));
    }
    return out;
  } catch (const YAML::Exception& e) {
    return Error(YamlErrorText(e));
  } catch (const std::exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

Result<json::value> ParseYaml(std::string_view text) {
  try {
    YAML::Node doc = YAML::Load(ReadableText(text));
    Converter conv;
    json::value v = conv.Convert(doc, 0);
    if (!conv.error.empty()) return Error("yaml: " + conv.error);
    return v;
  } catch (const YAML::Exception& e) {
    return Error(YamlErrorText(e));
  } catch (const std::exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

namespace {

// How a string is written. kubectl and helm read these files with YAML 1.1 rules, where far more
// plain scalars are numbers, booleans or times than for our own reader ("0b101", "1_000", "1:20",
// "on", "2024-01-01T00:00:00Z"). A string is therefore double-quoted whenever any YAML reader
// could take it for another type, and when in doubt; single quotes serve other text that cannot
// be plain. A quoted string is always read back as itself.
enum class Style { kPlain, kSingle, kDouble };

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// The words that name null, booleans, infinities and not-a-number in YAML 1.1 or 1.2, or that Go's
// number parsing accepts, in any letter case and, for the numbers, with a sign.
bool IsTypeWord(std::string_view s) {
  static constexpr std::string_view kWords[] = {"~",  "null", "true", "false", "yes", "no",
                                                "on", "off",  "y",    "n",     "<<",  "="};
  for (std::string_view w : kWords)
    if (EqualsIgnoringCase(s, w)) return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  static constexpr std::string_view kNumberWords[] = {".inf", ".nan", "inf", "nan", "infinity"};
  for (std::string_view w : kNumberWords)
    if (EqualsIgnoringCase(s, w)) return true;
  return false;
}

// Text that starts like a number and holds only what numbers of any base, with "_" separators
// and base-60 parts, or dates and times can hold: "2024_01", "0b11", "1:20", "1.2.3",
// "2001-12-14 21:59:43.10 -5". Text such as "3scale" stays plain. go-yaml drops every "_" after
// the first character before it reads a number, so "+_1", "-_0x1F" and "+._5" are numbers too.
bool LooksNumeric(std::string_view text) {
  std::string s(text.substr(0, 1));
  for (char c : text.substr(s.size()))
    if (c != '_') s += c;
  std::size_t i = SignLength(s);
  if (i < s.size() && s[i] == '.') ++i;
  if (i >= s.size() || !IsDecimal(s[i])) return false;
  for (char c : s) {
    if (IsHexDigit(c) || std::string_view("xXoOpPtTzZ_:.+- ").find(c) != std::string_view::npos)
      continue;
    return false;
  }
  return true;
}

// The length of the UTF-8 sequence at `i` that is escaped inside double quotes: C0 controls,
// DEL, C1 controls (NEL among them), U+2028, U+2029, U+FFFE and U+FFFF. Written raw, a YAML
// reader refuses them or takes them for line breaks. 0 for any other.
std::size_t EscapedLength(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  const unsigned char c = at(0);
  if (c < 0x20 || c == 0x7f) return 1;
  if (c == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) return 2;
  if (c == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) return 3;
  if (c == 0xEF && at(1) == 0xBF && (at(2) == 0xBE || at(2) == 0xBF)) return 3;
  return 0;
}

Style StyleFor(std::string_view s) {
  if (s.empty()) return Style::kDouble;
  if (!PlainScalar(std::string(s)).is_string() || IsTypeWord(s) || LooksNumeric(s))
    return Style::kDouble;
  if (HasYamlControlCharacter(s)) return Style::kDouble;
  // "-", "?" and ":" start a plain scalar when a non-space follows ("--cluster").
  if (std::string_view("-?:").find(s.front()) != std::string_view::npos) {
    if (s.size() == 1 || s[1] == ' ') return Style::kSingle;
  } else if (std::string_view(",[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) {
    return Style::kSingle;
  }
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return Style::kSingle;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos)
    return Style::kSingle;
  if (s.substr(0, 3) == "---" || s.substr(0, 3) == "...") return Style::kSingle;
  return Style::kPlain;
}

void QuoteSingle(std::string& out, std::string_view s) {
  out += '\'';
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

void Quote(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t escaped = EscapedLength(s, i);
    char buf[8];
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (escaped == 1) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (escaped == 2) {
      const auto code = static_cast<unsigned char>(s[i + 1]);  // U+0080 to U+009F
      if (code == 0x85) {
        out += "\\N";
      } else {
        std::snprintf(buf, sizeof buf, "\\x%02x", code);
        out += buf;
      }
    } else if (escaped == 3) {
      const auto last = static_cast<unsigned char>(s[i + 2]);
      out += c == 0xE2 ? (last == 0xA8 ? "\\L" : "\\P") : (last == 0xBE ? "\\uFFFE" : "\\uFFFF");
    } else {
      out += static_cast<char>(c);
    }
    i += escaped > 0 ? escaped : 1;
  }
  out += '"';
}

void Scalar(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case json::kind::double_: {
      double d = v.get_double();
      if (std::isnan(d))
        out += ".nan";
      else if (std::isinf(d))
        out += d > 0 ? ".inf" : "-.inf";
      else
        out += json::serialize(v);
      break;
    }
    case json::kind::string: {
      std::string_view s = v.get_string();
      switch (StyleFor(s)) {
        case Style::kPlain:
          out += s;
          break;
        case Style::kSingle:
          QuoteSingle(out, s);
          break;
        case Style::kDouble:
          Quote(out, s);
          break;
      }
      break;
    }
    case json::kind::object:
      out += "{}";
      break;
    case json::kind::array:
      out += "[]";
      break;
  }
}

bool IsBlock(const json::value& v) {
  return (v.is_object() && !v.get_object().empty()) || (v.is_array() && !v.get_array().empty());
}

void Emit(std::string& out, const json::value& v, int indent, bool inline_first);

void EmitKey(std::string& out, std::string_view key) {
  switch (StyleFor(key)) {
    case Style::kPlain:
      out += key;
      break;
    case Style::kSingle:
      QuoteSingle(out, key);
      break;
    case Style::kDouble:
      Quote(out, key);
      break;
  }
}

void EmitObject(std::string& out, const json::object& obj, int indent, bool inline_first) {
  bool first = true;
  for (const auto& kv : obj) {
    if (!(first && inline_first)) out.append(indent, ' ');
    first = false;
    std::string key;
    EmitKey(key, kv.key());
    // YAML allows implicit keys of at most 1024 characters; longer ones use "? key".
    bool explicit_key = key.size() > 1000;
    if (explicit_key) {
      out += "? " + key + "\n";
      out.append(indent, ' ');
    } else {
      out += key;
    }
    out += ':';
    const json::value& val = kv.value();
    if (val.is_object() && !val.get_object().empty()) {
      out += '\n';
      EmitObject(out, val.get_object(), indent + 2, false);
    } else if (val.is_array() && !val.get_array().empty()) {
      out += '\n';
      Emit(out, val, explicit_key ? indent + 2 : indent, false);
    } else {
      out += ' ';
      Scalar(out, val);
      out += '\n';
    }
  }
}

void Emit(std::string& out, const json::value& v, int indent, bool inline_first) {
  if (v.is_object() && !v.get_object().empty()) {
    EmitObject(out, v.get_object(), indent, inline_first);
  } else if (v.is_array() && !v.get_array().empty()) {
    bool first = true;
    for (const auto& item : v.get_array()) {
      if (!(first && inline_first)) out.append(indent, ' ');
      first = false;
      out += "- ";
      if (IsBlock(item)) {
        Emit(out, item, indent + 2, true);
      } else {
        Scalar(out, item);
        out += '\n';
      }
    }
  } else {
    if (!inline_first) out.append(indent, ' ');
    Scalar(out, v);
    out += '\n';
  }
}

}  // namespace

std::string RepairYamlEscapes(const std::string& scalar) {
  std::string repaired;
  return RepairEscapes(scalar, repaired);
}

bool HasYamlControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (EscapedLength(text, i) > 0) return true;
  return false;
}

std::string EmitYaml(const json::value& value) {
  std::string out;
  Emit(out, value, 0, false);
  return out;
}

}  // namespace zx::kube
