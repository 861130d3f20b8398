/*
 * Reads typed arguments out of a JSON object and turns each missing or mistyped one into an error
 * that names the key and the command. The required readers look the key up and check its kind; the
 * optional ones first let an absent or null value pass as none and then hand over to the required
 * reader. The object is held by reference, so it must outlive the reader.
 */
#include "command_args.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>

namespace app_lib {
namespace {

// Without a precision, to_chars writes the shortest text that reads back as the same double, so
// 10.0 gives "10". The result is not terminated by a null, hence the length taken from r.ptr.
std::string Shortest(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// The decoder's description of the value that was found.
std::string Unexpected(const boost::json::value& v) {
  // Scalars are quoted with their value, while arrays and objects are only named by kind, which
  // keeps a large argument out of the error text.
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return std::string("boolean `") + (v.get_bool() ? "true" : "false") + "`";
    case boost::json::kind::int64:
      return "integer `" + std::to_string(v.get_int64()) + "`";
    case boost::json::kind::uint64:
      return "integer `" + std::to_string(v.get_uint64()) + "`";
    case boost::json::kind::double_:
      return "floating point `" + Shortest(v.get_double()) + "`";
    case boost::json::kind::string:
      return "string " + boost::json::serialize(v);
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "value";
}

}  // namespace

zx::Error CommandArgs::Invalid(std::string_view key, const std::string& reason) const {
  return zx::Error("invalid args `" + std::string(key) + "` for command `" + command_ +
                   "`: " + reason);
}

const boost::json::value* CommandArgs::Find(std::string_view key) const {
  return args_.if_contains(key);
}

zx::Result<std::string> CommandArgs::Text(std::string_view key) const {
  const auto* v = Find(key);
  if (!v) return Invalid(key, "command " + command_ + " missing required key " + std::string(key));
  if (!v->is_string())
    return Invalid(key, "invalid type: " + Unexpected(*v) + ", expected a string");
  return std::string(v->get_string());
}

zx::Result<uint16_t> CommandArgs::U16(std::string_view key) const {
  const auto* v = Find(key);
  if (!v) return Invalid(key, "command " + command_ + " missing required key " + std::string(key));
  // The Boost.JSON parser stores an integer as int64 where it fits and as uint64 only above that
  // range. Both kinds are checked, so 65535 passes and 65536 is refused whichever way the value
  // was built.
  if (v->is_int64()) {
    int64_t i = v->get_int64();
    if (i < 0 || i > 65535)
      return Invalid(key, "invalid value: integer `" + std::to_string(i) + "`, expected u16");
    return static_cast<uint16_t>(i);
  }
  if (v->is_uint64()) {
    uint64_t u = v->get_uint64();
    if (u > 65535)
      return Invalid(key, "invalid value: integer `" + std::to_string(u) + "`, expected u16");
    return static_cast<uint16_t>(u);
  }
  // A floating point value is a wrong type here even when it is whole: 80.0 is refused, not
  // rounded.
  return Invalid(key, "invalid type: " + Unexpected(*v) + ", expected u16");
}

zx::Result<double> CommandArgs::Number(std::string_view key) const {
  const auto* v = Find(key);
  if (!v) return Invalid(key, "command " + command_ + " missing required key " + std::string(key));
  if (v->is_double()) return v->get_double();
  // Integers are accepted as numbers, since a page's 10.0 is written as 10 in JSON. Beyond 2^53
  // the conversion may round.
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return Invalid(key, "invalid type: " + Unexpected(*v) + ", expected f64");
}

zx::Result<std::optional<std::string>> CommandArgs::OptText(std::string_view key) const {
  const auto* v = Find(key);
  // Null counts as absent, but a present value of another type is still an error from Text and not
  // none.
  if (!v || v->is_null()) return std::optional<std::string>();
  auto r = Text(key);
  if (!r) return r.error();
  return std::optional<std::string>(std::move(*r));
}

zx::Result<std::optional<uint16_t>> CommandArgs::OptU16(std::string_view key) const {
  const auto* v = Find(key);
  if (!v || v->is_null()) return std::optional<uint16_t>();
  auto r = U16(key);
  if (!r) return r.error();
  return std::optional<uint16_t>(*r);
}

}  // namespace app_lib
