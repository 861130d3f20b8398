#pragma once

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "zx/base/result.h"

namespace zx {

enum class JsonOrder {
  kSorted,    // members of every object in byte-wise sorted key order
  kAsStored,  // members in their insertion order
};

// Writes `value` as compact JSON (no spaces, no final newline).
//
// Texts are escaped the way our replies have always shown them: '"' and '\' as \" and \\,
// \n \r \t \b \f as such, other control characters and '<', '>', '&', U+2028 and U+2029 as
// \u00XX / \u2028 forms with lower-case hex digits, invalid UTF-8 as \ufffd. Integers are written
// as integers; doubles in the shortest form that reads back the same, with an exponent only below
// 1e-6 or from 1e21 on ("1e+21", "1e-7"); NaN and infinities become null.
std::string SerializeJson(const boost::json::value& value, JsonOrder order = JsonOrder::kSorted);

// The compact text of `object`, appended to `out` (without a copy of the object into a value).
void AppendJson(std::string& out, const boost::json::object& object,
                JsonOrder order = JsonOrder::kSorted);

// The same texts with two-space indentation: one member or element per line, "key": value,
// empty arrays and objects as [] and {}, no final newline.
std::string SerializeJsonIndented(const boost::json::value& value,
                                  JsonOrder order = JsonOrder::kSorted);

// Appends the escaped form of `text`, with its quotes, to `out`.
void AppendJsonString(std::string& out, std::string_view text);

// Parses one JSON document (nesting up to 512 levels). Errors carry Boost.JSON's text.
Result<boost::json::value> ParseJson(std::string_view text);

}  // namespace zx
