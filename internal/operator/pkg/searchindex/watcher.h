#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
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
#include "zx/kube/backoff.h"

// Keeps one cluster's index current between bulk runs: it finds the standard types the cluster
// serves, then runs one cluster-wide metadata watch per type (through the cluster's shared
// clients), filtered to the indexed namespaces, whose changes are applied in batches of at most
// 100, or every 500 ms. A watch resumes from its last resourceVersion, which each batch stores
// in the index with its changes: a watcher started on an index that has one (after a restart)
// watches from there and lists nothing. Without one, or when the server refuses the resume
// (410, or 504 "Too large resource version" from a cluster made anew under the same name), it
// lists again, replaces the type's documents and deletes the ids of the followed namespaces that
// vanished. Before resuming it checks that the cluster is the one the index was made from (the
// kube-system namespace's uid, ClusterIdentity): a cluster made anew under the same context,
// whose versions may well have passed the stored ones, is listed again in the same way. It keeps
// no copy of the objects: a re-list is compared with the ids the index holds.
//
// Discovery, lists and watches that fail are tried again after a back-off (1 s doubling to
// 1 min, with jitter) until they succeed; while the cluster cannot be reached, or refuses every
// type's reads (401 or 403: credentials expired, rights lost), GetSyncError() says why and the
// index still answers from what it holds.
namespace zephranox::searchindex {

struct WatchEvent {
  // "ADDED", "MODIFIED", "DELETED", or another type the server sent; empty for a mark that only
  // carries ResumeVersion (the end of a list, a bookmark).
  std::string Type;
  ResourceDocument Resource;  // of a mark: only ResourceType
  // Where the watch of Resource.ResourceType resumes once this event is applied; empty: unchanged.
  std::string ResumeVersion;
  // The event comes from a list (not counted as a synced event).
  bool FromList = false;
  // The list follows a refused resume: the document is written even when a document of the
  // same id and resourceVersion is stored (it may come from the cluster that was there before).
  bool Replace = false;
};

struct WatcherOptions {
  std::size_t maxBatchSize = 100;
  std::chrono::milliseconds batchWindow{500};
  std::size_t queueCapacity = 1000;
  // After a failed discovery, list or watch.
  zx::kube::Backoff::Options retry{std::chrono::seconds(1), std::chrono::minutes(1), 0.5, {}};
  std::chrono::milliseconds reopenDelay{1000};  // after a watch the server ended
  // Told of each added, changed or deleted object of a type as its watch event comes, in any
  // namespace (also one the index does not follow), before the index applies it; called on the
  // cluster client's executor, so it must not block. Empty: nobody is told.
  std::function<void(const search::APIResource&)> onChange;
};

class ResourceWatcher : public Watcher, public std::enable_shared_from_this<ResourceWatcher> {
 public:
  // `namespaces` empty: every namespace, also ones made later.
  ResourceWatcher(std::shared_ptr<Index> index, std::shared_ptr<clusters::ClusterClients> clients,
                  std::vector<std::string> namespaces, WatcherOptions options = {});
  ~ResourceWatcher() override;

  void Start();
  void Stop() override;
  Clock::time_point GetLastEventTime() const override;
  uint64_t GetEventsProcessed() const override;
  std::string GetSyncError() const override;

  // Applies one buffer of changes (the batch task's step; tests call it).
  void ExecuteBatch(const std::vector<WatchEvent>& events);

 private:
  // Finds the types (with back-off), then starts a watch task for each.
  boost::asio::awaitable<void> Run();
  // `anew`: the index holds another cluster's past; the list replaces every document.
  boost::asio::awaitable<void> WatchResource(search::APIResource resource, bool anew);
  // Records why `task` ("" for discovery) cannot reach the cluster, or clears it (`error` null).
  // Of the server's answers only refusals (401, 403) count, kept apart: they stop the index
  // from following only when every type's reads are refused.
  void NoteReach(const std::string& task, const zx::Error* error);
  // Hands an event to the queue, waiting for room; false once stopped.
  boost::asio::awaitable<bool> Push(WatchEvent event);
  boost::asio::awaitable<void> Pause(std::chrono::milliseconds d);
  void ProcessBatches();
  bool Wanted(const ResourceDocument& doc) const;

  const std::shared_ptr<Index> index_;
  const std::shared_ptr<clusters::ClusterClients> clients_;
  const std::set<std::string> namespaces_;
  const WatcherOptions options_;
  const std::shared_ptr<zx::kube::Cancellation> cancel_ =
      std::make_shared<zx::kube::Cancellation>();

  std::atomic<bool> stopped_{false};
  std::mutex life_mu_;  // Start and Stop, one at a time
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<WatchEvent> queue_;  // guarded by queue_mu_

  std::mutex tasks_mu_;
  std::vector<std::future<void>> tasks_;  // guarded by tasks_mu_
  std::thread batcher_;

  mutable std::shared_mutex mu_;
  Clock::time_point lastEventTime_{};  // guarded by mu_
  uint64_t eventsProcessed_ = 0;       // guarded by mu_
  // Why each task cannot reach the cluster, by task ("" for discovery), with the newest last.
  std::map<std::string, std::pair<uint64_t, std::string>> unreachable_;  // guarded by mu_
  uint64_t failures_ = 0;                                                // guarded by mu_
  // Why each type's reads are refused, by type; and how many types are watched.
  std::map<std::string, std::pair<uint64_t, std::string>> refused_;  // guarded by mu_
  std::size_t watched_ = 0;                                          // guarded by mu_
};

}  // namespace zephranox::searchindex
