/*
 * Copies an API object's metadata into a plain record, one member at a time, so a missing or
 * mistyped member leaves just its own field empty.
 */
#include "pkg/utils/object_meta.h"

#include "pkg/utils/text_forms.h"

#include <cstdio>
#include <ctime>

#include <boost/json/object.hpp>

namespace zephranox::utils {
namespace json = boost::json;

namespace {

// if_contains gives null for an absent key, where at() would throw.
std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

ObjectMeta GetObjectMetaData(const json::object* obj) {
  ObjectMeta out;
  // Without an object, or without a metadata object in it, callers get the empty record, not an
  // error.
  if (obj == nullptr) return out;
  const json::value* m = obj->if_contains("metadata");
  if (m == nullptr || !m->is_object()) return out;
  const json::object& meta = m->get_object();
  out.Name = Text(meta, "name");
  out.Namespace = Text(meta, "namespace");
  out.UID = Text(meta, "uid");
  out.ResourceVersion = Text(meta, "resourceVersion");
  out.CreationTimestamp = ParseRfc3339Time(Text(meta, "creationTimestamp"));
  // A label whose value is not a string is skipped; the others are kept.
  if (const json::value* l = meta.if_contains("labels"); l != nullptr && l->is_object())
    for (const auto& [k, v] : l->get_object())
      if (v.is_string()) out.Labels.emplace(std::string(k), std::string(v.get_string()));
  return out;
}

}  // namespace zephranox::utils
