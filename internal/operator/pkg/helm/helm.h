#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/cache/cache.h"
#include "pkg/helm/requests.h"
#include "pkg/kubeconfig/store.h"
#include "zx/base/blocking.h"
#include "zx/base/result.h"
#include "zx/helm/release.h"
#include "zx/helm/repo_file.h"
#include "zx/helm/runner.h"
#include "zx/helm/settings.h"
#include "zx/kube/rest_client.h"

// The service's Helm work: the user's repositories file and charts, release reads from the
// release Secrets, and the four release actions run by helm with pollable status records.
namespace zephranox::helm {

// The outcome of a release action.
struct Stat {
  std::string Status;              // "processing", "success" or "failed"
  std::optional<std::string> Err;  // the error of a failed action
};

// How long a status record lives after its last write.
inline constexpr std::chrono::minutes statusCacheTimeout{20};

// A status record's key: the cluster, the namespace, the action and the release.
struct ActionKey {
  std::string cluster;
  std::string ns;
  std::string action;  // "install", "upgrade", "uninstall", "rollback"
  std::string release;
};

// The action names the status route accepts.
bool IsActionName(const std::string& action);

struct RepositoryInfo {
  std::string Name;
  std::string URL;
};

struct ChartInfo {
  std::string Name;  // "<repository>/<chart>"
  std::string Description;
  std::string Version;
  std::string AppVersion;
  std::string Repository;
};

// The options of a release listing; absent differs from false, zero and empty.
struct ListReleaseRequest {
  std::optional<bool> AllNamespaces;
  std::optional<std::string> Namespace;
  std::optional<bool> All;
  std::optional<bool> ByDate;
  std::optional<std::int64_t> Limit;
  std::optional<std::int64_t> Offset;
  std::optional<std::string> Filter;
  std::optional<bool> Uninstalled, Superseded, Uninstalling, Deployed, Failed, Pending;
};

// helm list's rules for a request: the state mask (255 with All; else the flags set; 129 when
// none) and the order, cut and filter.
zx::helm::ListRules RulesFor(const ListReleaseRequest& req);

// One GET of an address, answering the body of a 200 (blocking).
using Fetcher = std::function<zx::Result<std::string>(const std::string& url)>;

// The fetcher of chart repository indexes: the outbound client with up to 10 redirects (never
// from https to http), plain http allowed for repositories that serve it, 30 s, at most 64 MiB,
// OpenSSL's default trust (which honours SSL_CERT_FILE). Anything but 200 fails.
Fetcher RepositoryFetcher();

// Downloads a repository's index and stores it in `cache` under the repository's name, as
// helm does ("<url>/index.yaml").
zx::Status DownloadIndex(const Fetcher& fetch, const std::string& cache, const std::string& name,
                         const std::string& url);

struct Options {
  zx::helm::Settings settings;
  // The helm program and the folder of its calls; the settings above are filled in.
  zx::helm::RunnerOptions runner;
  zx::helm::RepoFileOptions repo_file;
  Fetcher fetch;
  // The time-outs helm is given.
  std::chrono::seconds install_timeout{600};
  std::chrono::seconds uninstall_timeout{300};
};

// One request's cluster and namespace.
struct Target {
  std::string cluster;  // the context store's key
  kubeconfig::ContextPtr context;
  std::string ns;
};

// The process's Helm service: shared by every request, thread-safe.
class Helm {
 public:
  Helm(Options options, std::shared_ptr<cache::Cache<std::any>> cache);
  ~Helm();
  Helm(const Helm&) = delete;
  Helm& operator=(const Helm&) = delete;

  const zx::helm::Settings& settings() const { return options_.settings; }
  zx::helm::Runner& runner() { return runner_; }

