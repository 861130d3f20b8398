#pragma once

#include <memory>

#include "internal/feature/component.h"
#include "pkg/lookup/lookup.h"
#include "zx/http/router.h"

namespace zephranox::handlers {

// The observability-tool lookup: the known tools, one tool in a cluster, several at once.
class LookupHandler : public feature::Component {
 public:
  explicit LookupHandler(const feature::Context& ctx)
      : toolLookup_(std::make_shared<lookup::ToolLookup>(ctx.store, ctx.clusters)) {}

  // GET "/lookup/tools"
  zx::http::Task<void> GetSupportedTools(zx::http::Exchange& ex);
  // GET "/lookup/cluster/:clusterName/tool/:toolName"
  zx::http::Task<void> FindToolInCluster(zx::http::Exchange& ex);
  // POST "/lookup/cluster/:clusterName/tools" {"tools": [...]}
  zx::http::Task<void> FindToolsInCluster(zx::http::Exchange& ex);

  void Routes(zx::http::RouteGroup& api) override;

 private:
  std::shared_ptr<lookup::ToolLookup> toolLookup_;
};

}  // namespace zephranox::handlers
