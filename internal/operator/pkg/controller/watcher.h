#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/watcher_config.h"
#include "pkg/clusters/clusters.h"
#include "pkg/controller/controller.h"
#include "pkg/controller/one_shot.h"
#include "pkg/kubeconfig/store.h"
#include "zx/base/metrics.h"
#include "zx/base/signals.h"

namespace zephranox::controller {

inline constexpr const char* kEventsCounterName = "zephranox_events_total";
inline constexpr const char* kEventsCounterHelp =
    "The total number of Kubernetes events observed by Zephranox, labeled by resource and event "
    "type";

// What a cluster watcher is asked to do at shutdown.
class ShutdownHandler {
 public:
  virtual ~ShutdownHandler() = default;
  // Begins stopping.
  virtual void Stop() = 0;
  // True when stopping completed within `timeout`.
  virtual bool WaitForShutdown(std::chrono::milliseconds timeout) = 0;
};

// One watched cluster: its controllers, each running on a thread of its own, and the stop
// signal they share.
class ClusterWatcher final : public ShutdownHandler {
 public:
  ClusterWatcher(std::string clusterName, std::shared_ptr<OneShot> stopCh);
  ~ClusterWatcher() override;

  void Stop() override;
  // Waits until every controller's Run has returned (at most `timeout`); controllers still
  // running then are left to end by themselves.
  bool WaitForShutdown(std::chrono::milliseconds timeout) override;

  const std::string& clusterName() const { return clusterName_; }
  // Never changed after the watcher was made.
  const std::vector<std::shared_ptr<Controller>>& controllers() const { return controllers_; }

 private:
  friend class WatcherManager;
  struct Worker {
    std::thread thread;
    std::shared_ptr<OneShot> finished;
  };

  const std::string clusterName_;
  const std::shared_ptr<OneShot> stopCh_;
  std::vector<std::shared_ptr<Controller>> controllers_;  // set once, before it is shared
  std::vector<Worker> workers_;                           // joined by WaitForShutdown only

  std::shared_mutex mutex_;
  bool stopped_ = false;  // guarded by mutex_
};

struct WatcherOptions {
  ControllerOptions controller;
  std::chrono::milliseconds cluster_timeout{15000};
  std::chrono::milliseconds shutdown_timeout{30000};
  // Where the events counter is registered (the process's default registry when null).
  zx::metrics::Registry* registry = nullptr;
  // The stop signals the watcher subscribes to (the process's when null).
  zx::SignalFanout* signals = nullptr;
};

// The watcher's top level: chooses the clusters once, starts one ClusterWatcher per chosen
// cluster and shuts them all down, within time limits, on a stop request or a stop signal. The
// service has one, owned by its watcher feature.
class WatcherManager {
 public:
  explicit WatcherManager(WatcherOptions options = {}) : options_(options) {}
  ~WatcherManager();

  // Runs until the watcher has been shut down; returns at once when it is disabled or the
  // contexts cannot be listed. `done` is given on every way out, so Stop never waits for ever.
  // Called at most once, on a thread of its own.
  void Start(const watcherconfig::Config& conf,
             std::shared_ptr<dispatchers::Dispatcher> eventHandler,
             std::shared_ptr<kubeconfig::ContextStore> contextStore,
             std::shared_ptr<clusters::Clusters> clusters);
  // Requests the stop and waits until Start has shut down (or returned).
  void Stop();

  // The events counter made by Start (null before).
  std::shared_ptr<zx::metrics::CounterVec> counter() const;
  // The started cluster watchers, in start order (for tests).
  std::vector<std::shared_ptr<ClusterWatcher>> watchers() const;

 private:
  void Run(const watcherconfig::Config& conf, std::shared_ptr<dispatchers::Dispatcher> eventHandler,
           std::shared_ptr<kubeconfig::ContextStore> contextStore,
           std::shared_ptr<clusters::Clusters> clusters);
  std::shared_ptr<ClusterWatcher> startClusterWatcher(
      const kubeconfig::StoredContext& ctx, const watcherconfig::Config& conf,
      const std::shared_ptr<dispatchers::Dispatcher>& eventHandler,
      const std::shared_ptr<zx::metrics::CounterVec>& counter, clusters::Clusters& clusters);
  void gracefulShutdown();

  const WatcherOptions options_;
  mutable std::shared_mutex mutex_;
  std::vector<std::shared_ptr<ClusterWatcher>> watchers_;  // guarded by mutex_
  std::shared_ptr<zx::metrics::CounterVec> counter_;       // guarded by mutex_

  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool stop_requested_ = false;  // guarded by wake_mu_
  std::optional<int> signal_;    // guarded by wake_mu_: the signal queue, room for one
  OneShot done_;
};

// Whether a context of that name is watched: on the include list when there is one, else not
// on the skip list. Names compare exactly.
bool shouldWatchCluster(const std::string& clusterName, const watcherconfig::Config& conf);

}  // namespace zephranox::controller
