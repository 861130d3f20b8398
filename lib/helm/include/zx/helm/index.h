#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zx/base/result.h"

// A chart repository's index (index.yaml), as helm downloads it into its repository cache.
namespace zx::helm {

struct ChartVersion {
  std::string name;  // the chart's name
  std::string version;
  std::string app_version;
  std::string description;
};

struct Index {
  // Every version of every chart; a chart's versions together, charts in file order.
  std::vector<ChartVersion> versions;
  // The chart names, in file order.
  std::vector<std::string> charts;
};

// Reads an index (YAML or JSON). Fails as helm does for a document without "apiVersion"
// ("no API version specified") and for entries of the wrong shape.
Result<Index> ParseIndex(std::string_view text);

// Checks a downloaded index and writes it into the cache as helm does: the bytes as they came
// to "<cache>/<name>-index.yaml" and the chart names, one a line, to "<cache>/<name>-charts.txt"
// (the folder is made when missing). A bad index writes nothing.
Status StoreIndex(const std::string& repository_cache, const std::string& name,
                  std::string_view bytes);

}  // namespace zx::helm
