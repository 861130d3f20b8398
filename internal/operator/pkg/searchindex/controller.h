#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "pkg/searchindex/index.h"
#include "zx/base/result.h"

// The store of the search indexes: one index per cluster in a folder of its own under the
// index folder, and indices.json beside them with one metadata record per indexed cluster.
// It also keeps each cluster's indexing operation and running watcher, and computes statuses.
namespace zephranox::searchindex {

using Clock = std::chrono::system_clock;

struct ClusterIndexMetadata {
  std::string ClusterName;
  std::string IndexPath;
  Clock::time_point LastIndexed{};
  uint64_t DocumentCount = 0;
  boost::json::value ResourceTypes;  // kept as read; null in new records
  bool WatchersEnabled = false;      // kept as read
};

struct OperationInfo {
  std::string OperationID;
  std::string Type;
  std::string Status;  // "in_progress", "completed", "error"
  int Progress = 0;
  Clock::time_point StartedAt{};
};

struct SyncStatus {
  bool Enabled = true;
  std::string Status = "active";  // "error" while the cluster cannot be reached
  std::string Error;              // why; left out of the JSON form when empty
  Clock::time_point LastEvent{};
  uint64_t EventsProcessed = 0;
};

struct IndexStats {
  uint64_t DocumentCount = 0;
  std::string IndexSize;
  Clock::time_point LastIndexed{};
  Clock::time_point LastUpdated{};
  uint64_t TotalUpdates = 0;
  uint64_t TotalDeletes = 0;
  uint64_t TotalBatches = 0;
  std::optional<std::map<std::string, uint64_t>> ResourceCounts;  // null in statuses
  Clock::time_point IndexingStarted{};
  Clock::time_point IndexingEnded{};
};

struct IndexStatus {
  std::string Cluster;
  // What the index's last build came to: "complete", "building", "failed" or "unfinished" (cut
  // short, the service stopped during it); empty without an index. Only a complete index
  // that its watcher follows is "healthy".
  std::string State;
  // "healthy", "indexing", "not_indexed", "error" (also while the watcher cannot reach the
  // cluster: the index then answers from what it holds, and Error says why)
  std::string Status;
  std::optional<IndexStats> Stats;
  std::optional<SyncStatus> Sync;
  std::optional<OperationInfo> CurrentOperation;
  std::string Error;
  std::string Message;
};

boost::json::object ToJson(const ClusterIndexMetadata& m);
boost::json::object ToJson(const OperationInfo& op);
boost::json::object ToJson(const SyncStatus& s);
boost::json::object ToJson(const IndexStats& s);
// Absent members left out.
boost::json::object ToJson(const IndexStatus& s);

// What the store needs of a running watcher.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Ends every task of the watcher and waits for them. Called once.
  virtual void Stop() = 0;
  virtual Clock::time_point GetLastEventTime() const = 0;
  virtual uint64_t GetEventsProcessed() const = 0;
  // Why the watcher cannot follow its cluster now; empty while it does.
  virtual std::string GetSyncError() const { return {}; }
};

// "%d B" below 1024, else "%.1f %cB" in steps of 1024.
std::string FormatBytes(uint64_t bytes);
// Whether a cluster name can name an index folder: not empty, ".", "..", indices.json (in any
// letter case), and without "/", "\" or control characters.
bool UsableClusterName(const std::string& name);

class Controller {
 public:
  // Makes the index folder (0700) and reads indices.json; an unreadable file only costs a
  // warning. Fails when the folder is not given or cannot be made.
  static zx::Result<std::shared_ptr<Controller>> NewController(const std::string& base_path);
  ~Controller();

  // The cluster's open index, opening the one on disk or creating one.
  zx::Result<std::shared_ptr<Index>> GetOrCreateClusterIndex(const std::string& cluster);
  // The cluster's open index, opening the one on disk (never creating one): "index not found
  // for cluster: <name>" when there is none.
  zx::Result<std::shared_ptr<Index>> GetClusterIndex(const std::string& cluster);
  zx::Status CloseClusterIndex(const std::string& cluster);
  // Replaces the cluster's index by an empty one (a damaged file), stopping its watcher; the
  // metadata record stays.
  zx::Result<std::shared_ptr<Index>> RecreateClusterIndex(const std::string& cluster);
  zx::Status DeleteClusterIndex(const std::string& cluster);
  IndexStatus GetIndexStatus(const std::string& cluster);
  std::vector<IndexStatus> ListIndexedClusters();
  // The clusters that have a metadata record.
  std::vector<std::string> IndexedClusters() const;
  zx::Status UpdateMetadata(const std::string& cluster,
                            const std::function<void(ClusterIndexMetadata&)>& update);

