#pragma once

#include <any>
#include <memory>
#include <vector>

#include "pkg/cache/cache.h"
#include "pkg/clusters/clusters.h"
#include "pkg/config/config.h"
#include "pkg/config/paths.h"
#include "pkg/kubeconfig/store.h"
#include "pkg/stateless/cluster_manager.h"
#include "pkg/utils/queue.h"
#include "zx/http/exchange.h"
#include "zx/http/router.h"

// The shape every feature of the service takes: a component that main starts and stops in the
// order of the feature list, and whose routes SetupRouter binds in that same order.
namespace zephranox::feature {

// What the process owns and hands to each feature at construction. Every member is set before
// the first feature is built and outlives the features; none changes afterwards.
struct Context {
  // The contexts of every source.
  std::shared_ptr<kubeconfig::ContextStore> store;
  // The general cache (port forwards, Helm, ...).
  std::shared_ptr<cache::Cache<std::any>> cache;
  // The one background operation queue (3 workers, 3 tries) of the features that queue work.
  std::shared_ptr<utils::Queue> operationQueue;
  // Turns requests into context keys; files header-supplied contexts.
  std::shared_ptr<stateless::ClusterManager> clusterManager;
  // One REST client and one set of shared informers per stored context.
  std::shared_ptr<clusters::Clusters> clusters;
  config::Config config;
  config::Paths paths;
  config::EnvReader env;
};

// One feature of the service. Main keeps the ordered list of them:
//   - Start() runs in list order, before the router is built and the listeners open;
//   - Stop() runs in reverse order once a stop signal came, before the listeners drain: what
//     ends here must not be needed by requests still in flight;
//   - Close() runs in reverse order after the listeners drained: it releases what requests in
//     flight may still have used.
// Routes() binds the feature's routes under the API group; it runs once, in list order, and the
// routes keep the component alive. Every hook may be left out; none may throw.
//
// Components are always held by std::shared_ptr (Bind needs it).
class Component : public std::enable_shared_from_this<Component> {
 public:
  virtual ~Component() = default;

  virtual void Start() {}
  virtual void Stop() {}
  virtual void Close() {}
  virtual void Routes(zx::http::RouteGroup& api) { (void)api; }
  // Binds routes on the root, outside the API group ("/ws"); runs once, before Routes().
  virtual void RootRoutes(zx::http::RouteGroup& root) { (void)root; }

 protected:
  // One method of the derived component H as a route handler that keeps the component alive.
  template <class H>
  zx::http::Handler Bind(zx::http::Task<void> (H::*method)(zx::http::Exchange&)) {
    auto self = std::static_pointer_cast<H>(shared_from_this());
    return
        [self = std::move(self), method](zx::http::Exchange& ex) { return ((*self).*method)(ex); };
  }
};

// The features in start order, which is also the order of their routes.
using Components = std::vector<std::shared_ptr<Component>>;

}  // namespace zephranox::feature
