/*
 * Decodes the settings document into a plain record and reads it from disk. Small helpers find a
 * member, check its type and copy its contents, and the decoder walks the document with them,
 * stopping at the first wrong type. A null counts as absent for the known members, so their
 * defaults stay. The pointers passed between the helpers lead into the parsed document, while the
 * finished record holds its own copies and outlives it.
 */
#include "pkg/config/settings.h"

#include <strings.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "zx/base/atomic_file.h"

namespace zephranox::config {
namespace {

namespace json = boost::json;

// The member whose name equals `name` without regard to letter case; an exact match wins.
const json::value* Member(const json::object& obj, std::string_view name) {
  // With both "Enable" and "enable" present, a search for "enable" finds the second whatever their
  // order.
  if (auto it = obj.find(name); it != obj.end()) return &it->value();
  for (const auto& kv : obj) {
    // The lengths are compared first because strncasecmp looks only at the given number of
    // characters; without that, "enabled" would match "enable".
    if (kv.key().size() == name.size() &&
        ::strncasecmp(kv.key().data(), name.data(), name.size()) == 0)
      return &kv.value();
  }
  return nullptr;
}

zx::Result<std::vector<std::string>> StringList(const json::value& v, const std::string& what) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return zx::Error(what + ": expected a list of texts");
  for (const auto& item : v.as_array()) {
    // One item of another type refuses the whole list; no partial list is returned.
    if (!item.is_string()) return zx::Error(what + ": expected a list of texts");
    out.emplace_back(item.as_string());
  }
  return out;
}

zx::Result<const json::object*> Object(const json::value* v, const std::string& what) {
  // Success with a null pointer means the object is absent, so callers check for an error first
  // and then for null. The cast gives the null the pointer type that the result carries.
  if (v == nullptr || v->is_null()) return static_cast<const json::object*>(nullptr);
  if (!v->is_object()) return zx::Error(what + ": expected an object");
  return &v->as_object();
}

}  // namespace

zx::Result<Settings> DecodeSettings(const std::string& json_text) {
  boost::system::error_code ec;
  // With the error code passed in, a syntax error is reported through it instead of being thrown.
  json::value doc = json::parse(json_text, ec);
  if (ec) return zx::Error("invalid JSON: " + ec.message());
  if (!doc.is_object()) return zx::Error("settings: expected an object");
  Settings s;
  const json::object& root = doc.as_object();

  auto kube = Object(Member(root, "kubeconfig"), "kubeconfig");
  if (!kube.ok()) return kube.error();
  if (*kube != nullptr) {
    if (const json::value* paths = Member(**kube, "externalPaths")) {
      auto list = StringList(*paths, "kubeconfig.externalPaths");
      if (!list.ok()) return list.error();
      s.Kubeconfig.ExternalPaths = std::move(*list);
    }
  }

  auto scans = Object(Member(root, "imageScans"), "imageScans");
  if (!scans.ok()) return scans.error();
  if (*scans != nullptr) {
    // A null keeps the default of false; any other value that is not a boolean, such as "yes" or
    // 1, is an error.
    if (const json::value* enable = Member(**scans, "enable"); enable && !enable->is_null()) {
      if (!enable->is_bool()) return zx::Error("imageScans.enable: expected a boolean");
      s.ImageScans.Enable = enable->as_bool();
    }
    auto excl = Object(Member(**scans, "exclusions"), "imageScans.exclusions");
    if (!excl.ok()) return excl.error();
    if (*excl != nullptr) {
      if (const json::value* ns = Member(**excl, "namespaces")) {
        auto list = StringList(*ns, "imageScans.exclusions.namespaces");
        if (!list.ok()) return list.error();
        s.ImageScans.Exclusions.Namespaces = std::move(*list);
      }
      auto labels = Object(Member(**excl, "labels"), "imageScans.exclusions.labels");
      if (!labels.ok()) return labels.error();
      if (*labels != nullptr) {
        for (const auto& kv : **labels) {
          auto list = StringList(kv.value(), "imageScans.exclusions.labels");
          if (!list.ok()) return list.error();
          // The label name is stored as written, because only the names of known members are
          // matched without regard to case.
          s.ImageScans.Exclusions.Labels[std::string(kv.key())] = std::move(*list);
        }
      }
    }
  }
  return s;
}

zx::Result<std::optional<Settings>> ReadSettings(const Paths& paths) {
  if (paths.SettingsFile.empty()) return std::optional<Settings>();
  auto text = zx::ReadFile(paths.SettingsFile);
  if (!text.ok()) {
    // Only a file that does not exist counts as having no settings. Other read failures, such as a
    // refused permission, go back to the caller as errors.
    if (text.error().code() == zx::ErrorCode::kNotFound) return std::optional<Settings>();
    return text.error();
  }
  auto settings = DecodeSettings(*text);
  // The path is added here because the decoder sees only the text and cannot name the file.
  if (!settings.ok()) return settings.error().Wrap("decoding " + paths.SettingsFile);
  return std::optional<Settings>(std::move(*settings));
}

}  // namespace zephranox::config
