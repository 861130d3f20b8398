/*
 * Runs the event watchers of the configured clusters from start to shutdown. Start blocks its
 * thread: it sets up the counter, starts a ClusterWatcher for each accepted context, then sleeps
 * until a signal or a Stop call wakes it, and finally stops the clusters in parallel under time
 * limits. Each ClusterWatcher owns one stop signal and a thread per controller, and each thread
 * gives its own finished signal on its way out. Stop runs on another thread and waits for done_,
 * which Start gives at its end.
 */
#include "pkg/controller/watcher.h"

#include <signal.h>

#include <algorithm>
#include <atomic>

#include "pkg/controller/kinds.h"
#include "pkg/controller/log.h"
#include "pkg/utils/text_forms.h"

namespace zephranox::controller {
namespace {

void Info(const std::string& m) { WatcherLog("info", m); }
void Warn(const std::string& m) { WatcherLog("warning", m); }
void Err(const std::string& m) { WatcherLog("error", m); }

// Counts finished tasks and wakes a waiter once all are done.
struct Countdown {
  std::mutex mu;
  std::condition_variable cv;
  size_t left;
  explicit Countdown(size_t n) : left(n) {}
  void Done() {
    std::lock_guard lock(mu);
    // The check for zero keeps an extra Done from wrapping the unsigned count around.
    if (left > 0 && --left == 0) cv.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [this] { return left == 0; });
  }
};

}  // namespace

// A non-empty include list decides alone and the skip list is then ignored. With "prod" on both
// lists, "prod" is watched and "dev" is not. Names must match exactly.
bool shouldWatchCluster(const std::string& clusterName, const watcherconfig::Config& conf) {
  if (!conf.IncludeClusters.empty())
    return std::find(conf.IncludeClusters.begin(), conf.IncludeClusters.end(), clusterName) !=
           conf.IncludeClusters.end();
  return std::find(conf.SkipClusters.begin(), conf.SkipClusters.end(), clusterName) ==
         conf.SkipClusters.end();
}

// ClusterWatcher ----------------------------------------------------------------------------

ClusterWatcher::ClusterWatcher(std::string clusterName, std::shared_ptr<OneShot> stopCh)
    : clusterName_(std::move(clusterName)), stopCh_(std::move(stopCh)) {}

// Destroying a joinable std::thread terminates the process, so each one is joined or detached.
// Only threads that have given their finished signal are joined, which keeps the destructor from
// waiting on a busy worker. A detached thread holds its own references to the controller and the
// signal.
ClusterWatcher::~ClusterWatcher() {
  stopCh_->Give();
  for (Worker& w : workers_) {
    if (!w.thread.joinable()) continue;
    if (w.finished->Given()) {
      w.thread.join();
    } else {
      w.thread.detach();
    }
  }
}

void ClusterWatcher::Stop() {
  std::unique_lock lock(mutex_);
  if (stopped_) return;
  Info("Stopping watchers for cluster: " + clusterName_);
  stopped_ = true;
  // Runs the queues' shutdown callbacks on this thread, but waits for no worker.
  stopCh_->Give();
}

// Call Stop first, since this only waits. The timeout is one budget for all workers together: with
// 10 s, if the first takes 4 s, the second has 6 s left. Past the deadline the wait is zero, which
// still recognizes a worker that has already finished.
bool ClusterWatcher::WaitForShutdown(std::chrono::milliseconds timeout) {
  if (controllers_.empty()) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool all = true;
  for (Worker& w : workers_) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = deadline > now
                          ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                          : std::chrono::milliseconds(0);
    if (!w.finished->WaitFor(left)) all = false;
  }
  for (auto& c : controllers_) c->waitForShutdown();
  for (Worker& w : workers_) {
    if (w.thread.joinable() && w.finished->Given()) w.thread.join();
  }
  return all;
}

// WatcherManager ----------------------------------------------------------------------------

WatcherManager::~WatcherManager() {
  // Threads left behind by a time-out end by themselves; they hold what they use.
  std::unique_lock lock(mutex_);
  watchers_.clear();
}

