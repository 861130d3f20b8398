#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "internal/feature/component.h"
#include "pkg/helm/addon.h"
#include "pkg/trivy/trivy.h"
#include "zx/http/router.h"

namespace zephranox::handlers {

// The security operator's routes under "/cluster/:clusterName/trivy": install, uninstall,
// status and the three report kinds. Each request builds its own controller on the cluster's
// REST client; the add-on Helm client is the one thing they share. Close() ends helm calls
// still running once the listeners have drained.
class TrivyHandler : public feature::Component {
 public:
  explicit TrivyHandler(const feature::Context& ctx);

  zx::http::Task<void> InstallTrivyOperator(zx::http::Exchange& ex);
  zx::http::Task<void> UninstallTrivyOperator(zx::http::Exchange& ex);
  zx::http::Task<void> GetTrivyStatus(zx::http::Exchange& ex);
  zx::http::Task<void> GetVulnerabilityReports(zx::http::Exchange& ex);
  zx::http::Task<void> GetClusterComplianceReports(zx::http::Exchange& ex);
  zx::http::Task<void> GetComplianceDetails(zx::http::Exchange& ex);
  zx::http::Task<void> GetConfigAuditReports(zx::http::Exchange& ex);

  void Close() override;
  void Routes(zx::http::RouteGroup& api) override;

 private:
  // The request's controller, or none when the reply (400, 404, 500) has been given.
  std::optional<trivy::Controller> ControllerFor(zx::http::Exchange& ex,
                                                 const std::string& cluster);

  std::shared_ptr<stateless::ClusterManager> clusterManager_;
  std::shared_ptr<clusters::Clusters> clusters_;
  const config::EnvReader env_;
  // False when the cluster has an install running already; else marks it running.
  bool BeginInstall(const std::string& cluster);
  void EndInstall(const std::string& cluster);

  std::shared_ptr<helm::AddonClient> addons_;
  // The clusters with an install running: a second request (a double click) is answered
  // that one is running instead of racing it into helm's "already exists".
  std::mutex installs_mu_;
  std::set<std::string> installs_;  // guarded by installs_mu_
};

}  // namespace zephranox::handlers
