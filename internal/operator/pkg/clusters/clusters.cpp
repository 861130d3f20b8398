/*
 * Keeps one set of clients for each stored context and runs their informers on a small pool of
 * threads. Clusters::For returns the existing set while the context's record or its fingerprint is
 * unchanged, and otherwise closes it and builds another; ClusterClients::Informer then starts or
 * shares informers on threads its owner picks. A sweeper thread closes the sets whose context left
 * the store. A set takes its own lock first and the owner's second, so sets are closed only after
 * the owner's lock is released.
 */
#include "pkg/clusters/clusters.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <exception>
#include <utility>

#include "pkg/logger/logger.h"
#include "zx/kube/kubeconfig.h"

namespace zephranox::clusters {
namespace asio = boost::asio;
namespace json = boost::json;
namespace kube = zx::kube;

namespace {

// Drops every member but apiVersion, kind and metadata, in place: nothing is copied.
json::object MetadataOnly(json::object object) {
  const auto& keep = kube::kMetadataMembers;
  // Only a kept member advances the iterator: erase already returns the one to go on with, and a
  // further step would skip a member.
  for (auto it = object.begin(); it != object.end();) {
    if (std::find(keep.begin(), keep.end(), it->key()) != keep.end())
      ++it;
    else
      it = object.erase(it);
  }
  return object;
}

// Strips each event of a watch before the reader of the stream sees it, as MetadataListerWatcher
// does for the items of a list.
class MetadataWatch final : public kube::WatchStream {
 public:
  explicit MetadataWatch(std::unique_ptr<kube::WatchStream> inner) : inner_(std::move(inner)) {}
  asio::awaitable<zx::Result<std::optional<kube::WatchEvent>>> Next() override {
    auto event = co_await inner_->Next();
    // Errors, an empty optional and events whose object is no JSON object pass through untouched.
    if (event.ok() && event->has_value() && (*event)->object.is_object())
      (*event)->object = MetadataOnly(std::move((*event)->object.get_object()));
    co_return event;
  }
  void Cancel() override { inner_->Cancel(); }

 private:
  std::unique_ptr<kube::WatchStream> inner_;
};

// Lists and watches through another lister-watcher, keeping only each object's metadata.
class MetadataListerWatcher final : public kube::ListerWatcher {
 public:
  explicit MetadataListerWatcher(std::unique_ptr<kube::ListerWatcher> inner)
      : inner_(std::move(inner)) {}
  asio::awaitable<zx::Result<kube::ObjectList>> List(
      std::shared_ptr<kube::Cancellation> cancel) override {
    // The stripping starts once the inner list is complete, so the whole objects are in memory
    // until then.
    auto list = co_await inner_->List(std::move(cancel));
    if (list.ok())
      for (auto& item : list->items) item = MetadataOnly(std::move(item));
    co_return list;
  }
  asio::awaitable<zx::Result<std::unique_ptr<kube::WatchStream>>> Watch(
      std::string resource_version, std::shared_ptr<kube::Cancellation> cancel) override {
    auto watch = co_await inner_->Watch(std::move(resource_version), std::move(cancel));
    // Only a stream that was opened is wrapped; the error of a failed watch goes to the caller as
    // it is.
    if (!watch.ok()) co_return watch.error();
    co_return std::unique_ptr<kube::WatchStream>(
        std::make_unique<MetadataWatch>(std::move(*watch)));
  }

