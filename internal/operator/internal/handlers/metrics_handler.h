#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "internal/feature/component.h"
#include "pkg/helm/addon.h"
#include "pkg/helm/addon_chart.h"
#include "pkg/metrics/pod_metrics.h"
#include "zx/http/router.h"

namespace zephranox::handlers {

// The metrics routes of a cluster: its metrics sources, one pod's metrics with history (from
// a controller kept per cluster and credentials), and the Prometheus and OpenCost add-ons,
// whose installs run as queue operations ("prometheus-install", "opencost-install").
class MetricsHandler : public feature::Component {
 public:
  explicit MetricsHandler(const feature::Context& ctx);

  // GET "/cluster/:clusterName/metrics/sources"
  zx::http::Task<void> GetMetricsSourcesHandler(zx::http::Exchange& ex);
  // GET "/cluster/:clusterName/metrics/pods/:namespace/:podName"
  zx::http::Task<void> GetPodMetricsHandler(zx::http::Exchange& ex);
  // GET, POST, POST "/cluster/:clusterName/metrics/prometheus/{status,install,uninstall}"
  zx::http::Task<void> GetPrometheusStatusHandler(zx::http::Exchange& ex);
  zx::http::Task<void> InstallPrometheusHandler(zx::http::Exchange& ex);
  zx::http::Task<void> UninstallPrometheusHandler(zx::http::Exchange& ex);
  // GET, POST, POST "/cluster/:clusterName/metrics/opencost/{status,install,uninstall}"
  zx::http::Task<void> GetOpenCostStatusHandler(zx::http::Exchange& ex);
  zx::http::Task<void> InstallOpenCostHandler(zx::http::Exchange& ex);
  zx::http::Task<void> UninstallOpenCostHandler(zx::http::Exchange& ex);

  void Routes(zx::http::RouteGroup& api) override;
  void Stop() override;

 private:
  struct Registered {
    std::string fingerprint;
    // The context record the fingerprint was taken from: the same record has the same
    // credentials, so a request that brings it needs no new fingerprint.
    kubeconfig::ContextPtr context;
    std::shared_ptr<metrics::MetricsController> controller;
  };
  // The cluster's controller for the context's present credentials.
  zx::Result<std::shared_ptr<metrics::MetricsController>> getOrCreateMetricsController(
      const std::string& cluster, const kubeconfig::ContextPtr& context);

  // The install routes: the body checked, the settings that reach helm checked, then one
  // single-run operation queued.
  zx::http::Task<void> QueueInstall(zx::http::Exchange& ex, const std::string& operation,
                                    const helm::AddonChart& chart, const std::string& what);

  feature::Context ctx_;
  std::shared_ptr<helm::AddonClient> addons_;

  std::shared_mutex metricsControllersLock_;
  std::map<std::string, Registered> metricsControllers_;  // guarded by metricsControllersLock_
};

}  // namespace zephranox::handlers
