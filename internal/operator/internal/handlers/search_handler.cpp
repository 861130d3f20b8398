/*
 * Searches a cluster's resources, from a local index when it can be relied on and otherwise live,
 * and builds, repairs, reports and deletes those indexes. A build, whether asked for or scheduled
 * as a repair, goes through PerformIndexing, which ends by starting the watchers that keep the
 * index current. Background work runs on threads held in tasks_, and tasks_mu_ guards that list,
 * the stopping flag and the set of clusters under repair. Start resumes watchers or repairs before
 * requests arrive, and Stop ends the tasks before the watchers.
 */
#include "internal/handlers/search_handler.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <set>

#include "internal/handlers/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/queue.h"
#include "pkg/utils/text_forms.h"
#include "zx/base/blocking.h"
#include "zx/base/json_binding.h"
#include "zx/http/response.h"

namespace zephranox::handlers {
namespace json = boost::json;
namespace fs = std::filesystem;
using logger::LevelError;
using logger::LevelInfo;
using logger::LevelWarn;
using logger::Log;
using searchindex::Clock;
using searchindex::IndexOptions;
using searchindex::IndexStats;
using searchindex::OperationInfo;

namespace {

constexpr const char* kIndexSource = "index";
// Counted from the moment the live search begins to run, not from the arrival of the request.
constexpr std::chrono::seconds kLiveSearchLimit{10};

std::string ControllerUnavailable(const zx::Error& cause) {
  return "search index controller not available: " + utils::ErrorText(cause);
}

}  // namespace

// What Resolve finds for a request: the context key, under which the index is kept, and the
// clients for that cluster.
struct SearchHandler::Target {
  std::string key;
  std::shared_ptr<clusters::ClusterClients> clients;
};

// controller_ holds either the index controller or the error that kept it from opening. In the
// second case the index routes answer 500, while live search goes on working.
SearchHandler::SearchHandler(const feature::Context& ctx)
    : clusterManager_(ctx.clusterManager),
      clusters_(ctx.clusters),
      controller_(searchindex::Controller::NewController(ctx.paths.SearchIndexDir)) {
  // The watchers' first retry and its cap (tests shorten them).
  watcherOptions.retry.initial =
      ctx.env.GetMillis("ZEPHRANOX_SEARCH_RETRY_MS", watcherOptions.retry.initial);
  // The current value is handed over as the fallback, so an unset variable changes nothing.
  watcherOptions.retry.max =
      ctx.env.GetMillis("ZEPHRANOX_SEARCH_RETRY_MAX_MS", watcherOptions.retry.max);
}

void SearchHandler::Routes(zx::http::RouteGroup& api) {
  api.Post("/cluster/:clusterName/search", Bind(&SearchHandler::SearchResources));
  api.Post("/cluster/:clusterName/index", Bind(&SearchHandler::IndexCluster));
  api.Get("/cluster/:clusterName/index/status", Bind(&SearchHandler::GetIndexStatus));
  api.Delete("/cluster/:clusterName/index", Bind(&SearchHandler::DeleteClusterIndex));
  api.Get("/indices/clusters", Bind(&SearchHandler::ListIndexedClusters));
}

// The flag is set and the list taken under one lock, so Spawn can add no thread that would be
// missed. The joins run without the lock, because tasks take it themselves in Linger and in the
// cancelled hook and would otherwise never finish. Watchers are stopped last, as a build still
// running may start some until its thread has been joined.
void SearchHandler::Stop() {
  std::vector<Task> tasks;
  {
    std::lock_guard lk(tasks_mu_);
    stopping_ = true;
    tasks.swap(tasks_);
  }
  tasks_cv_.notify_all();
  stopCancel_->Cancel();
  for (auto& t : tasks) t.thread.join();
  if (controller_) (*controller_)->StopWatchers();
}

// Runs fn on its own thread, or drops it without a word once the service is stopping. Threads that
// have finished are joined and removed on each call, so the list does not grow with every task
// ever started.
void SearchHandler::Spawn(std::function<void()> fn) {
  std::lock_guard lk(tasks_mu_);
  if (stopping_) return;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    // Joining under the lock is brief: done is the last thing the thread sets, after fn has
    // returned and needs the lock no more.
    it->thread.join();
    it = tasks_.erase(it);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The flag is shared between the thread and its Task, so it stays valid when the vector moves or
  // erases the Task.
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          // An exception leaving a thread function would end the whole process.
                          try {
                            fn();
                          } catch (const std::exception& e) {
                            Log(LevelError, {}, zx::Error(e.what()),
                                "search background task failed");
                          }
                          done->store(true);
                        }),
                        done});
}

