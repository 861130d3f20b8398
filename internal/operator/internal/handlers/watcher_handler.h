#pragma once

#include <functional>
#include <memory>

#include "internal/feature/component.h"
#include "pkg/dispatchers/dispatcher.h"

namespace zephranox::handlers {

// The event watcher: its configuration (watcher.yaml) and its sink, read at start. It has no
// routes, and stops before the listeners drain.
class WatcherHandler : public feature::Component {
 public:
  explicit WatcherHandler(const feature::Context& ctx) : store_(ctx.store), paths_(ctx.paths) {}

  void Start() override;
  void Stop() override;

 private:
  std::shared_ptr<kubeconfig::ContextStore> store_;  // for the watcher controller
  const config::Paths paths_;
  // The sink of the watcher's events; set when the watcher is enabled.
  std::unique_ptr<dispatchers::Dispatcher> dispatcher_;
  // The event watcher; set when it was started.
  std::function<void()> stopWatcher_;
};

}  // namespace zephranox::handlers
