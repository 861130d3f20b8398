#include "zx/helm/index.h"

#include <boost/json/object.hpp>

#include "zx/base/atomic_file.h"
#include "zx/base/json.h"
#include "zx/helm/settings.h"
#include "zx/kube/yaml.h"

namespace zx::helm {
namespace {

namespace json = boost::json;

std::string Text(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return {};
  const json::value& v = it->value();
  if (v.is_string()) return std::string(v.get_string());
  // Unquoted versions such as 1.0 or 2 read as numbers; helm reads them as their text.
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) {
    std::string s = zx::SerializeJson(v);
    return s;
  }
  return {};
}

}  // namespace

Result<Index> ParseIndex(std::string_view text) {
  auto parsed = zx::kube::ParseYaml(text);
  if (!parsed) return parsed.error();
  const json::object* doc = parsed->if_object();
  if (doc == nullptr) return Error("index is not a map");
  if (Text(*doc, "apiVersion").empty()) return Error("no API version specified");
  Index index;
  auto entries = doc->find("entries");
  if (entries == doc->end() || entries->value().is_null()) return index;
  const json::object* charts = entries->value().if_object();
  if (charts == nullptr) return Error("index: \"entries\" is not a map");
  for (const auto& [chart, list] : *charts) {
    index.charts.emplace_back(chart);
    if (list.is_null()) continue;
    const json::array* versions = list.if_array();
    if (versions == nullptr)
      return Error("index: entry \"" + std::string(chart) + "\" is not a list");
    for (const auto& v : *versions) {
      const json::object* o = v.if_object();
      if (o == nullptr) continue;
      ChartVersion cv;
      cv.name = std::string(chart);
      cv.version = Text(*o, "version");
      cv.app_version = Text(*o, "appVersion");
      cv.description = Text(*o, "description");
      index.versions.push_back(std::move(cv));
    }
  }
  return index;
}

Status StoreIndex(const std::string& repository_cache, const std::string& name,
                  std::string_view bytes) {
  auto index = ParseIndex(bytes);
  if (!index) return index.error();
  if (Status s = MakeDirs(repository_cache, 0755); !s) return s;
  std::string names;
  for (const auto& c : index->charts) names += c + "\n";
  if (Status s = WriteFileAtomic(ChartsFilePath(repository_cache, name), names, {.mode = 0644}); !s)
    return s;
  return WriteFileAtomic(IndexFilePath(repository_cache, name), bytes, {.mode = 0644});
}

}  // namespace zx::helm
