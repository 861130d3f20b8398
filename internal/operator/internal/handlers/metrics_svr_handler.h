#pragma once

#include <memory>

#include "internal/feature/component.h"
#include "pkg/metrics/metrics_server.h"
#include "zx/http/router.h"

namespace zephranox::handlers {

// The metrics server of a cluster: its status, its install and removal as queue operations
// (answered 202 with the operation's id), and the status of any operation of the queue.
class MetricsServerHandler : public feature::Component {
 public:
  explicit MetricsServerHandler(const feature::Context& ctx,
                                metrics::MetricsServerOptions options = {});

  // GET "/cluster/:clusterName/metrics/server/status"
  zx::http::Task<void> GetMetricsServerStatus(zx::http::Exchange& ex);
  // POST "/cluster/:clusterName/metrics/server/install" {"type": "production" | "local"}
  zx::http::Task<void> InstallMetricsServer(zx::http::Exchange& ex);
  // POST "/cluster/:clusterName/metrics/server/uninstall"
  zx::http::Task<void> UninstallMetricsServer(zx::http::Exchange& ex);
  // GET "/operations/:operationId"
  zx::http::Task<void> GetOperationStatus(zx::http::Exchange& ex);

  void Routes(zx::http::RouteGroup& api) override;
  void Stop() override { manager_->Stop(); }

 private:
  std::shared_ptr<metrics::MetricsServerManager> manager_;
};

}  // namespace zephranox::handlers
