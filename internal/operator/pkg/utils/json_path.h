/*
 * Lookups that give a default instead of failing: At resolves the pointer, and the typed readers
 * add a type check on its result.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

// Reads of API objects by JSON pointer ("/spec/template/spec/containers"): a missing member or
// one of another type reads as absent, empty or zero.
namespace zephranox::utils {

// The result points into v, so it is valid only while v lives unchanged.
inline const boost::json::value* At(const boost::json::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  // This overload returns null on a failed lookup instead of throwing, so ec needs no check.
  return v.find_pointer(pointer, ec);
}

inline std::string TextAt(const boost::json::value& v, std::string_view pointer) {
  const auto* p = At(v, pointer);
  return p && p->is_string() ? std::string(p->get_string()) : std::string();
}

inline std::int64_t IntAt(const boost::json::value& v, std::string_view pointer) {
  const auto* p = At(v, pointer);
  if (!p) return 0;
  if (p->is_int64()) return p->get_int64();
  if (p->is_uint64()) return static_cast<std::int64_t>(p->get_uint64());
  // Cuts the fraction towards zero: 1.9 gives 1 and 0.4 gives 0.
  if (p->is_double()) return static_cast<std::int64_t>(p->get_double());
  return 0;
}

// Null means absent or not an array; an empty array still gives a pointer.
inline const boost::json::array* ArrayAt(const boost::json::value& v, std::string_view pointer) {
  const auto* p = At(v, pointer);
  return p && p->is_array() ? &p->get_array() : nullptr;
}

inline const boost::json::object* ObjectAt(const boost::json::value& v, std::string_view pointer) {
  const auto* p = At(v, pointer);
  return p && p->is_object() ? &p->get_object() : nullptr;
}

}  // namespace zephranox::utils