// Returns true when the full time has passed and false as soon as the service is stopping. A zero
// wait returns at once, and still gives false if stopping.
bool SearchHandler::Linger(std::chrono::milliseconds d) {
  std::unique_lock lk(tasks_mu_);
  return !tasks_cv_.wait_for(lk, d, [&] { return stopping_; });
}

// Replies to the client itself on failure and returns nullopt, so a caller that gets nullopt must
// return without replying again.
zx::http::Task<std::optional<SearchHandler::Target>> SearchHandler::Resolve(
    zx::http::Exchange& ex) {
  zx::http::Request& req = ex.request();
  stateless::ClusterRequest info{
      .kubeconfig = std::string(req.headers.GetOr("KUBECONFIG")),
      .userID = std::string(req.headers.GetOr("X-USER-ID")),
  };
  auto key = clusterManager_->GetContextKeyFromRequest(info, ex.Param("clusterName"));
  if (!key) {
    Log(LevelError, {}, key.error(), "getting context key");
    ex.Reply(ErrorReply(400, utils::ErrorText(key.error())));
    co_return std::nullopt;
  }
  auto context = clusterManager_->GetContext(*key);
  if (!context) {
    Log(LevelError, {{"contextKey", *key}}, context.error(), "getting context");
    ex.Reply(ErrorReply(404, "Context not found"));
    co_return std::nullopt;
  }
  auto clients = clusters_->For(*key);
  if (!clients) {
    Log(LevelError, {{"contextKey", *key}}, clients.error(), "getting REST config");
    ex.Reply(ErrorReply(500, "failed to get REST config: " + utils::ErrorText(clients.error())));
    co_return std::nullopt;
  }
  co_return Target{*key, *clients};
}

