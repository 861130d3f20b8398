#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <thread>

#include "config/watcher_config.h"
#include "internal/feature/component.h"
#include "pkg/controller/watcher.h"
#include "pkg/dispatchers/dispatcher.h"

namespace zephranox::handlers {

// The event watcher: its configuration (watcher.yaml), read at start, with its sink and the
// watcher itself, which stops before the listeners drain; and the routes that read and rewrite
// the file (a change applies at the next start).
class WatcherHandler : public feature::Component {
 public:
  explicit WatcherHandler(const feature::Context& ctx)
      : store_(ctx.store), clusters_(ctx.clusters), paths_(ctx.paths) {}

  void Start() override;
  void Stop() override;
  void Routes(zx::http::RouteGroup& api) override;

  // GET /watcher/config: the configuration, credentials answered as "".
  zx::http::Task<void> GetWatcherConfigHandler(zx::http::Exchange& ex);
  // PATCH /watcher/config: applies the patch and rewrites watcher.yaml.
  zx::http::Task<void> PatchWatcherConfigHandler(zx::http::Exchange& ex);

 private:
  std::shared_ptr<kubeconfig::ContextStore> store_;  // for the watcher controller
  std::shared_ptr<clusters::Clusters> clusters_;
  const config::Paths paths_;
  // The sink of the watcher's events; set when the watcher is enabled.
  std::shared_ptr<dispatchers::Dispatcher> dispatcher_;
  // The event watcher and its own thread (joinable when it was started).
  std::shared_ptr<controller::WatcherManager> manager_ =
      std::make_shared<controller::WatcherManager>();
  std::thread watcher_;
};

// Sets the patchable members that `patch` carries with the expected JSON type: "resource"
// switches, "handler"."webhook" url, cert and tlsskip, "namespace", "customresources". Other
// members, and values of another type, are ignored. Fails, leaving `target` as it was, on a
// webhook url that is neither empty nor an absolute http(s) URL.
zx::Status applyConfigPatchFromMap(watcherconfig::Config& target, const boost::json::object& patch);

// The JSON form of the configuration with the credentials answered as "": the tokens, the
// SMTP password and secret, and the webhook URLs of slackwebhook, msteams and lark.
boost::json::value MaskedConfigJson(const watcherconfig::Config& c);

}  // namespace zephranox::handlers
