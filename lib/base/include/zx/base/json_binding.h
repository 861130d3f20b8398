#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "zx/base/ascii.h"
#include "zx/base/result.h"

namespace zx {

// ---------------------------------------------------------------------------------------------
// JSON binding.
//
// A JsonSchema<T> is a small table of the members of a request record:
//
//   struct KubectlRequest { std::vector<std::string> command; std::optional<int64_t> timeout; };
//   const JsonSchema<KubectlRequest> kKubectlSchema = JsonSchema<KubectlRequest>()
//       .Field("command", &KubectlRequest::command, Presence::kRequired)
//       .Field("timeout", &KubectlRequest::timeout);
//   Result<KubectlRequest> req = BindJson(ex.request().body, kKubectlSchema);
//
// Member names of the document match the table's names without regard to letter case (an exact
// match wins); members the table does not name are ignored; when a name occurs twice the later
// member wins. Error texts name the field: `missing required field "command"`,
// `field "command": expected array, got string`.
// ---------------------------------------------------------------------------------------------

enum class Presence {
  kOptional,
  kRequired,  // must be present and not null
  kNonEmpty,  // kRequired, and not "", [] or {}
};

// Leaf conversions. Each returns an error text naming the expected and the found kind.
Status FromJson(const boost::json::value& v, std::string& out);
Status FromJson(const boost::json::value& v, bool& out);
Status FromJson(const boost::json::value& v, int& out);
Status FromJson(const boost::json::value& v, int64_t& out);
Status FromJson(const boost::json::value& v, uint64_t& out);
Status FromJson(const boost::json::value& v, double& out);
Status FromJson(const boost::json::value& v, boost::json::value& out);
Status FromJson(const boost::json::value& v, boost::json::object& out);
Status FromJson(const boost::json::value& v, boost::json::array& out);

template <typename T>
class JsonSchema;

// A record type takes part in nested binding by offering `static const JsonSchema<T>& Schema()`.
template <typename T>
concept HasJsonSchema = requires {
  { T::Schema() } -> std::convertible_to<const JsonSchema<T>&>;
};

template <HasJsonSchema T>
Status FromJson(const boost::json::value& v, T& out);
template <typename T>
Status FromJson(const boost::json::value& v, std::optional<T>& out);
template <typename T>
Status FromJson(const boost::json::value& v, std::vector<T>& out);
template <typename T>
Status FromJson(const boost::json::value& v, std::map<std::string, T>& out);

namespace detail {
// "string", "number", "object", ... for error texts.
std::string_view JsonKindName(const boost::json::value& v);
bool IsEmptyJson(const boost::json::value& v);
Error MissingField(std::string_view name);
Error FieldError(std::string_view name, const Error& inner);
Error KindError(std::string_view expected, const boost::json::value& v);
Result<boost::json::value> ParseBody(std::string_view body);
}  // namespace detail

// The longest text a short field (a name, a label) takes, in characters.
inline constexpr size_t kShortFieldLimit = 256;

namespace detail {
// Characters of UTF-8 text (bytes that start one).
size_t CharacterCount(std::string_view text);
}  // namespace detail

template <typename T>
class JsonSchema {
 public:
  // The field added last is a short one: a text of more than `max_chars` characters fails with
  // `field "<name>": longer than <max_chars> characters`.
  JsonSchema&& Short(size_t max_chars = kShortFieldLimit) && {
    entries_.back().max_chars = max_chars;
    return std::move(*this);
  }

  template <typename M>
  JsonSchema&& Field(std::string name, M T::*member, Presence presence = Presence::kOptional) && {
    Add(std::move(name), member, presence);
    return std::move(*this);
  }
  template <typename M>
  JsonSchema& Field(std::string name, M T::*member, Presence presence = Presence::kOptional) & {
    Add(std::move(name), member, presence);
    return *this;
  }

  // Fills `out` from a JSON object. `out` keeps its values for members that are absent.
  Status Bind(const boost::json::value& v, T& out) const {
    const boost::json::object* obj = v.if_object();
    if (obj == nullptr) return detail::KindError("object", v);
    std::vector<bool> seen(entries_.size(), false);
    for (const auto& member : *obj) {
      std::string_view key(member.key().data(), member.key().size());
      int index = Find(key);
      if (index < 0) continue;
      const Entry& e = entries_[index];
      if (member.value().is_null()) {
        if (e.presence != Presence::kOptional) return detail::MissingField(e.name);
        continue;
      }
      if (e.presence == Presence::kNonEmpty && detail::IsEmptyJson(member.value()))
        return detail::MissingField(e.name);
      if (e.max_chars > 0 && member.value().is_string() &&
          detail::CharacterCount(member.value().get_string()) > e.max_chars)
        return detail::FieldError(
            e.name, Error("longer than " + std::to_string(e.max_chars) + " characters"));
      if (Status s = e.assign(member.value(), out); !s)
        return detail::FieldError(e.name, s.error());
      seen[index] = true;
    }
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (!seen[i] && entries_[i].presence != Presence::kOptional)
        return detail::MissingField(entries_[i].name);
    }
    return Ok();
  }

 private:
  struct Entry {
    std::string name;
    Presence presence;
    std::function<Status(const boost::json::value&, T&)> assign;
    size_t max_chars = 0;  // 0: no limit
  };

  template <typename M>
  void Add(std::string name, M T::*member, Presence presence) {
    entries_.push_back(
        Entry{std::move(name), presence, [member](const boost::json::value& v, T& out) -> Status {
                return FromJson(v, out.*member);
              }});
  }

  int Find(std::string_view key) const {
    for (size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].name == key) return static_cast<int>(i);
    for (size_t i = 0; i < entries_.size(); ++i)
      if (EqualsIgnoreCase(entries_[i].name, key)) return static_cast<int>(i);
    return -1;
  }

  std::vector<Entry> entries_;
};

template <HasJsonSchema T>
Status FromJson(const boost::json::value& v, T& out) {
  return T::Schema().Bind(v, out);
}

template <typename T>
Status FromJson(const boost::json::value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return Ok();
  }
  T value{};
  if (Status s = FromJson(v, value); !s) return s;
  out = std::move(value);
  return Ok();
}

template <typename T>
Status FromJson(const boost::json::value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  const boost::json::array* arr = v.if_array();
  if (arr == nullptr) return detail::KindError("array", v);
  std::vector<T> result;
  result.reserve(arr->size());
  for (const auto& item : *arr) {
    T value{};
    if (Status s = FromJson(item, value); !s) return s;
    result.push_back(std::move(value));
  }
  out = std::move(result);
  return Ok();
}

template <typename T>
Status FromJson(const boost::json::value& v, std::map<std::string, T>& out) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  const boost::json::object* obj = v.if_object();
  if (obj == nullptr) return detail::KindError("object", v);
  std::map<std::string, T> result;
  for (const auto& member : *obj) {
    T value{};
    if (Status s = FromJson(member.value(), value); !s)
      return detail::FieldError(std::string(member.key()), s.error());
    result[std::string(member.key())] = std::move(value);
  }
  out = std::move(result);
  return Ok();
}

// Parses `body` as JSON and binds it to a fresh T. Errors: "invalid JSON: <parser text>", the
// schema's texts above, "empty body" for an empty body.
template <typename T>
Result<T> BindJson(std::string_view body, const JsonSchema<T>& schema) {
  Result<boost::json::value> doc = detail::ParseBody(body);
  if (!doc) return doc.error();
  T out{};
  if (Status s = schema.Bind(*doc, out); !s) return s.error();
  return out;
}

}  // namespace zx