// Tries up to three sources in turn: an index that is complete and followed, the live cluster, and
// last whatever the index holds, with a warning. The reply's "source" tells which one answered.
zx::http::Task<void> SearchHandler::SearchResources(zx::http::Exchange& ex) {
  auto opts = zx::BindJson(ex.request().body, search::SearchOptions::Schema());
  if (!opts) {
    ex.Reply(ErrorReply(400, "invalid search options: " + utils::ErrorText(opts.error())));
    co_return;
  }
  auto target = co_await Resolve(ex);
  if (!target) co_return;
  const std::string cluster = ex.Param("clusterName");
  auto reply = [&](json::array results, std::string source, std::optional<std::string> took) {
    // The count is read here, before the array is moved into the object below.
    json::object o{{"count", results.size()},
                   {"query", opts->Query},
                   {"cluster", cluster},
                   {"source", std::move(source)}};
    o["results"] = std::move(results);
    if (took) o["searchTime"] = *took;
    ex.Reply(zx::http::JsonReply(200, o));
  };
  // The index answers only while it is complete and follows the cluster; else the cluster is
  // searched live, and the index answers only when the cluster cannot be read, saying so.
  auto from_index = [c = controller_ ? *controller_ : nullptr, key = target->key, o = *opts]()
      -> zx::Result<std::pair<std::vector<search::SearchResult>, std::chrono::nanoseconds>> {
    // Both a missing controller and a missing index are marked kNotFound, which the caller takes
    // as an ordinary reason to search live and does not log.
    if (!c) return zx::Error("no index").WithCode(zx::ErrorCode::kNotFound);
    auto index = c->GetClusterIndex(key);
    if (!index) return zx::Error(index.error()).WithCode(zx::ErrorCode::kNotFound);
    const auto start = std::chrono::steady_clock::now();
    // Only the query itself is timed, not the opening of the index.
    auto hits = (*index)->Search(searchindex::BuildQuery(o));
    if (!hits) return hits.error().Wrap("search failed");
    return std::make_pair(std::move(*hits), std::chrono::steady_clock::now() - start);
  };
  // Collects why the index was passed over, from Answers or from a failed query; the warning of
  // the last fallback quotes it.
  std::string not_answering;
  if (controller_ && (*controller_)->Answers(target->key, &not_answering)) {
    // A copy is moved into the job, because from_index may be needed again after the live search.
    auto query = from_index;
    auto found = co_await zx::RunBlocking(std::move(query));
    if (found) {
      reply(search::ToJson(found->first), kIndexSource, search::DurationText(found->second));
      co_return;
    }
    if (found.error().code() != zx::ErrorCode::kNotFound)
      Log(LevelWarn, {{"cluster", cluster}}, found.error(),
          "index search failed, searching the cluster live");
    not_answering = found.error().what();
  }
  // The deadline is computed inside the job, so time spent waiting for a thread does not use up
  // the limit.
  auto live = [rest = target->clients->Rest(), o = *opts] {
    search::Controller controller(rest);
    return controller.Search(o, std::chrono::steady_clock::now() + kLiveSearchLimit);
  };
  auto hits = co_await zx::RunBlocking(std::move(live));
  if (!hits) {
    Log(LevelError, {{"contextKey", target->key}}, hits.error(), "searching resources");
    // What an index holds is better than nothing while the cluster cannot be read.
    auto query = from_index;
    auto held = co_await zx::RunBlocking(std::move(query));
    // An empty result from an index that may be stale would look like "nothing exists", so in that
    // case the live search's error is returned instead.
    if (held && !held->first.empty()) {
      json::object o{{"count", held->first.size()},
                     {"query", opts->Query},
                     {"cluster", cluster},
                     {"source", kIndexSource},
                     {"searchTime", search::DurationText(held->second)},
                     {"warning", "the cluster could not be read (" + utils::ErrorText(hits.error()) +
                                     "): these answers come from the index, which may be out of "
                                     "date (" + not_answering + ")"}};
      o["results"] = search::ToJson(held->first);
      ex.Reply(zx::http::JsonReply(200, o));
      co_return;
    }
    ex.Reply(ErrorReply(500, "search failed: " + utils::ErrorText(hits.error())));
    co_return;
  }
  // A live answer carries no "searchTime".
  reply(search::ToJson(*hits), "k8s_api", std::nullopt);
}

namespace {

// Written into the build record by BeginBuild and read back by OptionsOf, so that a repair covers
// the same types and namespaces as the build that failed.
std::string OptionsText(const IndexOptions& opts) {
  json::array types(opts.ResourceTypes.begin(), opts.ResourceTypes.end());
  json::array namespaces(opts.Namespaces.begin(), opts.Namespaces.end());
  return json::serialize(json::object{{"action", opts.Action},
                                      {"resourceTypes", std::move(types)},
                                      {"namespaces", std::move(namespaces)}});
}

// Text that cannot be read gives default options rather than an error.
IndexOptions OptionsOf(const std::string& text) {
  IndexOptions opts;
  if (auto bound = zx::BindJson(text, IndexOptions::Schema())) opts = *bound;
  return opts;
}

}  // namespace

// Gives a build two ways to learn of a stop: a function to poll, which reads the flag under the
// lock, and the cancel object that Stop triggers.
searchindex::RunHooks SearchHandler::StopHooks() {
  searchindex::RunHooks hooks;
  hooks.cancelled = [this] {
    std::lock_guard lk(tasks_mu_);
    return stopping_;
  };
  hooks.cancel = stopCancel_;
  return hooks;
}