std::shared_ptr<zx::metrics::CounterVec> WatcherManager::counter() const {
  std::shared_lock lock(mutex_);
  return counter_;
}

std::vector<std::shared_ptr<ClusterWatcher>> WatcherManager::watchers() const {
  std::shared_lock lock(mutex_);
  return watchers_;
}

std::shared_ptr<ClusterWatcher> WatcherManager::startClusterWatcher(
    const kubeconfig::StoredContext& ctx, const watcherconfig::Config& conf,
    const std::shared_ptr<dispatchers::Dispatcher>& eventHandler,
    const std::shared_ptr<zx::metrics::CounterVec>& counter, clusters::Clusters& clusters) {
  const std::string& name = ctx.context->Name;
  Info("Starting watcher for cluster: " + name);
  // Only the error matters here; the configuration itself is not used. A null return makes Run
  // pass over this cluster and go on with the next.
  if (auto rc = ctx.context->RESTConfig(); !rc) {
    Err("Failed to get REST config for cluster " + name + ": " + utils::ErrorText(rc.error()));
    return nullptr;
  }
  // One client serves both the typed and the schema-less lists, shared with every feature.
  auto clients = clusters.For(ctx.key);
  if (!clients) {
    Err("Failed to create kubernetes client for cluster " + name + ": " +
        utils::ErrorText(clients.error()));
    return nullptr;
  }
  auto stopCh = std::make_shared<OneShot>();
  auto watcher = std::make_shared<ClusterWatcher>(name, stopCh);
  // The callback may capture watcher by reference because it is called before
  // startResourceWatchers returns. The thread owns its controller and finished signal instead, as
  // it may outlive the watcher. Run does not throw, so finished is given whenever it returns.
  watcher->controllers_ =
      startResourceWatchers(name, **clients, conf, eventHandler, counter, stopCh,
                            options_.controller, [&watcher](std::shared_ptr<Controller> c) {
                              auto finished = std::make_shared<OneShot>();
                              std::thread t([c = std::move(c), finished] {
                                c->Run();
                                finished->Give();
                              });
                              watcher->workers_.push_back({std::move(t), std::move(finished)});
                            });
  return watcher;
}

void WatcherManager::Start(const watcherconfig::Config& conf,
                           std::shared_ptr<dispatchers::Dispatcher> eventHandler,
                           std::shared_ptr<kubeconfig::ContextStore> contextStore,
                           std::shared_ptr<clusters::Clusters> clusters) {
  try {
    Run(conf, std::move(eventHandler), std::move(contextStore), std::move(clusters));
  } catch (const std::exception& e) {
    Err(std::string("the event watcher ended by an exception: ") + e.what());
  } catch (...) {
    Err("the event watcher ended by an exception");
  }
  // Given after exceptions as well, so a waiting Stop is released. Repeating it is harmless where
  // Run has given it already.
  done_.Give();
}

