/*
 * Turns informer notifications for one kind in one cluster into events for the dispatcher. The
 * informer's callbacks build an Event, log and count it, and usually put it in a rate-limited
 * queue; the thread in Run takes items out, derives namespace and name from the key, and calls
 * Handle. Construction and handler registration are separate steps that the factory performs in
 * order. Once the shared stop signal is given, callbacks return at once, and Run shuts the queue
 * down and ends.
 */
#include "pkg/controller/controller.h"

#include <exception>
#include <thread>
#include <variant>

#include "pkg/controller/log.h"
#include "pkg/event/event.h"
#include "pkg/utils/object_meta.h"
#include "pkg/utils/text_forms.h"

namespace zephranox::controller {
namespace {

// Set while this thread registers a controller's handlers: the adds delivered meanwhile are the
// informer's replay of the objects it knows, not creations.
thread_local bool tl_registering = false;

void HashMix(std::size_t& seed, std::size_t v) {
  seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// Has to agree with Event's defaulted equality: equal events must hash alike, so the objects go in
// by address, which is how shared pointers compare. Two updates of one pod with different object
// pointers therefore stay separate queue items.
std::size_t EventHash::operator()(const Event& e) const {
  std::hash<std::string> h;
  std::size_t seed = h(e.key);
  HashMix(seed, h(e.eventType));
  HashMix(seed, h(e.ns));
  HashMix(seed, h(e.resourceType));
  HashMix(seed, h(e.apiVersion));
  HashMix(seed, std::hash<const void*>()(e.obj.get()));
  HashMix(seed, std::hash<const void*>()(e.oldObj.get()));
  return seed;
}

// Members are initialized in the order the header declares them, and this list relies on it:
// logPrefix_ and the three counter references read clusterName_ after it took the argument, and
// resourceType is moved only once they have used it. Holding counter_ keeps the referenced counts
// alive.
Controller::Controller(std::string clusterName,
                       std::shared_ptr<dispatchers::Dispatcher> eventHandler,
                       std::shared_ptr<zx::kube::Informer> informer,
                       std::shared_ptr<zx::metrics::CounterVec> counter, std::string resourceType,
                       std::string apiVersion, std::shared_ptr<OneShot> stopCh,
                       ControllerOptions options)
    : clusterName_(std::move(clusterName)),
      logPrefix_("pkg=watcher-" + resourceType + " cluster=" + clusterName_ + " "),
      eventHandler_(std::move(eventHandler)),
      informer_(std::move(informer)),
      counter_(std::move(counter)),
      creates_(counter_->WithLabelValues({resourceType, "create", clusterName_})),
      updates_(counter_->WithLabelValues({resourceType, "update", clusterName_})),
      deletes_(counter_->WithLabelValues({resourceType, "delete", clusterName_})),
      resourceType_(std::move(resourceType)),
      apiVersion_(std::move(apiVersion)),
      stopCh_(std::move(stopCh)),
      options_(options) {}

std::shared_ptr<Controller> Controller::newResourceController(
    std::string clusterName, std::shared_ptr<dispatchers::Dispatcher> eventHandler,
    std::shared_ptr<zx::kube::Informer> informer, std::shared_ptr<zx::metrics::CounterVec> counter,
    std::string resourceType, std::string apiVersion, std::shared_ptr<OneShot> stopCh,
    ControllerOptions options) {
  std::shared_ptr<Controller> c(new Controller(
      std::move(clusterName), std::move(eventHandler), std::move(informer), std::move(counter),
      std::move(resourceType), std::move(apiVersion), std::move(stopCh), options));
  // This cannot move into the constructor: weak_from_this yields an empty pointer until a
  // shared_ptr owns the object, and the handlers would then do nothing.
  c->RegisterHandlers();
  return c;
}

void Controller::Log(const std::string& level, const std::string& message) const {
  WatcherLog(level, logPrefix_ + message);
}

void Controller::RegisterHandlers() {
  std::weak_ptr<Controller> weak = weak_from_this();
  zx::kube::ResourceEventHandlers h;
  h.on_add = [weak](const zx::kube::ObjectPtr& obj) {
    if (auto c = weak.lock()) c->OnAdd(obj);
  };
  h.on_update = [weak](const zx::kube::ObjectPtr& oldObj, const zx::kube::ObjectPtr& newObj) {
    if (auto c = weak.lock()) c->OnUpdate(oldObj, newObj);
  };
  h.on_delete = [weak](const zx::kube::DeletedObject& deleted) {
    if (auto c = weak.lock()) c->OnDelete(deleted);
  };
  // OnAdd reads this flag for adds delivered on this thread inside AddEventHandler. Being
  // thread-local, it does not affect adds that other threads deliver to other controllers
  // meanwhile.
  tl_registering = true;
  informer_->AddEventHandler(std::move(h));
  tl_registering = false;
}

// Logs and counts the notification whether or not it is queued. An empty key, as from a missing
// object, keeps it from the worker.
void Controller::Notified(Event item, bool queue) {
  const std::string verb = item.eventType == "create"   ? "add"
                           : item.eventType == "update" ? "update"
                                                        : "delete";
  Log("info", "Processing " + verb + " to " + resourceType_ + ": " + item.key);
  if (queue && !item.key.empty()) queue_.Add(item);
  (item.eventType == "create" ? creates_ : item.eventType == "update" ? updates_ : deletes_)++;
}

void Controller::OnAdd(const zx::kube::ObjectPtr& obj) {
  if (stopCh_->Given()) return;
  Event item;
  item.key = obj ? zx::kube::ObjectKey(*obj) : "";
  item.eventType = "create";
  item.resourceType = resourceType_;
  item.apiVersion = apiVersion_;
  item.obj = obj;
  if (!obj) Log("error", "the add of a " + resourceType_ + " carried no object");
  // The first list, or the replay of a listed informer: these objects existed before.
  const bool initial = tl_registering || !informer_->HasSynced();
  Notified(std::move(item), !initial);
}

void Controller::OnUpdate(const zx::kube::ObjectPtr& oldObj, const zx::kube::ObjectPtr& newObj) {
  if (stopCh_->Given()) return;
  Event item;
  // The key comes from the old object, so an update without one is counted but not queued. An
  // update that lacks only the new object is queued, and its event carries a null Obj.
  item.key = oldObj ? zx::kube::ObjectKey(*oldObj) : "";
  item.eventType = "update";
  item.resourceType = resourceType_;
  item.apiVersion = apiVersion_;
  item.obj = newObj;
  item.oldObj = oldObj;
  if (!oldObj) Log("error", "the update of a " + resourceType_ + " carried no old object");
  if (!newObj) Log("error", "the update of a " + resourceType_ + " carried no new object");
  Notified(std::move(item), true);
}

void Controller::OnDelete(const zx::kube::DeletedObject& deleted) {
  if (stopCh_->Given()) return;
  Event item;
  item.key = zx::kube::DeletionKey(deleted);
  item.eventType = "delete";
  item.resourceType = resourceType_;
  item.apiVersion = apiVersion_;
  if (const auto* obj = std::get_if<zx::kube::ObjectPtr>(&deleted)) {
    item.obj = *obj;
  } else {
    // Only the type and the key: the last state may hold a Secret's data.
    Log("error", "the delete of " + resourceType_ + " " + item.key +
                     " came as a tombstone (deleted while the watch was down), not an object");
  }
  Notified(std::move(item), true);
}

void Controller::Run() {
  try {
    Log("info", "Starting watcher controller");
    // The informer runs already (it is shared per cluster): wait for its first list.
    enum class Sync { kSynced, kFailed, kStopped, kTimeout } sync = Sync::kTimeout;
    // The checks in the loop have an order: a stop wins over a finished sync, and both win over an
    // informer that ended. With 20 ms left before the deadline the slice is 20 ms instead of 50,
    // so the requested wait does not pass the deadline.
    const auto deadline = std::chrono::steady_clock::now() + options_.sync_timeout;
    for (;;) {
      if (stopCh_->Given()) {
        sync = Sync::kStopped;
        break;
      }
      if (informer_->HasSynced()) {
        sync = Sync::kSynced;
        break;
      }
      if (informer_->stopped()) {
        sync = Sync::kFailed;
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      // Wakes at once on the sync; the stop is seen within a slice.
      const auto slice = std::min<std::chrono::steady_clock::duration>(
          deadline - now, std::chrono::milliseconds(50));
      (void)informer_->WaitForSync(std::chrono::duration_cast<std::chrono::milliseconds>(slice));
    }
    switch (sync) {
      case Sync::kStopped:
        Log("info", "Controller stopped during cache sync");
        queue_.ShutDown();
        return;
      case Sync::kFailed:
        Log("error", "Failed to sync cache");
        queue_.ShutDown();
        return;
      case Sync::kTimeout:
        Log("warning", "Cache sync timeout, continuing anyway");
        break;
      case Sync::kSynced:
        break;
    }
    Log("info", "Watcher controller synced and ready");

    // The stop shuts the queue down, which wakes a worker waiting on an empty queue.
    const std::uint64_t id = stopCh_->OnGiven([this] { queue_.ShutDown(); });
    // runWorker returns when the stop is given or the queue hands out nothing more. If the stop
    // has not come, the worker is started again after worker_restart; WaitFor returns true as soon
    // as the stop arrives, which cuts the pause short.
    while (!stopCh_->Given()) {
      runWorker();
      if (stopCh_->WaitFor(options_.worker_restart)) break;
    }
    stopCh_->OnGivenCancel(id);
    queue_.ShutDown();
    Log("info", "Controller stopped");
  } catch (const std::exception& e) {
    queue_.ShutDown();
    Log("error", std::string("controller ended by an exception: ") + e.what());
  } catch (...) {
    queue_.ShutDown();
    Log("error", "controller ended by an exception");
  }
}

void Controller::runWorker() {
  while (processNextItem()) {
  }
}

bool Controller::processNextItem() {
  if (stopCh_->Given()) return false;
  std::optional<Event> next = queue_.Get();
  if (!next) return false;
  const Event& item = *next;
  // Reported as it stands when something not derived from std::exception is thrown, since that
  // handler sets nothing.
  zx::Status st = zx::Error("unknown failure");
  try {
    st = processItem(item);
  } catch (const std::exception& e) {
    st = zx::Error(e.what());
  } catch (...) {
  }
  // Each item obtained from Get is finished here, after a failure too, before it may be queued
  // again below.
  queue_.Done(item);
  // processItem returns Ok on each of its own return paths, so a failure here comes from an
  // exception. With maxRetries at 5, failures at requeue counts 0 to 4 are put back with a delay,
  // and the sixth failed attempt gives up. Forget drops the count, so a later equal item starts
  // afresh.
  if (st.ok()) {
    queue_.Forget(item);
  } else if (queue_.NumRequeues(item) < maxRetries) {
    Log("error", "Error processing " + item.key + " (will retry): " + utils::ErrorText(st.error()));
    queue_.AddRateLimited(item);
  } else {
    Log("error", "Error processing " + item.key + " (giving up): " + utils::ErrorText(st.error()));
    queue_.Forget(item);
    Log("error", utils::ErrorText(st.error()));
  }
  return true;
}

zx::Status Controller::processItem(const Event& item) {
  std::string ns, name;
  // "default/web" gives namespace "default" and name "web"; for "a/b/c" the name is "b" and the
  // rest is ignored. A key without a slash, such as "node-1", becomes the name whole.
  if (item.ns.empty() && item.key.find('/') != std::string::npos) {
    const size_t slash = item.key.find('/');
    ns = item.key.substr(0, slash);
    const size_t next = item.key.find('/', slash + 1);
    name = item.key.substr(slash + 1,
                           next == std::string::npos ? std::string::npos : next - slash - 1);
  } else {
    // A cluster-scoped object: the cached object's namespace (empty), when it is still there.
    const zx::kube::ObjectPtr cached = informer_->store().Get(item.key);
    ns = utils::GetObjectMetaData(cached.get()).Namespace;
    name = item.key;
  }

  event::Event e;
  if (item.eventType == "create") {
    // Only adds that came after the sync are queued: each is a creation.
    e.Status = resourceType_ == "Backoff" || resourceType_ == "NodeNotReady" ||
                       resourceType_ == "NodeRebooted"
                   ? "Danger"
                   : "Normal";
    e.Reason = "Created";
    e.Obj = item.obj;
  } else if (item.eventType == "update") {
    e.Status = resourceType_ == "Backoff" ? "Danger" : "Warning";
    e.Reason = "Updated";
    e.Obj = item.obj;
    e.OldObj = item.oldObj;
  } else if (item.eventType == "delete") {
    e.Status = "Danger";
    e.Reason = "Deleted";
    e.Obj = item.obj;
  } else {
    // Ok rather than an error, so an unknown event type is forgotten without retries.
    return zx::Ok();
  }
  e.Namespace = ns;
  e.Name = name;
  e.Kind = resourceType_;
  e.ApiVersion = apiVersion_;
  e.Component = clusterName_;
  e.Host = clusterName_;
  eventHandler_->Handle(e);
  return zx::Ok();
}

// Does not check whether Run has returned. ClusterWatcher calls this after its waits, including
// those that timed out, so the log line is no proof that the worker ended.
void Controller::waitForShutdown() {
  std::unique_lock lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  Log("info", "Controller shutdown complete");
}

}  // namespace zephranox::controller
