#pragma once

#include "config/watcher_config.h"
#include "pkg/event/event.h"
#include "zx/base/result.h"

// The sinks of the event watcher's change events.
namespace zephranox::dispatchers {

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual void Handle(const event::Event& e) = 0;
  // Called once, before any Handle.
  virtual zx::Status Init(const watcherconfig::Config& c) = 0;
};

// The sink that does nothing, used when the webhook cannot be set up.
class Default final : public Dispatcher {
 public:
  void Handle(const event::Event&) override {}
  zx::Status Init(const watcherconfig::Config&) override { return zx::Ok(); }
};

}  // namespace zephranox::dispatchers
