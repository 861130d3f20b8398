#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/feature/component.h"
#include "pkg/search/search.h"
#include "pkg/searchindex/controller.h"
#include "pkg/searchindex/indexer.h"
#include "pkg/searchindex/watcher.h"

namespace zephranox::handlers {

// The resource search routes: a search answered by the cluster's index when it has one, else
// live; index builds (within the request or in the background, with a pollable operation
// record), which then (re)start the cluster's watchers; status, deletion and the list. The
// search and build routes name the index by the request's context key; the others by the path.
class SearchHandler : public feature::Component {
 public:
  explicit SearchHandler(const feature::Context& ctx);
  // Its background threads end with it, whether or not the service stopped it first.
  ~SearchHandler() override { Stop(); }

  // POST "/cluster/:clusterName/search"
  zx::http::Task<void> SearchResources(zx::http::Exchange& ex);
  // POST "/cluster/:clusterName/index"
  zx::http::Task<void> IndexCluster(zx::http::Exchange& ex);
  // GET "/cluster/:clusterName/index/status"
  zx::http::Task<void> GetIndexStatus(zx::http::Exchange& ex);
  // DELETE "/cluster/:clusterName/index"
  zx::http::Task<void> DeleteClusterIndex(zx::http::Exchange& ex);
  // GET "/indices/clusters"
  zx::http::Task<void> ListIndexedClusters(zx::http::Exchange& ex);

  void Routes(zx::http::RouteGroup& api) override;
  // Resumes, in the background, the watchers of every complete index on disk whose cluster is
  // known, and builds again the ones whose last build failed or did not finish.
  void Start() override;
  // Ends the background builds and stops the watchers.
  void Stop() override;

  // How long an ended operation's record stays (tests shorten it).
  std::chrono::milliseconds operationLinger{30000};
  searchindex::WatcherOptions watcherOptions;

 private:
  struct Target;
  // The context key, context and clients of a request, or the reply that refused it.
  zx::http::Task<std::optional<Target>> Resolve(zx::http::Exchange& ex);
  // One build; records the namespaces the index follows from now on (every one for a build of
  // all; else those it followed and the build's) and starts the watchers after a successful one.
  // One build at a time per cluster; a rebuild first makes a damaged file anew. The build is
  // recorded in the index as it begins and ends, and one that failed is tried again in the
  // background (ScheduleRepair). With `repair`, a build that finds the index complete once its
  // turn comes does nothing.
  zx::Result<searchindex::IndexStats> PerformIndexing(
      const std::string& cluster, std::shared_ptr<searchindex::Index> index,
      std::shared_ptr<clusters::ClusterClients> clients, const searchindex::IndexOptions& opts,
      const searchindex::RunHooks& hooks, bool repair = false);
  // Builds the cluster's index again in the background, after `first` and then with the
  // watchers' back-off, until a build completes, the index goes or the handler stops; one such
  // task per cluster.
  void ScheduleRepair(const std::string& cluster, std::chrono::milliseconds first);
  // The hooks of a build: cancelled when the handler stops.
  searchindex::RunHooks StopHooks();
  // Watchers over the namespaces the index follows (every one when it never recorded any).
  void StartWatchersForCluster(const std::string& cluster,
                               std::shared_ptr<searchindex::Index> index,
                               std::shared_ptr<clusters::ClusterClients> clients);
  // Runs `fn` on a background thread the handler owns.
  void Spawn(std::function<void()> fn);
  // Waits up to `d`; false when the handler stops first.
  bool Linger(std::chrono::milliseconds d);

  std::shared_ptr<stateless::ClusterManager> clusterManager_;
  std::shared_ptr<clusters::Clusters> clusters_;
  // The store of the indexes, or why it could not be made.
  zx::Result<std::shared_ptr<searchindex::Controller>> controller_;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  bool stopping_ = false;  // guarded by tasks_mu_
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;  // guarded by tasks_mu_; ended ones are joined at the next Spawn
  std::set<std::string> repairing_;  // guarded by tasks_mu_
  // Cancelled by Stop: ends the lists of the builds under way.
  const std::shared_ptr<zx::kube::Cancellation> stopCancel_ =
      std::make_shared<zx::kube::Cancellation>();
};

}  // namespace zephranox::handlers
