#pragma once

#include "internal/feature/component.h"
#include "pkg/config/config.h"
#include "zx/http/router.h"

namespace zephranox::handlers {

// GET "/": 200 {"message": "Welcome to the API server"}.
zx::http::Task<void> HomeHandler(zx::http::Exchange& ex);
// GET "/ping": 200 {"message": "pong"}; the desktop's splash page uses it as liveness check.
zx::http::Task<void> PingHandler(zx::http::Exchange& ex);
// The service's own routes under the API group.
class CoreHandler : public feature::Component {
 public:
  explicit CoreHandler(const feature::Context& ctx)
      : inCluster_(ctx.config.InCluster), port_(ctx.config.Port) {}

  // GET <base>/api/v1/status: reads only "in-cluster" and "port".
  zx::http::Task<void> StatusHandler(zx::http::Exchange& ex);

  void Routes(zx::http::RouteGroup& api) override;

 private:
  const bool inCluster_;
  const std::uint64_t port_;
};

}  // namespace zephranox::handlers