// Runs one build from start to end: take the cluster's turn, settle which index file to write,
// record the start, index, save the namespaces, start the watchers, record the end. A return
// before BeginBuild leaves the build record as it was. With repair set, the build is skipped if it
// is no longer needed.
zx::Result<IndexStats> SearchHandler::PerformIndexing(
    const std::string& cluster, std::shared_ptr<searchindex::Index> index,
    std::shared_ptr<clusters::ClusterClients> clients, const IndexOptions& opts,
    const searchindex::RunHooks& hooks, bool repair) {
  if (opts.Action != "rebuild" && opts.Action != "refresh")
    return zx::Error("unknown action: " + opts.Action);
  auto controller = *controller_;
  // Held until the method returns, so the record, the writes and the watchers' start all fall
  // within one turn.
  auto turn = controller->TakeBuildTurn(cluster);
  // The record is read only after the turn is gained, since another build may have completed
  // during the wait. Then there is nothing left to do, and empty stats count as success.
  if (repair) {
    auto last = controller->LastBuild(cluster);
    if (!last) return zx::Error("index not found for cluster: " + cluster);
    if (last->phase == searchindex::BuildRecord::Phase::kComplete) return IndexStats{};
  }
  // The index the build writes is the one open now (a damaged one may have been made anew).
  if (auto open = controller->GetClusterIndex(cluster)) index = *open;
  if (opts.Action == "rebuild") {
    // Checked for a rebuild only, which writes everything again and so loses nothing by starting
    // from a new file. A refresh goes on with the file as it is.
    if (auto sound = index->CheckFile(); !sound) {
      Log(LevelWarn, {{"cluster", cluster}}, sound.error(), "making the damaged index anew");
      auto fresh = controller->RecreateClusterIndex(cluster);
      if (!fresh) return fresh.error();
      index = *fresh;
    }
  }
  auto run = [&]() -> zx::Result<IndexStats> {
    // Recorded before the first write, so a build cut short by a crash or a stop is found
    // incomplete by Start.
    if (auto begun = controller->BeginBuild(cluster, index, OptionsText(opts)); !begun)
      return begun.error();
    searchindex::Indexer indexer(index, clients->Rest());
    return indexer.IndexAllResources(opts, opts.Action == "rebuild", hooks);
  };
  auto stats = run();
  // A failed BeginBuild and a failed indexing run both end here. A cancelled build schedules no
  // repair, as the service is stopping. When the caller is itself a repair, the cluster is still
  // in repairing_, so ScheduleRepair returns and the caller's own loop tries again.
  if (!stats) {
    controller->EndBuild(cluster, index, stats.error());
    if (stats.error().code() != zx::ErrorCode::kCancelled)
      ScheduleRepair(cluster, watcherOptions.retry.initial);
    return stats.error();
  }
  // A build limited to some namespaces adds them to those followed; it never drops others.
  std::vector<std::string> follow;
  // An empty list means every namespace. With "a" and "b" followed and a build for "b" and "c",
  // the list becomes "a", "b", "c"; if every namespace was followed, or the build names none, it
  // stays empty.
  if (!opts.Namespaces.empty()) {
    auto before = index->FollowedNamespaces();
    if (!before)
      Log(LevelWarn, {{"cluster", cluster}}, before.error(), "failed to read followed namespaces");
    if (before && *before && (*before)->empty()) {
      // every namespace already
    } else {
      std::set<std::string> all(opts.Namespaces.begin(), opts.Namespaces.end());
      if (before && *before) all.insert((*before)->begin(), (*before)->end());
      follow.assign(all.begin(), all.end());
    }
  }
  // Must be saved before the watchers start, because StartWatchersForCluster reads the list back
  // from the index.
  if (auto saved = index->SetFollowedNamespaces(follow); !saved)
    Log(LevelWarn, {{"cluster", cluster}}, saved.error(), "failed to record followed namespaces");
  const auto count = stats->DocumentCount;
  (void)controller->UpdateMetadata(cluster, [count](searchindex::ClusterIndexMetadata& m) {
    m.LastIndexed = Clock::now();
    m.DocumentCount = count;
  });
  // The watchers run before the build is complete, so that the index answers searches only
  // while they follow the cluster.
  StartWatchersForCluster(cluster, index, clients);
  controller->EndBuild(cluster, index, {});
  return stats;
}

