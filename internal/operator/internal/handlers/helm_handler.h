#pragma once

#include <memory>
#include <string>

#include "internal/feature/component.h"
#include "pkg/helm/helm.h"

namespace zephranox::handlers {

// The Helm routes under <base>/api/v1/cluster/:clusterName/helm (repositories, charts,
// releases, the four release actions and their status) and the chart hub relay under
// <base>/api/v1/proxy. Errors are {"error": text}. Release actions answer 202 and run on
// threads of their own; Stop() ends their helm calls and waits for them.
class HelmHandler : public feature::Component {
 public:
  explicit HelmHandler(const feature::Context& ctx);

  zx::http::Task<void> ListReposHandler(zx::http::Exchange& ex);
  zx::http::Task<void> AddRepoHandler(zx::http::Exchange& ex);
  zx::http::Task<void> UpdateRepoHandler(zx::http::Exchange& ex);
  zx::http::Task<void> RemoveRepoHandler(zx::http::Exchange& ex);
  zx::http::Task<void> ListChartsHandler(zx::http::Exchange& ex);
  zx::http::Task<void> ListReleasesHandler(zx::http::Exchange& ex);
  zx::http::Task<void> GetReleaseHandler(zx::http::Exchange& ex);
  zx::http::Task<void> GetReleaseHistoryHandler(zx::http::Exchange& ex);
  zx::http::Task<void> InstallReleaseHandler(zx::http::Exchange& ex);
  zx::http::Task<void> UpgradeReleaseHandler(zx::http::Exchange& ex);
  zx::http::Task<void> RollbackReleaseHandler(zx::http::Exchange& ex);
  zx::http::Task<void> UninstallReleaseHandler(zx::http::Exchange& ex);
  zx::http::Task<void> GetActionStatusHandler(zx::http::Exchange& ex);
  // The chart hub relay.
  zx::http::Task<void> HelmValuesProxyHandler(zx::http::Exchange& ex);
  zx::http::Task<void> HelmVersionsProxyHandler(zx::http::Exchange& ex);

  void Routes(zx::http::RouteGroup& api) override;
  // Clears what writes cut short by a crash left in helm's folders and the add-on folder.
  void Start() override;
  void Stop() override;

  const std::shared_ptr<helm::Helm>& service() const { return helm_; }

 private:
  feature::Context ctx_;
  std::shared_ptr<helm::Helm> helm_;
  // The chart hub's address (ZEPHRANOX_CHART_HUB_URL, else the public hub).
  std::string hubUrl_;
};

// The public chart hub that the front-end names.
inline constexpr const char* kDefaultChartHubUrl = "https://artifacthub.io";

}  // namespace zephranox::handlers
