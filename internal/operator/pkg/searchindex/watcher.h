#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/clusters/clusters.h"
#include "pkg/searchindex/controller.h"
#include "pkg/searchindex/index.h"

// Keeps one cluster's index current between bulk runs: one cluster-wide metadata watch per type
// (through the cluster's shared clients), filtered to the indexed namespaces, whose changes are
// applied in batches of at most 100, or every 500 ms. A watch resumes from its last
// resourceVersion, which each batch stores in the index with its changes: a watcher started on
// an index that has one (after a restart, or a new build) watches from there and lists
// nothing. Without one, or after a 410, it lists again and deletes the ids of the followed
// namespaces that vanished. It keeps no copy of the objects: a re-list is compared with the
// ids the index holds.
namespace zephranox::searchindex {

struct WatchEvent {
  // "ADDED", "MODIFIED", "DELETED", or another type the server sent; empty for a mark that only
  // carries ResumeVersion (the end of a list, a bookmark).
  std::string Type;
  ResourceDocument Resource;  // of a mark: only ResourceType
  // Where the watch of Resource.ResourceType resumes once this event is applied; empty: unchanged.
  std::string ResumeVersion;
};

struct WatcherOptions {
  std::size_t maxBatchSize = 100;
  std::chrono::milliseconds batchWindow{500};
  std::size_t queueCapacity = 1000;
  std::chrono::milliseconds retryDelay{5000};   // after a failed list or watch
  std::chrono::milliseconds reopenDelay{1000};  // after a watch the server ended
};

class ResourceWatcher : public Watcher, public std::enable_shared_from_this<ResourceWatcher> {
 public:
  // `namespaces` empty: every namespace, also ones made later.
  ResourceWatcher(std::shared_ptr<Index> index, std::shared_ptr<clusters::ClusterClients> clients,
                  std::vector<search::APIResource> resources, std::vector<std::string> namespaces,
                  WatcherOptions options = {});
  ~ResourceWatcher() override;

  void Start();
  void Stop() override;
  Clock::time_point GetLastEventTime() const override;
  uint64_t GetEventsProcessed() const override;

  // Applies one buffer of changes (the batch task's step; tests call it).
  void ExecuteBatch(const std::vector<WatchEvent>& events);

 private:
  boost::asio::awaitable<void> WatchResource(search::APIResource resource);
  // Hands an event to the queue, waiting for room; false once stopped.
  boost::asio::awaitable<bool> Push(WatchEvent event);
  boost::asio::awaitable<void> Pause(std::chrono::milliseconds d);
  void ProcessBatches();
  bool Wanted(const ResourceDocument& doc) const;

  const std::shared_ptr<Index> index_;
  const std::shared_ptr<clusters::ClusterClients> clients_;
  const std::vector<search::APIResource> resources_;
  const std::set<std::string> namespaces_;
  const WatcherOptions options_;
  const std::shared_ptr<zx::kube::Cancellation> cancel_ =
      std::make_shared<zx::kube::Cancellation>();

  std::atomic<bool> stopped_{false};
  std::mutex life_mu_;  // Start and Stop, one at a time
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<WatchEvent> queue_;  // guarded by queue_mu_

  std::vector<std::future<void>> tasks_;
  std::thread batcher_;

  mutable std::shared_mutex mu_;
  Clock::time_point lastEventTime_{};  // guarded by mu_
  uint64_t eventsProcessed_ = 0;       // guarded by mu_
};

}  // namespace zephranox::searchindex
