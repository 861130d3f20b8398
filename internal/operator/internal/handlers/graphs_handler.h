#pragma once

#include <memory>

#include "internal/feature/component.h"
#include "pkg/stateless/cluster_manager.h"
#include "zx/http/router.h"

namespace zephranox::handlers {

// The resource graphs of one cluster: the relationship canvas of one object and the deep
// dependency graph of one workload. Each request reads the cluster live on its own task and
// keeps nothing after the answer; a client that goes away ends the remaining reads.
class GraphsHandler : public feature::Component {
 public:
  explicit GraphsHandler(const feature::Context& ctx) : clusterManager_(ctx.clusterManager) {}

  // POST "/cluster/:clusterName/canvas" (query "query=attack-path" adds the attack path)
  zx::http::Task<void> GetCanvasNodes(zx::http::Exchange& ex);
  // POST "/cluster/:clusterName/dependency"
  zx::http::Task<void> GetDependencyGraph(zx::http::Exchange& ex);

  void Routes(zx::http::RouteGroup& api) override;

 private:
  std::shared_ptr<stateless::ClusterManager> clusterManager_;
};

}  // namespace zephranox::handlers