// Retries a failed build in the background until it succeeds, is no longer needed, or the service
// stops. The first argument is the wait before the first try.
void SearchHandler::ScheduleRepair(const std::string& cluster, std::chrono::milliseconds first) {
  if (!controller_) return;
  {
    std::lock_guard lk(tasks_mu_);
    // The insert fails when a repair of this cluster is already pending, which keeps it to one
    // repair task per cluster.
    if (stopping_ || !repairing_.insert(cluster).second) return;
  }
  auto repair = [this, cluster, first, controller = *controller_] {
    auto delay = first;
    while (Linger(delay)) {
      // Doubles the wait between a floor and a cap. With an initial wait of 100 ms and a cap of
      // 1000 ms, a first wait of 0 is followed by 100, 200, 400, 800 and then 1000; without the
      // floor, 0 would double to 0 and the loop would spin.
      delay = std::min(std::max(delay * 2, watcherOptions.retry.initial), watcherOptions.retry.max);
      // Read anew in each round, since a requested build may have completed, or the index may have
      // been deleted, during the wait.
      auto last = controller->LastBuild(cluster);
      if (!last || last->phase == searchindex::BuildRecord::Phase::kComplete) break;
      auto index = controller->GetClusterIndex(cluster);
      if (!index) break;
      // A context or client that is missing now may come back, so the loop waits again instead of
      // giving up.
      if (!clusterManager_->GetContext(cluster)) continue;
      auto clients = clusters_->For(cluster);
      if (!clients) continue;
      IndexOptions opts = OptionsOf(last->options);
      // Whatever the recorded action was, the repair starts over, as the failed build may have
      // left the index half written.
      opts.Action = "rebuild";
      auto stats = PerformIndexing(cluster, *index, *clients, opts, StopHooks(), true);
      if (stats) {
        Log(LevelInfo, {{"cluster", cluster}}, nullptr, "the index was built again");
        break;
      }
      Log(LevelWarn, {{"cluster", cluster}}, stats.error(), "building the index again failed");
      if (stats.error().code() == zx::ErrorCode::kCancelled) break;
    }
    // Reached by every way out of the loop, so a later failure can schedule a new repair.
    std::lock_guard lk(tasks_mu_);
    repairing_.erase(cluster);
  };
  Spawn(std::move(repair));
}

// Goes through the indexes found on disk and, for each, resumes its watchers or schedules a
// repair. A cluster that cannot be resumed is skipped, so one bad index does not hold up the
// others.
void SearchHandler::Start() {
  if (!controller_) return;
  // Before the first request: an index answers searches only once its watchers run. Opening
  // an index and starting its watchers do not wait for the cluster.
  auto controller = *controller_;
  for (const std::string& cluster : controller->IndexedClusters()) {
    if (!clusterManager_->GetContext(cluster)) continue;
    auto index = controller->GetClusterIndex(cluster);
    // The file check separates an index that exists but cannot be opened from one that is not
    // there at all.
    if (!index && fs::exists(controller->basePath() + "/" + cluster)) {
      // A file that is no index any more: made anew, and built again below.
      Log(LevelWarn, {{"cluster", cluster}}, index.error(), "making the damaged index anew");
      index = controller->RecreateClusterIndex(cluster);
    }
    auto last = controller->LastBuild(cluster);
    auto clients = clusters_->For(cluster);
    if (!clients || !index || !last) {
      Log(LevelWarn, {{"cluster", cluster}}, clients ? index.error() : clients.error(),
          "failed to resume the index's watchers");
      continue;
    }
    // Both the build record and the reported status must say the index is incomplete before it is
    // built again.
    if (last->phase != searchindex::BuildRecord::Phase::kComplete &&
        controller->GetIndexStatus(cluster).State != "complete") {
      // Cut short or failed before the service stopped: built again, from the start.
      Log(LevelInfo, {{"cluster", cluster}}, nullptr,
          "the index's last build did not complete, building it again");
      // No wait before the first try, yet the build runs on a task thread, so Start itself is not
      // held up.
      ScheduleRepair(cluster, std::chrono::milliseconds(0));
      continue;
    }
    StartWatchersForCluster(cluster, *index, *clients);
  }
}

