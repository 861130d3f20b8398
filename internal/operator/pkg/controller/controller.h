#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "pkg/controller/one_shot.h"
#include "pkg/dispatchers/dispatcher.h"
#include "zx/base/metrics.h"
#include "zx/base/result.h"
#include "zx/kube/informer.h"
#include "zx/kube/workqueue.h"

// The event watcher: per cluster, one controller per watched kind, each with its informer's
// handlers, a rate-limited work queue and one worker that hands every change to the dispatcher.
namespace zephranox::controller {

// One notification, as queued: a value; two items are equal when every field is, the objects
// compared by identity.
struct Event {
  std::string key;        // "namespace/name", or "name" for a cluster-scoped object
  std::string eventType;  // "create", "update" or "delete"
  std::string ns;         // empty when queued; processItem works it out from the key
  std::string resourceType;
  std::string apiVersion;
  zx::kube::ObjectPtr obj;     // the object (the new one of an update); null for a tombstone
  zx::kube::ObjectPtr oldObj;  // the previous object of an update

  bool operator==(const Event& other) const = default;
};

struct EventHash {
  std::size_t operator()(const Event& e) const;
};

inline constexpr int maxRetries = 5;

struct ControllerOptions {
  // How long Run waits for the informer's first list before the worker starts anyway.
  std::chrono::milliseconds sync_timeout{30000};
  // The pause before a worker that returned is run again.
  std::chrono::milliseconds worker_restart{1000};
};

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  using Queue = zx::kube::RateLimitingQueue<Event, EventHash>;

  // Registers the three notification handlers on `informer` (a shared informer: the handlers
  // outlive the controller and do nothing once `stopCh` is given). Never fails.
  //
  // A creation is an add that arrives once the informer has synced, whatever the object's
  // timestamp: the adds of the first list (or, for an informer that was listed already, the
  // replay of its cache to this controller) are counted and logged, never queued.
  static std::shared_ptr<Controller> newResourceController(
      std::string clusterName, std::shared_ptr<dispatchers::Dispatcher> eventHandler,
      std::shared_ptr<zx::kube::Informer> informer,
      std::shared_ptr<zx::metrics::CounterVec> counter, std::string resourceType,
      std::string apiVersion, std::shared_ptr<OneShot> stopCh, ControllerOptions options = {});

  // Waits for the informer's sync (at most sync_timeout), then runs the worker until stopCh is
  // given. Blocks: run it on a thread of its own. Never throws.
  void Run();
  bool HasSynced() const { return informer_->HasSynced(); }
  std::string LastSyncResourceVersion() const { return informer_->LastSyncResourceVersion(); }
  // Marks the controller stopped and logs it once; waits for nothing.
  void waitForShutdown();

  const std::string& resourceType() const { return resourceType_; }
  const std::string& apiVersion() const { return apiVersion_; }
  // Items ready in the queue (for tests).
  std::size_t QueueLen() { return queue_.Len(); }

 private:
  Controller(std::string clusterName, std::shared_ptr<dispatchers::Dispatcher> eventHandler,
             std::shared_ptr<zx::kube::Informer> informer,
             std::shared_ptr<zx::metrics::CounterVec> counter, std::string resourceType,
             std::string apiVersion, std::shared_ptr<OneShot> stopCh, ControllerOptions options);

  void RegisterHandlers();
  void OnAdd(const zx::kube::ObjectPtr& obj);
  void OnUpdate(const zx::kube::ObjectPtr& oldObj, const zx::kube::ObjectPtr& newObj);
  void OnDelete(const zx::kube::DeletedObject& deleted);
  void Notified(Event item, bool queue);

  void runWorker();
  bool processNextItem();
  zx::Status processItem(const Event& item);

  void Log(const std::string& level, const std::string& message) const;

  const std::string clusterName_;
  const std::string logPrefix_;  // "pkg=watcher-<type> cluster=<name>"
  const std::shared_ptr<dispatchers::Dispatcher> eventHandler_;
  const std::shared_ptr<zx::kube::Informer> informer_;
  const std::shared_ptr<zx::metrics::CounterVec> counter_;
  // The counter's values of this controller's three labels.
  std::atomic<std::uint64_t>& creates_;
  std::atomic<std::uint64_t>& updates_;
  std::atomic<std::uint64_t>& deletes_;
  const std::string resourceType_;
  const std::string apiVersion_;
  const std::shared_ptr<OneShot> stopCh_;
  const ControllerOptions options_;
  Queue queue_;

  mutable std::shared_mutex mutex_;
  bool stopped_ = false;  // guarded by mutex_
};

}  // namespace zephranox::controller
