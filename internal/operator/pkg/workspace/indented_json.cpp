/*
 * Renders a Boost.JSON value as indented text. IndentedJson starts Write at depth 0 on an empty
 * string and adds the final newline. Write appends to that one string and calls itself with depth
 * + 1 for each member or element, leaving scalars to SerializeJson.
 */
#include "pkg/workspace/indented_json.h"

#include <boost/json/value.hpp>

#include "zx/http/json.h"

namespace zephranox::workspace {
namespace {

namespace json = boost::json;

void Newline(std::string& out, int depth) {
  out += '\n';
  // Two spaces a level: depth 3 gives six.
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void Write(std::string& out, const json::value& v, int depth) {
  if (const json::object* obj = v.if_object()) {
    // Without this early return an empty object would spread over two lines.
    if (obj->empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& member : *obj) {
      if (!first) out += ',';
      first = false;
      Newline(out, depth + 1);
      zx::http::AppendJsonString(out, std::string_view(member.key().data(), member.key().size()));
      out += ": ";
      Write(out, member.value(), depth + 1);
    }
    // Back at the container's own depth, so the closing brace lines up with its line.
    Newline(out, depth);
    out += '}';
    return;
  }
  if (const json::array* arr = v.if_array()) {
    if (arr->empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : *arr) {
      if (!first) out += ',';
      first = false;
      Newline(out, depth + 1);
      Write(out, item, depth + 1);
    }
    Newline(out, depth);
    out += ']';
    return;
  }
  // Scalars have one form, compact or not.
  out += zx::http::SerializeJson(v, zx::http::JsonOrder::kAsStored);
}

}  // namespace

std::string IndentedJson(const json::value& value) {
  std::string out;
  Write(out, value, 0);
  out += '\n';
  return out;
}

}  // namespace zephranox::workspace
