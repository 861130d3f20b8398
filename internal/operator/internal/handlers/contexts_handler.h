#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/feature/component.h"
#include "pkg/kubeconfig/store.h"
#include "pkg/kubeconfig/watch.h"
#include "pkg/logger/logger.h"
#include "zx/http/router.h"

namespace zephranox::handlers {

// The listing record of one context filed under `key`.
boost::json::object SimplifiedContext(const std::string& key, const kubeconfig::Context& context,
                                      const std::string& defaultKubeconfig);

// The stored contexts: loading the kubeconfig sources at start and watching their files, and the
// "/contexts" routes.
class ContextsHandler : public feature::Component {
 public:
  explicit ContextsHandler(const feature::Context& ctx)
      : store_(ctx.store), kubeConfigPath_(ctx.config.KubeConfigPath), paths_(ctx.paths) {}

  // GET "/contexts": every context, sorted by key.
  zx::http::Task<void> HandleGetContexts(zx::http::Exchange& ex);
  // GET "/contexts/:name".
  zx::http::Task<void> HandleGetContextByName(zx::http::Exchange& ex);

  // Loads the main kubeconfig (source 1) and the external paths of settings.json (source 2), and
  // watches their files; sets up the image scanner when settings.json enables it.
  void Start() override;
  // Stops the image scanner, which requests in flight may still use, then closes the contexts'
  // cluster connections.
  void Close() override;
  void Routes(zx::http::RouteGroup& api) override;

 private:
  // Loads one kubeconfig source into the store and starts its watch task.
  void LoadAndWatch(const std::string& paths, int source, const std::string& failure,
                    const logger::Fields& fields);
  // settings.json under the home folder (the HOME variable, whatever CONFIG says).
  void ReadSharedSettings();

  std::shared_ptr<kubeconfig::ContextStore> store_;
  const std::string kubeConfigPath_;
  const config::Paths paths_;
  // One file-watch task per kubeconfig source; they end with the component.
  std::vector<std::unique_ptr<kubeconfig::FileWatchTask>> watches_;
  // The image scanner; set when scanning is enabled.
  std::function<void()> stopScanner_;
};

}  // namespace zephranox::handlers
