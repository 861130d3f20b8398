/*
 * Builds the errors that kubeconfig loading reports and joins several into one. The typed builders
 * all attach the same kInvalidArgument code, so only their text tells a context, cluster, user or
 * field problem apart. ValueText renders a malformed value for use in such a text.
 */
#include "pkg/kubeconfig/errors.h"

#include <algorithm>
#include <optional>

#include <boost/json.hpp>

namespace zephranox::kubeconfig {

zx::Error ContextError(const std::string& contextName, const std::string& reason) {
  return zx::Error("Error in context '" + contextName + "': " + reason)
      .WithCode(zx::ErrorCode::kInvalidArgument);
}
zx::Error ClusterError(const std::string& clusterName, const std::string& reason) {
  return zx::Error("Error in cluster '" + clusterName + "': " + reason)
      .WithCode(zx::ErrorCode::kInvalidArgument);
}
zx::Error UserError(const std::string& userName, const std::string& reason) {
  return zx::Error("Error in user '" + userName + "': " + reason)
      .WithCode(zx::ErrorCode::kInvalidArgument);
}
zx::Error DataError(const std::string& field, const std::string& reason) {
  return zx::Error("Error in field '" + field + "': " + reason)
      .WithCode(zx::ErrorCode::kInvalidArgument);
}
zx::Error Base64Error(const std::string& contextName, const std::string& clusterName,
                      const std::string& userName, const std::vector<zx::Error>& errors) {
  std::string text = "Base64 decoding errors in context '" + contextName + "', cluster '" +
                     clusterName + "', user '" + userName + "':\n";
  // The heading already ends in a newline, so a separator goes only between errors.
  for (size_t i = 0; i < errors.size(); ++i) text += (i ? "\n" : "") + errors[i].what();
  return zx::Error(text).WithCode(zx::ErrorCode::kInvalidArgument);
}

std::optional<zx::Error> JoinErrors(const std::vector<zx::Error>& errors) {
  if (errors.empty()) return std::nullopt;
  // A single error is returned unchanged and so keeps its code; joining two or more carries over
  // only their texts.
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) text += (i ? "\n" : "") + errors[i].what();
  return zx::Error(text);
}

std::string ValueText(const boost::json::value* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_bool()) return v->get_bool() ? "true" : "false";
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  if (v->is_double()) return boost::json::serialize(*v);
  if (v->is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v->get_array()) {
      out += (first ? "" : " ") + ValueText(&e);
      first = false;
    }
    return out + "]";
  }
  // Only an object is left at this point. Its keys are sorted because the object itself keeps
  // insertion order: {"b": [1, null], "a": true} gives "map[a:true b:[1 <nil>]]".
  const auto& o = v->get_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  std::sort(keys.begin(), keys.end());
  std::string out = "map[";
  for (size_t i = 0; i < keys.size(); ++i)
    out += (i ? " " : "") + keys[i] + ":" + ValueText(o.if_contains(keys[i]));
  return out + "]";
}

}  // namespace zephranox::kubeconfig
