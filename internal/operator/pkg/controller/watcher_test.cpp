#include "pkg/controller/watcher.h"

#include <gtest/gtest.h>

namespace zephranox::controller {
namespace {

TEST(ShouldWatchCluster, IncludeListWinsAndNamesCompareExactly) {
  struct Case {
    const char* name;
    std::vector<std::string> include, skip;
    const char* cluster;
    bool want;
  };
  const Case cases[] = {
      {"no lists", {}, {}, "dev", true},
      {"on the skip list", {}, {"dev"}, "dev", false},
      {"not on the skip list", {}, {"prod"}, "dev", true},
      {"on the include list", {"dev"}, {}, "dev", true},
      {"not on the include list", {"prod"}, {}, "dev", false},
      {"on both lists", {"dev"}, {"dev"}, "dev", true},
      {"include ignores skip", {"prod"}, {"dev"}, "dev", false},
      {"letter case differs", {"Dev"}, {}, "dev", false},
      {"skip differs in case", {}, {"DEV"}, "dev", true},
      {"no trimming", {"dev "}, {}, "dev", false},
  };
  for (const auto& c : cases) {
    watcherconfig::Config conf;
    conf.IncludeClusters = c.include;
    conf.SkipClusters = c.skip;
    EXPECT_EQ(shouldWatchCluster(c.cluster, conf), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zephranox::controller