  void SetOperation(const std::string& cluster, OperationInfo op);
  // Changes the cluster's operation only while its id is `id`.
  void UpdateOperation(const std::string& cluster, const std::string& id,
                       const std::function<void(OperationInfo&)>& update);
  // Drops the cluster's operation only while its id is `id`.
  void ClearOperation(const std::string& cluster, const std::string& id);
  std::optional<OperationInfo> GetOperation(const std::string& cluster) const;

  // One bulk run of a cluster's index at a time: a run holds its turn for its whole length
  // (two runs at once would each remove what the other wrote), and the status says
  // "indexing" meanwhile.
  class BuildTurn {
   public:
    BuildTurn(BuildTurn&& other) noexcept
        : controller_(std::exchange(other.controller_, nullptr)),
          cluster_(std::move(other.cluster_)),
          turn_(std::move(other.turn_)),
          lock_(std::move(other.lock_)) {}
    BuildTurn& operator=(BuildTurn&&) = delete;
    ~BuildTurn();

   private:
    friend class Controller;
    BuildTurn(Controller* c, std::string cluster, std::shared_ptr<std::mutex> turn);
    Controller* controller_;
    std::string cluster_;
    std::shared_ptr<std::mutex> turn_;
    std::unique_lock<std::mutex> lock_;
  };
  // Waits for the runs of the cluster before this one.
  BuildTurn TakeBuildTurn(const std::string& cluster);
  // Records in the index file, before the run writes anything, that a run with these options
  // (JSON) began; a run that never ends is thereby known as unfinished at the next start.
  zx::Status BeginBuild(const std::string& cluster, const std::shared_ptr<Index>& index,
                        const std::string& options);
  // Records how the run ended: complete, or failed with the error's text. A run cancelled
  // because the service stops stays "building", to be taken up again at the next start.
  void EndBuild(const std::string& cluster, const std::shared_ptr<Index>& index,
                const zx::Status& outcome);
  // The last run of the cluster's open index as recorded (options included); none when the
  // index is not open.
  std::optional<BuildRecord> LastBuild(const std::string& cluster) const;
  // Whether searches of the cluster are answered from its index: it is open, its last run
  // completed, no run is under way, and a watcher follows the cluster without error. `why`
  // gets the reason when not.
  bool Answers(const std::string& cluster, std::string* why = nullptr) const;

  // Registers a watcher of `index`, stopping the one it replaces, only while `index` is the
  // cluster's open index (a watcher made for an index closed or deleted meanwhile would follow
  // nothing); false when it is not.
  bool RegisterWatcher(const std::string& cluster, const std::shared_ptr<Index>& index,
                       std::shared_ptr<Watcher> watcher);
  // Stops every watcher (the service's stop).
  void StopWatchers();

  const std::string& basePath() const { return basePath_; }

 private:
  explicit Controller(std::string base_path);
  zx::Result<std::shared_ptr<Index>> OpenLocked(const std::string& cluster, bool create);
  // Removes the cluster's watcher from the map and hands it over, for the caller to stop
  // outside mu_; needs mu_ held.
  std::shared_ptr<Watcher> TakeWatcherLocked(const std::string& cluster);
  zx::Status SaveMetadata();
  std::string FolderOf(const std::string& cluster) const { return basePath_ + "/" + cluster; }

  const std::string basePath_;
  const std::string metadataFile_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Index>> indices_;     // guarded by mu_
  std::map<std::string, std::shared_ptr<Watcher>> watchers_;  // guarded by mu_
  std::map<std::string, ClusterIndexMetadata> metadata_;      // guarded by mu_
  std::map<std::string, OperationInfo> operations_;           // guarded by mu_
  struct Build {
    BuildRecord record;  // as the open index holds it
    int running = 0;     // runs holding or waiting for the turn
    std::shared_ptr<std::mutex> turn = std::make_shared<std::mutex>();
  };
  std::map<std::string, Build> builds_;  // guarded by mu_
  // The state and reason of a cluster's open index (State of IndexStatus); needs mu_ held.
  std::pair<std::string, std::string> StateLocked(const std::string& cluster) const;
  std::mutex save_mu_;                                        // one save of indices.json at a time
};

}  // namespace zephranox::searchindex