 private:
  std::unique_ptr<kube::ListerWatcher> inner_;
};

// Holds the informer by value, so the coroutine keeps it alive until Run ends, even if the set has
// let go of it.
asio::awaitable<void> RunInformer(std::shared_ptr<kube::Informer> informer) {
  co_await informer->Run();
}

}  // namespace

std::unique_ptr<kube::ListerWatcher> MetadataOnlyListerWatcher(
    std::unique_ptr<kube::ListerWatcher> inner) {
  return std::make_unique<MetadataListerWatcher>(std::move(inner));
}

// The result is the full JSON text of the records, not a digest. For compares two such texts as
// strings, so the members are added in a fixed order and a missing record is left out.
std::string CredentialFingerprint(const kubeconfig::Context& context) {
  json::object o;
  if (context.Cluster) o["cluster"] = kube::ClusterToJson(*context.Cluster);
  if (context.AuthInfo) o["user"] = kube::AuthInfoToJson(*context.AuthInfo);
  if (context.KubeContext) o["context"] = kube::ContextToJson(*context.KubeContext);
  return json::serialize(o);
}

// ClusterClients ------------------------------------------------------------------------------

ClusterClients::ClusterClients(std::string key, kubeconfig::ContextPtr context,
                               std::string fingerprint, std::shared_ptr<kube::RestClient> rest,
                               Clusters& owner)
    : key_(std::move(key)),
      context_(std::move(context)),
      fingerprint_(std::move(fingerprint)),
      rest_(std::move(rest)),
      owner_(owner) {}

// Destroying the futures would not wait for the informers; Close does.
ClusterClients::~ClusterClients() { Close(); }

// Needs no lock, since it reads only members that never change. It does not look at closed_
// either, so it also answers after Close.
std::unique_ptr<kube::ListerWatcher> ClusterClients::ListerWatcher(const InformerSpec& spec) const {
  std::unique_ptr<kube::ListerWatcher> lw =
      kube::NewListerWatcher(rest_, spec.gvr, spec.ns, spec.label_selector, "", spec.metadata_only);
  // A server that does not offer PartialObjectMetadata sends whole objects: strip them.
  if (spec.metadata_only) lw = MetadataOnlyListerWatcher(std::move(lw));
  return lw;
}

zx::Result<std::shared_ptr<kube::Informer>> ClusterClients::Informer(const InformerSpec& spec) {
  // Held to the end, so two callers with the same spec cannot both start an informer. NextExecutor
  // takes the owner's lock meanwhile, which fixes the order: this lock first, then the owner's.
  std::lock_guard lk(mu_);
  if (closed_) return zx::Error("the clients of cluster " + key_ + " are closed");
  if (auto it = informers_.find(spec); it != informers_.end()) return it->second.informer;

  std::unique_ptr<kube::ListerWatcher> lw = ListerWatcher(spec);
  kube::InformerOptions options = owner_.options_.informer;
  // A handler given in the options is kept. The default one captures copies of the key and
  // resource, so it does not depend on this set being alive.
  if (!options.on_error) {
    options.on_error = [key = key_, resource = spec.gvr.resource](const zx::Error& e) {
      logger::Log(logger::LevelWarn, {{"contextKey", key}, {"resource", resource}}, e,
                  "informer list or watch failed");
    };
  }
  auto informer = std::make_shared<kube::Informer>(std::move(lw), std::move(options));
  // On a strand of its own, the informer's streams read on it: no trip to the transport's
  // strand (another pool thread, as often as not) for every piece of a list or watch.
  std::future<void> done = asio::co_spawn(asio::make_strand(owner_.NextExecutor()),
                                          RunInformer(informer), asio::use_future);
  // The future is kept with the informer because Close waits on it.
  informers_.emplace(spec, Running{informer, std::move(done)});
  return informer;
}

std::size_t ClusterClients::InformerCount() const {
  std::lock_guard lk(mu_);
  return informers_.size();
}

bool ClusterClients::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// Must not be called from within one of these informers, which would then wait for its own end. A
// second call finds no informers and returns.
void ClusterClients::Close() {
  std::map<InformerSpec, Running> running;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Takes the informers out under the lock and waits without it, so a handler that asks this set
    // something while it ends is not blocked. closed_ is set in the same step, so no informer can
    // be added behind the swap.
    running.swap(informers_);
  }
  // All are told to stop before the first wait, so they wind down together and not one after
  // another.
  for (auto& [spec, r] : running) r.informer->Stop();
  for (auto& [spec, r] : running) {
    try {
      // Waits for the end and rethrows what the informer threw. It is caught for each one, so the
      // rest are still waited for and the destructor does not throw.
      r.done.get();
    } catch (const std::exception& e) {
      logger::Log(logger::LevelError, {{"contextKey", key_}}, zx::Error(e.what()),
                  "informer ended with an exception");
    }
  }
}

// Clusters ------------------------------------------------------------------------------------

Clusters::Clusters(std::shared_ptr<kubeconfig::ContextStore> store, ClustersOptions options)
    : store_(std::move(store)), options_(std::move(options)) {
  // At least one thread, because NextExecutor divides by their number.
  int n = options_.threads < 1 ? 1 : options_.threads;
  for (int i = 0; i < n; ++i) threads_.push_back(std::make_unique<kube::IoThread>(1));
  // Started last, since the loop uses the other members at once.
  sweeper_ = std::thread([this] { SweepLoop(); });
}

