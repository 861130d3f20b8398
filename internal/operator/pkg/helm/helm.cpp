/*
 * Manages the user's chart repositories and runs helm's release actions in the background.
 * Repository calls change the repository file and the cached indexes, which ListCharts reads back.
 * StartAction takes the release's lock, stores the status "processing" and runs the action on its
 * own thread; the action ends in Finish, which frees the release and stores the outcome for
 * GetReleaseStatus. The threads, the ids of ended ones, the holds and the stop flag are shared
 * under mu_. Stop ends the helm calls and joins the threads.
 */
#include "pkg/helm/helm.h"

#include "pkg/helm/release_lock.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "pkg/logger/logger.h"
#include "zx/base/atomic_file.h"
#include "zx/helm/index.h"
#include "zx/http/client.h"

namespace zephranox::helm {
namespace {

using logger::LevelError;
using logger::LevelInfo;
using logger::LevelWarn;
using logger::Log;

// A control character between the parts of a key keeps them apart: release "a" in cluster "bc" and
// release "ab" in cluster "c" give different keys.
constexpr char kSep = '\x1f';

// What the cache holds for one action.
struct StoredStat {
  Stat stat;
  // Lets GetReleaseStatus pick the newest entry when several namespaces match; the steady clock
  // keeps that order even if the system time is changed.
  std::chrono::steady_clock::time_point written;
};

// Ends with the separator so that a prefix search for cluster "dev" does not also match "dev2".
// Callers append the namespace to get the full key.
std::string KeyPrefix(const ActionKey& k) {
  return "helm_" + k.action + "_" + k.release + kSep + k.cluster + kSep;
}

// The release an action works on, whatever the action.
std::string ReleaseId(const ActionKey& k) { return k.release + kSep + k.cluster + kSep + k.ns; }

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// These are the words the release methods below put into their ActionKey, so a new action needs
// its word in both places.
bool IsActionName(const std::string& action) {
  return action == "install" || action == "upgrade" || action == "uninstall" ||
         action == "rollback";
}

// All overrides the single state flags. Without any flag set, deployed and failed releases are
// listed; Pending alone selects the three pending states. A negative limit or offset becomes 0.
zx::helm::ListRules RulesFor(const ListReleaseRequest& req) {
  zx::helm::ListRules rules;
  std::uint32_t mask = 0;
  if (req.All.value_or(false)) {
    mask = zx::helm::kListAll;
  } else {
    if (req.Deployed.value_or(false)) mask |= zx::helm::kDeployed;
    if (req.Uninstalled.value_or(false)) mask |= zx::helm::kUninstalled;
    if (req.Uninstalling.value_or(false)) mask |= zx::helm::kUninstalling;
    if (req.Pending.value_or(false))
      mask |= zx::helm::kPendingInstall | zx::helm::kPendingUpgrade | zx::helm::kPendingRollback;
    if (req.Failed.value_or(false)) mask |= zx::helm::kFailed;
    if (req.Superseded.value_or(false)) mask |= zx::helm::kSuperseded;
  }
  rules.state_mask = mask == 0 ? (zx::helm::kDeployed | zx::helm::kFailed) : mask;
  rules.by_date = req.ByDate.value_or(false);
  rules.limit = std::max<std::int64_t>(0, req.Limit.value_or(0));
  rules.offset = std::max<std::int64_t>(0, req.Offset.value_or(0));
  rules.filter = req.Filter.value_or("");
  return rules;
}

Fetcher RepositoryFetcher() {
  return [](const std::string& url) -> zx::Result<std::string> {
    zx::http::FetchOptions opts;
    opts.max_redirects = 10;
    opts.allow_http = url.rfind("http://", 0) == 0;
    // 64 << 20 is 67,108,864 bytes, or 64 MiB.
    opts.max_body = std::size_t{64} << 20;
    auto got = zx::http::FetchBlocking(url, std::move(opts));
    if (!got) return got.error();
    // Only 200 counts as an index; another success code such as 204 is reported as a failure too.
    if (got->status != 200) {
      return zx::Error("failed to fetch " + url + " : " + std::to_string(got->status) + " " +
                       got->reason);
    }
    return std::move(got->body);
  };
}

zx::Status DownloadIndex(const Fetcher& fetch, const std::string& cache, const std::string& name,
                         const std::string& url) {
  if (!fetch) return zx::Error("no HTTP client for chart repositories");
  // All trailing slashes go before the file name is added, so "charts//" becomes
  // "charts/index.yaml". The error texts below still quote the address as it was given.
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto body = fetch(base + "/index.yaml");
  if (!body) {
    return zx::Error(
        "looks like \"" + url + "\" is not a valid chart repository or cannot be reached",
        body.error());
  }
  if (auto s = zx::helm::StoreIndex(cache, name, *body); !s) {
    return zx::Error("\"" + url + "\" did not give a valid index", s.error());
  }
  return zx::Ok();
}

// The runner settings are filled in before the options are moved into options_, and runner_ is
// then built from options_.runner. Members are initialised in declaration order, so options_ must
// stay declared ahead of runner_.
Helm::Helm(Options options, std::shared_ptr<cache::Cache<std::any>> cache)
    : options_([&] {
        options.runner.settings = options.settings;
        return std::move(options);
      }()),
      cache_(std::move(cache)),
      runner_(options_.runner) {}

// The action threads use this object, so they must be joined before its members go; destroying a
// std::thread that is still joinable would also terminate the process.
Helm::~Helm() { Stop(); }

zx::Result<std::vector<RepositoryInfo>> Helm::ListRepositories() const {
  const std::string& path = options_.settings.RepositoryConfig;
  if (auto s = zx::helm::EnsureRepoFile(path); !s) {
    Log(LevelError, {}, s.error(), "creating empty RepositoryConfig file");
    return s.error();
  }
  auto file = zx::helm::LoadRepoFile(path);
  if (!file) {
    Log(LevelError, {}, file.error(), "reading repo file");
    return file.error();
  }
  std::vector<RepositoryInfo> out;
  for (const auto& e : file->Entries()) out.push_back({e.name, e.url});
  return out;
}

// Returns the name the repository ended up under, which differs from the requested one when that
// name belongs to another address.
zx::Result<std::string> Helm::AddRepository(const std::string& name, const std::string& url) {
  if (auto s = CheckRepositoryName(name); !s) return s.error();
  if (auto s = CheckRepositoryURL(url); !s) {
    Log(LevelError, {}, s.error(), "adding repository");
    return s.error();
  }
  std::string used;
  auto s = zx::helm::ChangeRepoFile(
      options_.settings.RepositoryConfig,
      [&](zx::helm::RepoFile& file) -> zx::Result<bool> {
        used = file.NameFor(name, url);
        const bool reused = file.Has(used);
        const std::string& cache = options_.settings.RepositoryCache;
        // Downloaded before the entry is added, so a failed download adds nothing to the list. A
        // repository already listed is downloaded as well, which refreshes its cached index
        // although the list stays as it is.
        if (auto d = DownloadIndex(options_.fetch, cache, used, url); !d) {
          Log(LevelError, {}, d.error(), "downloading index file");
          return d.error();
        }
        if (reused) return false;
        if (used != name)
          Log(LevelInfo, {{"repository", name}, {"addedAs", used}}, nullptr,
              "repository name taken by another address: added under a free name");
        file.Upsert(used, url);
        return true;
      },
      options_.repo_file);
  if (!s) {
    Log(LevelError, {}, s.error(), "adding repository");
    return s.error();
  }
  return used;
}

// Sets the address without fetching an index, so ListCharts goes on reading whatever is cached
// under this name.
zx::Status Helm::UpdateRepository(const std::string& name, const std::string& url) {
  if (auto s = CheckRepositoryName(name); !s) return s;
  if (auto s = CheckRepositoryURL(url); !s) {
    Log(LevelError, {}, s.error(), "updating repository");
    return s;
  }
  auto s = zx::helm::ChangeRepoFile(
      options_.settings.RepositoryConfig,
      [&](zx::helm::RepoFile& file) -> zx::Result<bool> {
        file.Upsert(name, url);
        return true;
      },
      options_.repo_file);
  if (!s) Log(LevelError, {}, s.error(), "updating repository");
  return s;
}

// A name that is not in the list is logged and reported to ChangeRepoFile as "no change", not as
// an error.
zx::Status Helm::RemoveRepository(const std::string& name) {
  auto s = zx::helm::ChangeRepoFile(
      options_.settings.RepositoryConfig,
      [&](zx::helm::RepoFile& file) -> zx::Result<bool> {
        if (file.Remove(name)) return true;
        Log(LevelError, {}, nullptr, "repository not found");
        return false;
      },
      options_.repo_file);
  if (!s) Log(LevelError, {}, s.error(), "removing repository");
  return s;
}

// An empty optional stands both for a missing repository file and for no matching chart. A
// repository whose index is missing or unreadable is skipped with a warning, so one bad index does
// not hide the others.
zx::Result<std::optional<std::vector<ChartInfo>>> Helm::ListCharts(
    const std::string& filter) const {
  auto file = zx::helm::LoadRepoFile(options_.settings.RepositoryConfig);
  if (!file) {
    if (file.error().code() == zx::ErrorCode::kNotFound)
      return std::optional<std::vector<ChartInfo>>{};
    return file.error();
  }
  const std::string needle = Lower(filter);
  std::vector<ChartInfo> out;
  for (const auto& repo : file->Entries()) {
    const std::string path = zx::helm::IndexFilePath(options_.settings.RepositoryCache, repo.name);
    auto text = zx::ReadFile(path);
    if (!text) {
      Log(LevelWarn, {{"repository", repo.name}}, text.error(),
          "skipping repository without an index");
      continue;
    }
    auto index = zx::helm::ParseIndex(*text);
    if (!index) {
      Log(LevelWarn, {{"repository", repo.name}}, index.error(),
          "skipping repository with a bad index");
      continue;
    }
    // Every version in the index is an entry of its own, so a chart with three versions can appear
    // three times. The filter is matched against the joined name: "Stable/We" finds "stable/web".
    for (auto& v : index->versions) {
      std::string name = repo.name + "/" + v.name;
      if (!needle.empty() && Lower(name).find(needle) == std::string::npos) continue;
      out.push_back(ChartInfo{std::move(name), std::move(v.description), std::move(v.version),
                              std::move(v.app_version), repo.name});
    }
  }
  if (out.empty()) return std::optional<std::vector<ChartInfo>>{};
  return std::optional<std::vector<ChartInfo>>(std::move(out));
}

// Replaces the earlier status of the same action, release, cluster and namespace; the entry
// expires after statusCacheTimeout. StartAction gives up when this fails, while Finish ignores the
// result.
zx::Status Helm::SetReleaseStatus(const ActionKey& key, const std::string& status,
                                  const std::optional<std::string>& err) {
  StoredStat stored{{status, err}, std::chrono::steady_clock::now()};
  const std::string k = KeyPrefix(key) + key.ns;
  auto s = cache_->SetWithTTL(k, std::any(stored), statusCacheTimeout);
  if (!s) Log(LevelError, {{"key", k}, {"status", status}}, s.error(), "unable to set cache value");
  return s;
}

zx::Result<Stat> Helm::GetReleaseStatus(const ActionKey& key) const {
  const std::string prefix = KeyPrefix(key);
  std::optional<StoredStat> best;
  if (!key.ns.empty()) {
    auto v = cache_->Get(prefix + key.ns);
    if (!v) {
      Log(LevelError, {{"key", prefix + key.ns}}, v.error(), "unable to get cache value");
      return v.error();
    }
    // The cache holds std::any, so the pointer form of any_cast is used: an entry of another type
    // gives null instead of an exception, and ends as "not found" below.
    if (const auto* s = std::any_cast<StoredStat>(&*v)) best = *s;
  } else {
    // Without a namespace, every namespace's entry for this action, release and cluster is a
    // candidate and the one written last is answered.
    auto all = cache_->GetAll([&](const std::string& k) { return k.rfind(prefix, 0) == 0; });
    for (const auto& [k, v] : all) {
      const auto* s = std::any_cast<StoredStat>(&v);
      if (s != nullptr && (!best || s->written > best->written)) best = *s;
    }
  }
  if (!best) {
    Log(LevelError, {{"key", prefix}}, cache::ErrNotFound(), "unable to get cache value");
    return cache::ErrNotFound();
  }
  return best->stat;
}

zx::helm::HelmCall Helm::CallFor(const Target& target) const {
  zx::helm::HelmCall call;
  if (target.context) {
    call.kubeconfig = target.context->ClientConfig();
    call.kube_context = target.context->Name;
  }
  return call;
}

void Helm::Finish(const ActionKey& key, const std::string& chart,
                  const zx::Result<std::string>& out, const std::string& ok_message,
                  const std::string& failed_message) {
  // Freed before the outcome is stored, so a caller that sees "success" or "failed" is not refused
  // its next action because of this one's lock. When no hold exists the call does nothing.
  FreeRelease(ReleaseId(key), 0);  // this action's own hold: it runs on the action's thread
  logger::Fields fields{{"releaseName", key.release}, {"action", key.action}};
  if (!chart.empty()) fields["chart"] = chart;
  if (out) {
    fields["status"] = "success";
    Log(LevelInfo, fields, nullptr, ok_message);
    (void)SetReleaseStatus(key, "success");
  } else {
    fields["status"] = "failed";
    Log(LevelError, fields, out.error(), failed_message);
    (void)SetReleaseStatus(key, "failed", out.error().what());
  }
}

namespace {

// helm's stderr, logged at info level, then the outcome as text or error.
zx::Result<std::string> RunLogged(zx::helm::Runner& runner, const zx::helm::HelmCall& call,
                                  const std::string& ns) {
  // An error here means the run gave no outcome at all. A helm that ran and failed gives an
  // outcome whose ok() is false, and its text becomes the error. What it wrote to stderr is logged
  // in either case.
  auto outcome = runner.Run(call);
  if (!outcome) return outcome.error();
  if (!outcome->err.empty()) Log(LevelInfo, {{"namespace", ns}}, nullptr, outcome->err);
  if (!outcome->ok()) return zx::Error(outcome->ErrorText());
  return std::move(outcome->out);
}

// helm refuses a library chart in its own words; the service answers in its own.
zx::Error ChartError(const zx::Error& e) {
  const std::string text = e.what();
  // Both phrases are needed, since the first says "are not installable" and does not contain the
  // second. Other errors pass through unchanged.
  if (text.find("library charts are not installable") != std::string::npos ||
      text.find("is not installable") != std::string::npos) {
    return zx::Error("chart is not installable: library");
  }
  return e;
}

}  // namespace

// Reports through Finish alone, as the other release methods do, since it runs on an action thread
// with nobody waiting for a result.
void Helm::InstallRelease(const Target& target, const InstallRequest& req) {
  const ActionKey key{target.cluster, req.Namespace, "install", req.Name};
  auto values = DecodeValues(req.Values);
  // Undecodable values must go through Finish too; a plain return would leave the status at
  // "processing" until it expires.
  if (!values) {
    Finish(key, req.Chart, values.error(), "", values.error().message());
    return;
  }
  zx::helm::HelmCall call = CallFor(target);
  call.args = {"install",
               "--namespace=" + req.Namespace,
               "--description=" + req.Description,
               "--version=" + req.Version,
               "--wait=watcher",
               "--wait-for-jobs"};
  if (req.CreateNamespace) call.args.push_back("--create-namespace");
  if (req.DependencyUpdate) call.args.push_back("--dependency-update");
  call.positionals = {req.Name, req.Chart};
  call.values = *values;
  call.timeout = options_.install_timeout;
  auto out = RunLogged(runner_, call, req.Namespace);
  if (!out) out = ChartError(out.error());
  Finish(key, req.Chart, out, "chart installed successfully", "installing chart");
}

void Helm::UpgradeRelease(const Target& target, const UpgradeReleaseRequest& req) {
  const ActionKey key{target.cluster, req.Namespace, "upgrade", req.Name};
  auto values = DecodeValues(req.Values);
  if (!values) {
    // The log text is chosen by the exact message of DecodeValues, so rewording "decoding values"
    // there would change what is logged here.
    Finish(key, req.Chart, values.error(), "",
           values.error().message() == "decoding values" ? "values decoding failed"
                                                         : "values un-marshalling failed");
    return;
  }
  zx::helm::HelmCall call = CallFor(target);
  call.args = {"upgrade",
               "--namespace=" + req.Namespace,
               "--description=" + req.Description,
               "--version=" + req.Version,
               "--wait=watcher",
               "--wait-for-jobs",
               "--dependency-update"};
  // Without this flag helm refuses to upgrade a release that does not exist.
  if (req.Install.value_or(false)) call.args.push_back("--install");
  call.positionals = {req.Name, req.Chart};
  call.values = *values;
  call.timeout = options_.install_timeout;
  auto out = RunLogged(runner_, call, req.Namespace);
  if (!out) out = ChartError(out.error());
  Finish(key, req.Chart, out, "chart upgrade is successful", "chart upgrade failed");
}

// Helm's failure on a release that is not there is kept as the status "failed", since no flag
// tells helm to ignore it. The empty chart name makes Finish leave that field out of the log.
void Helm::UninstallRelease(const Target& target, const UninstallReleaseRequest& req) {
  const ActionKey key{target.cluster, req.Namespace, "uninstall", req.Name};
  zx::helm::HelmCall call = CallFor(target);
  call.args = {"uninstall", "--namespace=" + req.Namespace, "--wait"};
  call.positionals = {req.Name};
  call.timeout = options_.uninstall_timeout;
  Finish(key, "", RunLogged(runner_, call, req.Namespace), "release uninstalled",
         "uninstalling release");
}

// No wait flag is passed, so success means helm finished the rollback, not that the workloads are
// ready.
void Helm::RollbackRelease(const Target& target, const RollbackReleaseRequest& req) {
  const ActionKey key{target.cluster, req.Namespace, "rollback", req.Name};
  zx::helm::HelmCall call = CallFor(target);
  call.args = {"rollback", "--namespace=" + req.Namespace};
  call.positionals = {req.Name, std::to_string(req.Revision)};
  Finish(key, "", RunLogged(runner_, call, req.Namespace), "release rolled back",
         "rolling back release");
}

void Helm::FreeRelease(const std::string& id, std::uint64_t serial) {
  std::lock_guard lk(mu_);
  auto it = holds_.find(id);
  // Serial 0 frees whichever hold is there; another serial frees only its own. If an action with
  // serial 7 has finished and a new one holds the release with serial 8, the late call with 7
  // changes nothing.
  if (it == holds_.end() || (serial != 0 && it->second.serial != serial)) return;
  ReleaseLocks::Process().Free(it->second.lock_id, it->second.serial);
  holds_.erase(it);
}

zx::Status Helm::StartAction(const ActionKey& key, std::function<void()> action,
                             const std::string& lock_id) {
  const std::string id = ReleaseId(key);
  const std::string lock =
      lock_id.empty() ? ReleaseLockId(nullptr, key.cluster, key.ns, key.release) : lock_id;
  // Taken before the status is written, so a refused action does not overwrite the status of the
  // one that is running.
  auto taken = ReleaseLocks::Process().Take(lock, key.action, key.release);
  if (!taken) return taken.error();
  const std::uint64_t serial = *taken;
  {
    std::lock_guard lk(mu_);
    holds_[id] = Hold{lock, serial};
  }
  if (auto s = SetReleaseStatus(key, "processing"); !s) {
    FreeRelease(id, serial);
    return s;
  }
  std::list<std::thread> done;
  std::lock_guard lk(mu_);
  // Join the threads that ended since the last start.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (std::find(finished_.begin(), finished_.end(), it->get_id()) != finished_.end()) {
      // The id must leave the list together with its thread. After the join the system may give
      // the same id to a new thread, and a stale entry would make this loop join one that is still
      // running.
      finished_.remove(it->get_id());
      done.push_back(std::move(*it));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  // Joining with mu_ held does not deadlock: a thread enters its id under mu_ as its last step, so
  // it has released the mutex by the time the id is seen here.
  for (auto& t : done) t.join();
  if (stopped_) {
    // Freed by hand because mu_ is already held here and FreeRelease would lock it again.
    if (auto it = holds_.find(id); it != holds_.end() && it->second.serial == serial) {
      ReleaseLocks::Process().Free(it->second.lock_id, serial);
      holds_.erase(it);
    }
    return zx::Ok();
  }
  // Started with mu_ held, so the new thread cannot record its end before it is in threads_.
  threads_.emplace_back([this, id, serial, action = std::move(action)] {
    // An exception that left the thread function would terminate the process. One caught here may
    // have skipped Finish, and the FreeRelease after it then gives the release back.
    try {
      action();
    } catch (const std::exception& e) {
      Log(LevelError, {}, zx::Error(e.what()), "helm action failed");
    }
    // Unless its outcome freed the release already, and another action took it since.
    FreeRelease(id, serial);
    std::lock_guard lk(mu_);
    finished_.push_back(std::this_thread::get_id());
  });
  return zx::Ok();
}

// The runner is stopped first so that the joins do not wait for helm calls to run their full time.
// Must not be called from an action's own thread, which would then join itself.
void Helm::Stop() {
  runner_.Stop();
  std::list<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    // The list is moved out so that the joins happen without mu_, which ending threads need to
    // free their release and record their id. A second call finds an empty list.
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& t : threads) t.join();
}

void RemoveUnfinishedWrites(const zx::helm::Settings& settings) {
  // The zx:: qualifier is required: inside this function the bare name would find the function
  // itself.
  std::vector<std::string> removed = zx::RemoveUnfinishedWrites(settings.RepositoryConfig);
  for (auto& file : zx::RemoveUnfinishedWritesIn(settings.RepositoryCache))
    removed.push_back(std::move(file));
  for (const auto& file : removed)
    Log(LevelInfo, {{"file", file}}, nullptr, "removed temporary file of an unfinished write");
}

// The parameters are taken by value because the coroutine still uses them after it has been
// suspended.
zx::Task<zx::Result<std::vector<zx::helm::StoredRelease>>> GetReleases(
    std::shared_ptr<const zx::kube::RestClient> client, std::string ns, ListReleaseRequest req) {
  zx::helm::ReleaseReader reader(std::move(client));
  auto all = co_await reader.All(std::move(ns));
  if (!all) co_return all.error();
  // The rules are applied after the whole list has been read, so a small limit shortens the answer
  // but not the reading.
  co_return zx::helm::ApplyListRules(std::move(*all), RulesFor(req));
}

}  // namespace zephranox::helm
