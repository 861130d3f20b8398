#pragma once

#include <string>

#include <boost/json/fwd.hpp>

namespace zephranox::workspace {

// JSON with two-space indentation, object members in their stored order, one member or element
// per line, "key": value with one space after the colon, empty arrays and objects as [] and {},
// and a final newline. Texts are escaped as the service's replies escape them ("<", ">" and "&"
// as \u003c, \u003e and \u0026).
std::string IndentedJson(const boost::json::value& value);

}  // namespace zephranox::workspace