// Makes a watcher for the index, registers it and starts it. Called at the end of a build and when
// the service resumes an index.
void SearchHandler::StartWatchersForCluster(const std::string& cluster,
                                            std::shared_ptr<searchindex::Index> index,
                                            std::shared_ptr<clusters::ClusterClients> clients) {
  // Stays empty, meaning every namespace, when the index has no list recorded or it cannot be
  // read.
  std::vector<std::string> namespaces;
  if (auto followed = index->FollowedNamespaces(); followed && *followed) namespaces = **followed;
  // Each change the watchers see drops the live search's list of that type for this cluster,
  // so that a live search of it (when the index fails) lists that type anew at the next
  // keystroke instead of answering from a list made before the change.
  searchindex::WatcherOptions options = watcherOptions;
  // Captures only the client, not this handler. Lists are dropped by client and type, so those of
  // other types are kept.
  options.onChange = [rest = clients->Rest()](const search::APIResource& resource) {
    search::SharedListCache().Drop(rest, resource);
  };
  // The watcher finds the cluster's types itself, trying again until the cluster answers.
  auto watcher = std::make_shared<searchindex::ResourceWatcher>(index, clients,
                                                                std::move(namespaces), options);
  // Registered before it is started, so Stop, which goes through the controller, can reach every
  // watcher that runs. A refused watcher is simply dropped without having started.
  if (!(*controller_)->RegisterWatcher(cluster, index, watcher)) return;  // closed meanwhile
  watcher->Start();
  Log(LevelInfo, {{"cluster", cluster}}, nullptr, "started resource watchers");
}

// Builds an index either in the background, answering 202 at once, or within the request,
// answering with the stats. Both ways open or create the index first, so a failure to do that is a
// 500 in either mode.
zx::http::Task<void> SearchHandler::IndexCluster(zx::http::Exchange& ex) {
  auto opts = zx::BindJson(ex.request().body, IndexOptions::Schema());
  if (!opts) {
    ex.Reply(ErrorReply(400, "invalid index options: " + utils::ErrorText(opts.error())));
    co_return;
  }
  auto target = co_await Resolve(ex);
  if (!target) co_return;
  if (!controller_) {
    Log(LevelError, {}, controller_.error(), "search index controller not available");
    ex.Reply(ErrorReply(500, ControllerUnavailable(controller_.error())));
    co_return;
  }
  auto controller = *controller_;
  const std::string cluster = target->key;
  auto open = [controller, cluster] { return controller->GetOrCreateClusterIndex(cluster); };
  auto index = co_await zx::RunBlocking(std::move(open));
  if (!index) {
    Log(LevelError, {{"cluster", cluster}}, index.error(), "getting/creating index");
    ex.Reply(ErrorReply(500, "failed to create index: " + utils::ErrorText(index.error())));
    co_return;
  }
  if (opts->Async) {
    // Action "rebuild" gives an id such as "idx-rebuild-1a2b3c4d", with the first 8 characters of
    // a UUID.
    const std::string id = "idx-" + opts->Action + "-" + utils::NewUUID().substr(0, 8);
    const auto started = Clock::now();
    // Set before the task is spawned, so its progress updates find the operation and a status
    // request right after the reply can show it.
    controller->SetOperation(cluster, OperationInfo{id, opts->Action, "in_progress", 0, started});
    auto run = [this, controller, cluster, id, index = *index, clients = target->clients,
                o = *opts] {
      searchindex::RunHooks hooks = StopHooks();
      // Each update names the operation's id as well as the cluster, since a later request may
      // have set another operation for the same cluster.
      hooks.progress = [controller, cluster, id](int p) {
        controller->UpdateOperation(cluster, id, [p](OperationInfo& op) { op.Progress = p; });
      };
      auto stats = PerformIndexing(cluster, index, clients, o, hooks);
      // The client already has its 202, so a failure can only show in the log and in the
      // operation's status.
      if (!stats) {
        Log(LevelError, {{"cluster", cluster}, {"operationID", id}}, stats.error(),
            "async indexing failed");
        controller->UpdateOperation(cluster, id, [](OperationInfo& op) {
          op.Status = "error";
          op.Progress = 0;
        });
      } else {
        Log(LevelInfo,
            {{"cluster", cluster},
             {"operationID", id},
             {"documentCount", std::to_string(stats->DocumentCount)}},
            nullptr, "async indexing completed");
        controller->UpdateOperation(cluster, id, [](OperationInfo& op) {
          op.Status = "completed";
          op.Progress = 100;
        });
      }
      // Keeps the outcome readable for pollers for a while. A stop cuts the wait short, and the
      // operation is cleared either way, so the result is not checked.
      Linger(operationLinger);
      controller->ClearOperation(cluster, id);
    };
    Spawn(std::move(run));
    ex.Reply(zx::http::JsonReply(202, json::object{{"cluster", cluster},
                                                   {"action", opts->Action},
                                                   {"status", "started"},
                                                   {"operationId", id},
                                                   {"estimatedDuration", "30s"},
                                                   {"message", "Indexing started in background"}}));
    co_return;
  }
  // No operation is recorded and no progress reported here, as the client waits for the result. A
  // stop still cancels the build through the hooks.
  auto run = [this, cluster, index = *index, clients = target->clients, o = *opts] {
    return PerformIndexing(cluster, index, clients, o, StopHooks());
  };
  auto stats = co_await zx::RunBlocking(std::move(run));
  if (!stats) {
    ex.Reply(ErrorReply(500, "indexing failed: " + utils::ErrorText(stats.error())));
    co_return;
  }
  ex.Reply(zx::http::JsonReply(200, json::object{{"cluster", cluster},
                                                 {"action", opts->Action},
                                                 {"status", "completed"},
                                                 {"stats", searchindex::ToJson(*stats)}}));
}