void WatcherManager::Run(const watcherconfig::Config& conf,
                         std::shared_ptr<dispatchers::Dispatcher> eventHandler,
                         std::shared_ptr<kubeconfig::ContextStore> contextStore,
                         std::shared_ptr<clusters::Clusters> clusters) {
  if (!conf.Enabled) {
    Info("Watcher is disabled in configuration");
    done_.Give();
    return;
  }
  auto counter = std::make_shared<zx::metrics::CounterVec>(
      kEventsCounterName, kEventsCounterHelp,
      std::vector<std::string>{"resourceType", "eventType", "clusterName"});
  zx::metrics::Registry& registry =
      options_.registry != nullptr ? *options_.registry : zx::metrics::DefaultRegistry();
  // A failed registration is only logged; the controllers still count in this counter.
  if (zx::Status st = registry.Register(counter); !st.ok())
    Err("Failed to register the events counter: " + utils::ErrorText(st.error()));

  auto contexts = contextStore->GetContexts();
  if (!contexts) {
    Err("Failed to get contexts from store: " + utils::ErrorText(contexts.error()));
    done_.Give();
    return;
  }
  Info("Found " + std::to_string(contexts->size()) + " clusters, filtering based on configuration");
  size_t started = 0;
  {
    // Held until the last cluster is started, so callers of watchers() and counter() wait and
    // never see a partial list.
    std::unique_lock lock(mutex_);
    counter_ = counter;
    for (const kubeconfig::StoredContext& ctx : *contexts) {
      // Internal contexts are passed over without a log line, yet they count in the totals logged
      // before and after.
      if (ctx.context->Internal) continue;
      if (!shouldWatchCluster(ctx.context->Name, conf)) {
        Info("Skipping cluster '" + ctx.context->Name + "' due to configuration");
        continue;
      }
      if (auto w = startClusterWatcher(ctx, conf, eventHandler, counter, *clusters)) {
        watchers_.push_back(std::move(w));
        ++started;
      }
    }
  }
  Info("Started watchers for " + std::to_string(started) + " clusters (filtered from " +
       std::to_string(contexts->size()) + " total)");

  zx::SignalFanout& signals =
      options_.signals != nullptr ? *options_.signals : zx::ProcessSignals();
  const std::uint64_t sub = signals.Subscribe([this](int sig) {
    if (sig != SIGTERM && sig != SIGINT) return;
    std::lock_guard lock(wake_mu_);
    if (signal_) return;  // room for one: a further signal is not kept
    signal_ = sig;
    wake_cv_.notify_all();
  });
  bool by_request = false;
  {
    std::unique_lock lock(wake_mu_);
    // The predicate reads stored flags, so a Stop that came before this point is not lost and the
    // wait ends at once. If both causes are present, the request decides the message.
    wake_cv_.wait(lock, [this] { return stop_requested_ || signal_.has_value(); });
    by_request = stop_requested_;
  }
  signals.Unsubscribe(sub);
  if (by_request) {
    Info("Received internal stop signal, shutting down watcher controllers...");
  } else {
    Info("Received shutdown signal, gracefully shutting down watcher controllers...");
  }
  gracefulShutdown();
}

void WatcherManager::gracefulShutdown() {
  std::unique_lock lock(mutex_);
  if (watchers_.empty()) {
    Info("No watchers to shutdown");
    done_.Give();
    return;
  }
  Info("Shutting down " + std::to_string(watchers_.size()) + " cluster watchers...");
  // Shared ownership is needed because the detached threads below can outlive this call when
  // shutdown_timeout expires first. They capture copies and never touch the manager.
  auto countdown = std::make_shared<Countdown>(watchers_.size());
  for (size_t i = 0; i < watchers_.size(); ++i) {
    std::shared_ptr<ClusterWatcher> w = watchers_[i];
    const std::chrono::milliseconds timeout = options_.cluster_timeout;
    std::thread([w, i, timeout, countdown] {
      const std::string n = std::to_string(i + 1);
      Info("Stopping watcher " + n + "...");
      w->Stop();
      if (w->WaitForShutdown(timeout)) {
        Info("Watcher " + n + " shutdown successfully");
      } else {
        Warn("Watcher " + n + " did not shutdown gracefully within timeout");
      }
      // Counted after a time-out too, so the count shows that each wait ended, not that each
      // worker did.
      countdown->Done();
    }).detach();
  }
  if (countdown->WaitFor(options_.shutdown_timeout)) {
    Info("All watcher controllers shutdown successfully");
  } else {
    Warn("Timeout waiting for all controllers to shutdown");
  }
  done_.Give();
}

// Needs a Start running, finished or still to come on another thread, because the wait for done_
// has no time limit. The lock is released before that wait, as Run needs it to wake up and read
// the flag.
void WatcherManager::Stop() {
  {
    std::lock_guard lock(wake_mu_);
    stop_requested_ = true;
    wake_cv_.notify_all();
  }
  done_.Wait();
}

}  // namespace zephranox::controller