Clusters::~Clusters() { Stop(); }

// With two threads the calls get 0, 1, 0 and so on. It takes mu_, so the caller must not hold it.
asio::any_io_executor Clusters::NextExecutor() {
  std::lock_guard lk(mu_);
  return threads_[next_thread_++ % threads_.size()]->executor();
}

zx::Result<std::shared_ptr<ClusterClients>> Clusters::For(const std::string& key) {
  auto context = store_->GetContext(key);
  if (!context) return context.error();
  // The very record the set was made from: the same credentials, without a fingerprint.
  if (auto made = MadeFrom(key, *context)) return made;
  std::string fingerprint = CredentialFingerprint(**context);

  std::shared_ptr<ClusterClients> replaced;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return zx::Error("the cluster clients are stopped");
    if (auto it = sets_.find(key); it != sets_.end()) {
      // The store may hold a new record with the same content; the running set and its informers
      // are then kept.
      if (it->second->fingerprint_ == fingerprint) return it->second;
      replaced = std::move(it->second);
      sets_.erase(it);
    }
  }
  // Closed outside the lock, because Close waits for informers. The old set is closed even if
  // making the new client fails below.
  if (replaced) replaced->Close();

  // Made without the lock, so other keys are not held up meanwhile; the state is therefore checked
  // again below.
  auto rest = (*context)->ClientSetWithToken(NextExecutor(), "");
  if (!rest) return rest.error();
  // The constructor is private, out of make_shared's reach. `made` is declared before the lock
  // below, so a set that is not kept is destroyed, and thereby closed, after the unlock.
  std::shared_ptr<ClusterClients> made(
      new ClusterClients(key, *context, std::move(fingerprint), std::move(*rest), *this));
  std::lock_guard lk(mu_);
  // Stop may have run while the client was being made; a set added now would miss its closing.
  if (stopped_) return zx::Error("the cluster clients are stopped");
  // Another caller may have built the set meanwhile: keep the first.
  auto [it, inserted] = sets_.emplace(key, made);
  return it->second;
}

std::shared_ptr<ClusterClients> Clusters::MadeFrom(const std::string& key,
                                                   const kubeconfig::ContextPtr& context) const {
  std::lock_guard lk(mu_);
  if (stopped_) return nullptr;
  auto it = sets_.find(key);
  return it != sets_.end() && it->second->context_ == context ? it->second : nullptr;
}

void Clusters::Sweep() {
  std::vector<std::shared_ptr<ClusterClients>> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = sets_.begin(); it != sets_.end();) {
      // Any error from the store counts as the context being gone. The store is asked with mu_
      // held, so GetContext must not call back into this object.
      if (store_->GetContext(it->first).ok()) {
        ++it;
        continue;
      }
      gone.push_back(std::move(it->second));
      it = sets_.erase(it);
    }
  }
  // Closed after the unlock: an Informer call may hold the set's lock while it waits for mu_, and
  // closing under mu_ could then deadlock. A feature that still holds the set finds it closed.
  for (auto& set : gone) set->Close();
}

void Clusters::SweepLoop() {
  std::unique_lock lk(mu_);
  while (!stopped_) {
    // True means Stop was called; false means the interval passed and it is time to sweep. The
    // first sweep thus comes one interval after the start.
    if (stop_cv_.wait_for(lk, options_.sweep_interval, [this] { return stopped_; })) break;
    // Sweep locks mu_ itself, and the mutex is not recursive.
    lk.unlock();
    Sweep();
    lk.lock();
  }
}

void Clusters::Stop() {
  std::map<std::string, std::shared_ptr<ClusterClients>> sets;
  {
    std::lock_guard lk(mu_);
    // A later call finds the sweeper already joined and has nothing left to do.
    if (stopped_ && !sweeper_.joinable()) return;
    stopped_ = true;
    sets.swap(sets_);
  }
  stop_cv_.notify_all();
  // Joined without mu_, which the loop needs in order to see stopped_ and end.
  if (sweeper_.joinable()) sweeper_.join();
  // The order matters from here on: informers run on the pool's threads, so they must end before
  // the threads go, and each transport is shut down only after its informers are done.
  for (auto& [key, set] : sets) set->Close();
  for (auto& [key, set] : sets) set->rest_->transport().Shutdown();
  sets.clear();
  threads_.clear();
}

}  // namespace zephranox::clusters