  // The repositories file (blocking). Listing creates a missing file; every change runs under
  // the lock and writes atomically; removing a name that is not there succeeds without a write.
  // Names and addresses are checked first (CheckRepositoryName, CheckRepositoryURL).
  zx::Result<std::vector<RepositoryInfo>> ListRepositories() const;
  // Adding never changes an entry that is there: an entry of that name with another address
  // (the user's own, perhaps with credentials) stays as it is, and the repository is added
  // under the free name RepoFile::NameFor gives ("<name>-2", ...); an entry with that address
  // already is reused as it stands. The index is downloaded first under the name in use (a
  // failed download fails the addition and leaves the file as it was). Gives the name in use,
  // which installs of the repository's charts then name.
  zx::Result<std::string> AddRepository(const std::string& name, const std::string& url);
  // Updating replaces the entry of that name (or appends one), as helm's own edit does.
  zx::Status UpdateRepository(const std::string& name, const std::string& url);
  zx::Status RemoveRepository(const std::string& name);
  // Every version of every chart of the repositories' cached indexes whose "<repo>/<chart>"
  // name holds the filter (in any case). A missing repositories file gives none (nullopt); a
  // repository without an index is skipped and logged; nullopt too when nothing is kept.
  zx::Result<std::optional<std::vector<ChartInfo>>> ListCharts(const std::string& filter) const;

  // Status records, kept statusCacheTimeout after their last write. A read without a
  // namespace gives the cluster's newest record of that action and release; a missing one
  // fails with "key not found".
  zx::Status SetReleaseStatus(const ActionKey& key, const std::string& status,
                              const std::optional<std::string>& err = std::nullopt);
  zx::Result<Stat> GetReleaseStatus(const ActionKey& key) const;

  // The actions (blocking): each ends by writing "success" or "failed" and a log line. Bad
  // values fail before helm runs.
  void InstallRelease(const Target& target, const InstallRequest& req);
  void UpgradeRelease(const Target& target, const UpgradeReleaseRequest& req);
  void UninstallRelease(const Target& target, const UninstallReleaseRequest& req);
  void RollbackRelease(const Target& target, const RollbackReleaseRequest& req);

  // Accepts an action: writes "processing" for `key` and runs `action` on a thread of its own;
  // Stop() waits for it. While any action on the same release (cluster, namespace, release)
  // still runs, fails with code() kConflict naming the running action, writing and starting
  // nothing, so that no two helm calls change one release at once and the status record stays
  // the running action's own.
  // The release's lock is the one lock of ReleaseLocks, named `lock_id` (ReleaseLockId; by the
  // key's cluster when empty), which the add-on managers take too.
  zx::Status StartAction(const ActionKey& key, std::function<void()> action,
                         const std::string& lock_id = "");
  // Ends the helm calls in flight (SIGTERM, SIGKILL after 10 s) and waits for the action threads.
  void Stop();

 private:
  zx::helm::HelmCall CallFor(const Target& target) const;
  void Finish(const ActionKey& key, const std::string& chart, const zx::Result<std::string>& out,
              const std::string& ok_message, const std::string& failed_message);

  Options options_;
  std::shared_ptr<cache::Cache<std::any>> cache_;
  zx::helm::Runner runner_;
  std::mutex mu_;
  bool stopped_ = false;                 // guarded by mu_
  std::list<std::thread> threads_;       // guarded by mu_
  std::list<std::thread::id> finished_;  // guarded by mu_
  struct Hold {
    std::string lock_id;
    std::uint64_t serial = 0;
  };
  // guarded by mu_: the hold of the release lock of the action in flight on each release, by
  // cluster, namespace and release; it goes as its outcome is written, so that an action asked
  // for on reading it is taken
  std::map<std::string, Hold> holds_;
  // Frees the release lock of `id` when the hold `serial` (0: any) still has it.
  void FreeRelease(const std::string& id, std::uint64_t serial);
};

// For the start: removes what writes of this service cut short left in helm's folders, the
// temporaries beside the repositories file and in the repository cache whose writer no longer
// runs. helm's own files and the temporaries of running writers stay.
void RemoveUnfinishedWrites(const zx::helm::Settings& settings);

// The releases of a listing (in `ns`, or every namespace when empty) under helm's list rules.
zx::Task<zx::Result<std::vector<zx::helm::StoredRelease>>> GetReleases(
    std::shared_ptr<const zx::kube::RestClient> client, std::string ns, ListReleaseRequest req);

}  // namespace zephranox::helm
