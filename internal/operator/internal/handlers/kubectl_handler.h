#pragma once

#include <memory>

#include "internal/feature/component.h"
#include "pkg/command/command.h"
#include "zx/http/router.h"

namespace zephranox::handlers {

// POST P/cluster/:clusterName/kubectl: one kubectl command against the named context, through
// the context's own kubeconfig file and name.
class KubectlHandler : public feature::Component {
 public:
  explicit KubectlHandler(const feature::Context& ctx) : store_(ctx.store) {}

  zx::http::Task<void> Kubectl(zx::http::Exchange& ex);
  void Routes(zx::http::RouteGroup& api) override;

 private:
  std::shared_ptr<kubeconfig::ContextStore> store_;
  command::CommandExecutor cmdExecutor_;
};

}  // namespace zephranox::handlers
