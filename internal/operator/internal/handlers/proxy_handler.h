#pragma once

#include <memory>

#include "internal/feature/component.h"
#include "pkg/stateless/cluster_manager.h"
#include "zx/http/router.h"

namespace zephranox::handlers {

// The proxy to the clusters' API servers, and the check of header-supplied kubeconfigs.
class ClusterProxyHandler : public feature::Component {
 public:
  explicit ClusterProxyHandler(const feature::Context& ctx) : clusterManager_(ctx.clusterManager) {}

  // Every method on P/clusters/:clusterName/*path: the request goes to the API server of the
  // chosen context and its answer comes back unchanged. Upgrades from a foreign origin never get
  // here: the router's guard refuses them.
  zx::http::Task<void> ProxyHandler(zx::http::Exchange& ex);
  // POST P/parse-kubeconfig.
  zx::http::Task<void> ParseKubeConfigHandler(zx::http::Exchange& ex);

  void Routes(zx::http::RouteGroup& api) override;

 private:
  std::shared_ptr<stateless::ClusterManager> clusterManager_;
};

}  // namespace zephranox::handlers
