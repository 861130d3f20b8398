#pragma once

#include <memory>

#include "internal/feature/component.h"
#include "pkg/extensions/popeye.h"
#include "zx/http/router.h"

namespace zephranox::handlers {

// The cluster lint report: "/popeye/status" and "/cluster/:clusterName/report", around the
// process's one PopeyeScanner.
class ReportHandler : public feature::Component {
 public:
  explicit ReportHandler(const feature::Context& ctx);

  zx::http::Task<void> PopeyeStatusHandler(zx::http::Exchange& ex);
  zx::http::Task<void> ClusterReportHandler(zx::http::Exchange& ex);

  void Routes(zx::http::RouteGroup& api) override;

 private:
  std::shared_ptr<extensions::PopeyeScanner> scanner_;
};

}  // namespace zephranox::handlers
