/*
 * Converts parsed JSON values into C++ types and words the errors for input that does not fit. The
 * FromJson overloads check the kind and write to out only on success, so a refused value leaves
 * the caller's variable as it was. The integer overloads share ToInteger, which checks the range
 * as well. ParseBody makes a value from raw text. Errors made here carry kInvalidArgument, which
 * tells bad input from other failures.
 */
#include "zx/base/json_binding.h"

#include <cmath>
#include <limits>

#include <boost/json.hpp>

#include "zx/base/json.h"
#include "zx/base/utf8.h"

namespace zx {

namespace detail {

std::string_view JsonKindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    // The three storage kinds share one name, because JSON text knows only numbers.
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

// The zx:: prefix is needed: without it the name would find this function, which would call itself
// without end.
size_t CharacterCount(std::string_view text) { return zx::CharacterCount(text); }

bool IsEmptyJson(const boost::json::value& v) {
  if (const auto* s = v.if_string()) return s->empty();
  if (const auto* a = v.if_array()) return a->empty();
  if (const auto* o = v.if_object()) return o->empty();
  // Null, false and 0 do not count as empty; only a string, array or object can.
  return false;
}

Error MissingField(std::string_view name) {
  return Error("missing required field \"" + std::string(name) + "\"")
      .WithCode(zx::ErrorCode::kInvalidArgument);
}

// The inner error is flattened into text and its code replaced. Nested calls read from the outside
// in: field "a": field "b": expected string, got null.
Error FieldError(std::string_view name, const Error& inner) {
  return Error("field \"" + std::string(name) + "\": " + inner.what())
      .WithCode(zx::ErrorCode::kInvalidArgument);
}

Error KindError(std::string_view expected, const boost::json::value& v) {
  return Error("expected " + std::string(expected) + ", got " + std::string(JsonKindName(v)))
      .WithCode(zx::ErrorCode::kInvalidArgument);
}

Result<boost::json::value> ParseBody(std::string_view body) {
  // A body with nothing but blanks gets a message of its own instead of the parser's.
  bool blank = true;
  for (char c : body)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') blank = false;
  if (blank) return Error("empty body").WithCode(zx::ErrorCode::kInvalidArgument);
  Result<boost::json::value> v = ParseJson(body);
  if (!v)
    return Error("invalid JSON: " + v.error().what()).WithCode(zx::ErrorCode::kInvalidArgument);
  return v;
}

}  // namespace detail

Status FromJson(const boost::json::value& v, std::string& out) {
  const auto* s = v.if_string();
  if (s == nullptr) return detail::KindError("string", v);
  out.assign(s->data(), s->size());
  return Ok();
}

Status FromJson(const boost::json::value& v, bool& out) {
  if (!v.is_bool()) return detail::KindError("boolean", v);
  out = v.get_bool();
  return Ok();
}

namespace {
// A whole number that fits [lo, hi]; doubles count when they carry no fraction.
template <typename I>
Status ToInteger(const boost::json::value& v, I& out, std::string_view name) {
  constexpr auto lo = std::numeric_limits<I>::min();
  constexpr auto hi = std::numeric_limits<I>::max();
  Error range = Error("value out of range for " + std::string(name))
                    .WithCode(zx::ErrorCode::kInvalidArgument);
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    if constexpr (std::is_unsigned_v<I>) {
      // The sign test must come first: cast to uint64_t, -1 would turn into the largest value and
      // pass for a uint64_t target.
      if (x < 0) return range;
      if (static_cast<uint64_t>(x) > hi) return range;
    } else {
      if (x < static_cast<int64_t>(lo) || x > static_cast<int64_t>(hi)) return range;
    }
    out = static_cast<I>(x);
    return Ok();
  }
  if (v.is_uint64()) {
    uint64_t x = v.get_uint64();
    if (x > static_cast<uint64_t>(hi)) return range;
    out = static_cast<I>(x);
    return Ok();
  }
  if (v.is_double()) {
    double d = v.get_double();
    // 3.0 passes, while 3.5 is refused as the wrong kind. NaN ends here too, since it is unequal
    // to itself.
    if (std::trunc(d) != d) return detail::KindError(name, v);
    // The upper bound is exclusive because hi may not be exact as a double: for int64_t it rounds
    // up to 2^63, and a test with <= would let 2^63 through to a cast that cannot hold it.
    // Infinity fails here as well.
    if (!(d >= static_cast<double>(lo) && d < static_cast<double>(hi) + 1.0)) return range;
    out = static_cast<I>(d);
    return Ok();
  }
  return detail::KindError(name, v);
}
}  // namespace

Status FromJson(const boost::json::value& v, int& out) { return ToInteger(v, out, "integer"); }
Status FromJson(const boost::json::value& v, int64_t& out) { return ToInteger(v, out, "integer"); }
Status FromJson(const boost::json::value& v, uint64_t& out) {
  return ToInteger(v, out, "unsigned integer");
}

Status FromJson(const boost::json::value& v, double& out) {
  if (v.is_double()) {
    out = v.get_double();
  } else if (v.is_int64()) {
    // Whole numbers beyond 2^53 may be rounded to the nearest double.
    out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    out = static_cast<double>(v.get_uint64());
  } else {
    return detail::KindError("number", v);
  }
  return Ok();
}

Status FromJson(const boost::json::value& v, boost::json::value& out) {
  out = v;
  return Ok();
}

Status FromJson(const boost::json::value& v, boost::json::object& out) {
  const auto* o = v.if_object();
  if (o == nullptr) return detail::KindError("object", v);
  out = *o;
  return Ok();
}

Status FromJson(const boost::json::value& v, boost::json::array& out) {
  const auto* a = v.if_array();
  if (a == nullptr) return detail::KindError("array", v);
  out = *a;
  return Ok();
}

}  // namespace zx
