#pragma once

#include <memory>

#include "internal/feature/component.h"
#include "pkg/portforward/portforward.h"
#include "zx/http/router.h"

namespace zephranox::handlers {

// The port-forward routes under P/portforward. Every failure is answered in plain text (the
// message and a line feed) with "X-Content-Type-Options: nosniff".
class PortForwardHandler : public feature::Component {
 public:
  explicit PortForwardHandler(const feature::Context& ctx,
                              portforward::Options options = portforward::Options());

  zx::http::Task<void> StartPortForward(zx::http::Exchange& ex);
  zx::http::Task<void> StopOrDeletePortForward(zx::http::Exchange& ex);
  zx::http::Task<void> GetPortForwards(zx::http::Exchange& ex);
  zx::http::Task<void> GetPortForwardByID(zx::http::Exchange& ex);

  // Every forward ends with the service.
  void Stop() override { forwards_->StopAll(); }
  void Routes(zx::http::RouteGroup& api) override;

 private:
  std::shared_ptr<kubeconfig::ContextStore> store_;
  std::shared_ptr<portforward::PortForwards> forwards_;
};

}  // namespace zephranox::handlers
