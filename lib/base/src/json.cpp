/*
 * Writes Boost.JSON values as text and parses text back into them. The serializers feed a
 * recursive pair, Write for a value and WriteObject for an object, which append to one string and
 * hand order and indent down unchanged while depth grows by one per level. Strings go through
 * AppendJsonString, which keeps the output valid UTF-8 whatever bytes come in, and doubles go
 * through AppendDouble. An indent of 0 gives compact text. Malformed input to the parser comes
 * back as an error value.
 */
#include "zx/base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <boost/json.hpp>

namespace zx {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Takes a code of at most 0xFFFF, since just four hex digits are written: 0x3C gives the digits
// 003c.
void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out.push_back(kHex[(code >> 12) & 15]);
  out.push_back(kHex[(code >> 8) & 15]);
  out.push_back(kHex[(code >> 4) & 15]);
  out.push_back(kHex[code & 15]);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8SequenceLength(std::string_view s, size_t i, unsigned& code) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t n;
  // C0 and C1 could only start overlong forms, and bytes above F4 would lead past U+10FFFF, so
  // they are refused here, as is a continuation byte with no lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    code = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for E2 82 AC the code goes 0x2, 0x82, 0x20AC.
    code = (code << 6) | (cc & 0x3F);
  }
  // Refuses values that a shorter sequence could hold. Two-byte forms need no test, as a lead byte
  // of C2 already yields at least 0x80.
  if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF))) return 0;
  if (code >= 0xD800 && code <= 0xDFFF) return 0;
  return n;
}

void AppendDouble(std::string& out, double d) {
  // JSON has no notation for NaN or infinity, so they do not read back as numbers.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  // The shortest digits that read back the same, as d.ddddde[+-]xx.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  // For 1234.5 the scientific text is 1.2345e+03, which leaves the digits 12345 and the exponent
  // 3.
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  double a = std::fabs(d);
  if (negative) out.push_back('-');
  if (a < 1e-6 || a >= 1e21) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    // Writing the exponent as a plain integer drops its padding: 1e-07 comes out as 1e-7.
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return;
  }
  if (exponent >= 0) {
    // With exponent 3, 1234.5 has four integer digits, so the point goes after 1234. 1500000 has
    // only the digits 15 and needs five zeros to fill its seven places.
    size_t int_len = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len);
    }
  } else {
    out += "0.";
    // 0.00025 has the digits 25 and the exponent -4, so three zeros follow the point.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
}

// With indent > 0, each member or element goes on a line of its own, indented by depth.
void Newline(std::string& out, int indent, int depth) {
  if (indent <= 0) return;
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

void Write(std::string& out, const boost::json::value& v, JsonOrder order, int indent, int depth);

void WriteObject(std::string& out, const boost::json::object& obj, JsonOrder order, int indent,
                 int depth) {
  // Sorting pointers leaves the object as it is and copies no values. They hold only while obj
  // does not change.
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(obj.size());
  for (const auto& kv : obj) members.push_back(&kv);
  if (order == JsonOrder::kSorted) {
    // Keys compare byte by byte, without regard to locale. An object holds no key twice, so the
    // unstable sort still gives one fixed order.
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
      return std::string_view(a->key().data(), a->key().size()) <
             std::string_view(b->key().data(), b->key().size());
    });
  }
  out.push_back('{');
  bool first = true;
  for (const auto* kv : members) {
    if (!first) out.push_back(',');
    first = false;
    Newline(out, indent, depth + 1);
    AppendJsonString(out, std::string_view(kv->key().data(), kv->key().size()));
    out += indent > 0 ? ": " : ":";
    Write(out, kv->value(), order, indent, depth + 1);
  }
  // An empty object skips this break and stays {} even when indenting.
  if (!members.empty()) Newline(out, indent, depth);
  out.push_back('}');
}

void Write(std::string& out, const boost::json::value& v, JsonOrder order, int indent, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64: {
      char buf[32];
      auto res = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, res.ptr);
      return;
    }
    case boost::json::kind::uint64: {
      char buf[32];
      auto res = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, res.ptr);
      return;
    }
    case boost::json::kind::double_:
      AppendDouble(out, v.get_double());
      return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      AppendJsonString(out, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      const auto& arr = v.get_array();
      out.push_back('[');
      bool first = true;
      for (const auto& item : arr) {
        if (!first) out.push_back(',');
        first = false;
        Newline(out, indent, depth + 1);
        Write(out, item, order, indent, depth + 1);
      }
      if (!arr.empty()) Newline(out, indent, depth);
      out.push_back(']');
      return;
    }
    case boost::json::kind::object:
      WriteObject(out, v.get_object(), order, indent, depth);
      return;
  }
}

}  // namespace

// Works through s in three ways: a plain run is copied whole, a special ASCII character is
// escaped, and a multi-byte sequence is checked before it is copied. Each pass of the loop moves i
// forward by at least one byte, so bad input cannot stall it.
void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // A run of printable ASCII that needs no escape goes in at once.
    size_t run = i;
    while (run < s.size()) {
      const unsigned char r = static_cast<unsigned char>(s[run]);
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\' || r == '<' || r == '>' || r == '&') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    unsigned code = 0;
    size_t n = Utf8SequenceLength(s, i, code);
    // Only the one bad byte is replaced and the scan resumes at the next, so a three-byte sequence
    // cut off after two bytes gives two replacement characters.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // JSON allows U+2028 and U+2029 raw, but older JavaScript takes them for line ends inside a
    // string literal.
    if (code == 0x2028 || code == 0x2029) {
      AppendUnicodeEscape(out, code);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string SerializeJson(const boost::json::value& value, JsonOrder order) {
  std::string out;
  Write(out, value, order, 0, 0);
  return out;
}

void AppendJson(std::string& out, const boost::json::object& object, JsonOrder order) {
  WriteObject(out, object, order, 0, 0);
}

// Two spaces per level: an array inside the top object has its elements four spaces in and its
// closing bracket two.
std::string SerializeJsonIndented(const boost::json::value& value, JsonOrder order) {
  std::string out;
  Write(out, value, order, 2, 0);
  return out;
}

Result<boost::json::value> ParseJson(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options options;
  options.max_depth = 512;  // Kubernetes objects nest deeper than the default 32
  boost::json::value v =
      boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, options);
  if (ec) return Error(ec.message()).WithCode(zx::ErrorCode::kInvalidArgument);
  return v;
}

}  // namespace zx