zx::http::Task<void> SearchHandler::GetIndexStatus(zx::http::Exchange& ex) {
  if (!controller_) {
    ex.Reply(ErrorReply(500, ControllerUnavailable(controller_.error())));
    co_return;
  }
  // The path's name is used as it stands: no context is looked up, and Resolve is not called.
  auto status = [c = *controller_, name = ex.Param("clusterName")] {
    return c->GetIndexStatus(name);
  };
  searchindex::IndexStatus st = co_await zx::RunBlocking(std::move(status));
  json::object o = searchindex::ToJson(st);
  // Members left out by ToJson are filled with null, and the message with an empty text, so
  // clients find the same members in every reply.
  for (const char* member : {"stats", "sync", "currentOperation"})
    if (!o.contains(member)) o[member] = nullptr;
  if (!o.contains("message")) o["message"] = "";
  ex.Reply(zx::http::JsonReply(200, o));
}

zx::http::Task<void> SearchHandler::DeleteClusterIndex(zx::http::Exchange& ex) {
  if (!controller_) {
    ex.Reply(ErrorReply(500, ControllerUnavailable(controller_.error())));
    co_return;
  }
  const std::string name = ex.Param("clusterName");
  // Captures the controller and the name by value, so the job does not rely on this coroutine's
  // locals.
  auto del = [c = *controller_, name] { return c->DeleteClusterIndex(name); };
  zx::Status deleted = co_await zx::RunBlocking(std::move(del));
  if (!deleted) {
    ex.Reply(ErrorReply(500, "failed to delete index: " + utils::ErrorText(deleted.error())));
    co_return;
  }
  ex.Reply(zx::http::JsonReply(
      200, json::object{{"cluster", name}, {"message", "Index deleted successfully"}}));
}

zx::http::Task<void> SearchHandler::ListIndexedClusters(zx::http::Exchange& ex) {
  if (!controller_) {
    ex.Reply(ErrorReply(500, ControllerUnavailable(controller_.error())));
    co_return;
  }
  auto list = [c = *controller_] { return c->ListIndexedClusters(); };
  std::vector<searchindex::IndexStatus> statuses = co_await zx::RunBlocking(std::move(list));
  json::array clusters;
  uint64_t total = 0;
  for (const auto& st : statuses) {
    // An index without stats still counts as a cluster but adds no documents: three indexes with
    // 120, none and 30 give 3 clusters and 150 documents.
    if (st.Stats) total += st.Stats->DocumentCount;
    clusters.push_back(searchindex::ToJson(st));
  }
  ex.Reply(zx::http::JsonReply(200, json::object{{"clusters", std::move(clusters)},
                                                 {"totalClusters", statuses.size()},
                                                 {"totalDocuments", total}}));
}

}  // namespace zephranox::handlers
