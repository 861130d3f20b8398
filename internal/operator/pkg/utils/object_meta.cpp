#include "pkg/utils/object_meta.h"

#include <cstdio>
#include <ctime>

#include <boost/json/object.hpp>

namespace zephranox::utils {
namespace json = boost::json;

namespace {

std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseRfc3339(const std::string& text) {
  int y, mo, d, h, mi, s;
  int used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6)
    return std::nullopt;
  std::string rest = text.substr(static_cast<size_t>(used));
  long long nanos = 0;
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    long long scale = 100000000;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      nanos += (rest[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    rest = rest.substr(i);
  }
  long offset = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(rest.c_str() + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  const std::time_t t = timegm(&tm) - offset;
  return std::chrono::system_clock::from_time_t(t) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::nanoseconds(nanos));
}

ObjectMeta GetObjectMetaData(const json::object* obj) {
  ObjectMeta out;
  if (obj == nullptr) return out;
  const json::value* m = obj->if_contains("metadata");
  if (m == nullptr || !m->is_object()) return out;
  const json::object& meta = m->get_object();
  out.Name = Text(meta, "name");
  out.Namespace = Text(meta, "namespace");
  out.UID = Text(meta, "uid");
  out.ResourceVersion = Text(meta, "resourceVersion");
  out.CreationTimestamp = ParseRfc3339(Text(meta, "creationTimestamp"));
  if (const json::value* l = meta.if_contains("labels"); l != nullptr && l->is_object())
    for (const auto& [k, v] : l->get_object())
      if (v.is_string()) out.Labels.emplace(std::string(k), std::string(v.get_string()));
  return out;
}

}  // namespace zephranox::utils
