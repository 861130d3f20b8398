#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "zx/base/result.h"
#include "zx/kube/backoff.h"
#include "zx/kube/rest_client.h"
#include "zx/kube/transport.h"
#include "zx/kube/watch.h"

namespace zx::kube {

// Objects handed out by informers are shared and never change once stored.
using ObjectPtr = std::shared_ptr<const boost::json::object>;

// The key of an object in a store: "namespace/name", or "name" for a cluster-scoped object.
// Empty when the object has no metadata.name.
std::string ObjectKey(const boost::json::object& object);
std::string ObjectNamespace(const boost::json::object& object);
std::string ObjectResourceVersion(const boost::json::object& object);

// Stands for an object that was deleted while the watch was down: a re-list no longer had it.
// `object` is the last state the informer knew.
struct Tombstone {
  std::string key;
  ObjectPtr object;
};
// What a delete handler receives: the deleted object (its final state from the watch), or a
// tombstone.
using DeletedObject = std::variant<ObjectPtr, Tombstone>;
// The key of a deleted object, the tombstone's own key for a tombstone.
std::string DeletionKey(const DeletedObject& deleted);

// Notification handlers. They run on the informer's task, one at a time, after the store has
// changed; they must not block. Any member may be left empty.
struct ResourceEventHandlers {
  std::function<void(const ObjectPtr&)> on_add;
  std::function<void(const ObjectPtr& old_object, const ObjectPtr& new_object)> on_update;
  std::function<void(const DeletedObject&)> on_delete;
};

// The informer's cache: objects by key. Thread-safe.
class Store {
 public:
  // Null when absent.
  ObjectPtr Get(const std::string& key) const;
  std::vector<ObjectPtr> List() const;
  // The objects of one namespace ("" for cluster-scoped ones) in key order; a scan of the store.
  std::vector<ObjectPtr> ByNamespace(const std::string& ns) const;
  std::vector<std::string> Keys() const;
  std::size_t size() const;

  // Writers (the informer). Put returns the object it replaced (null when new); Remove the
  // object removed (null when absent).
  ObjectPtr Put(const std::string& key, ObjectPtr object);
  ObjectPtr Remove(const std::string& key);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ObjectPtr> items_;  // guarded by mu_
};

struct ObjectList {
  std::vector<boost::json::object> items;
  std::string resource_version;
};

// Where an informer gets its objects. Both calls may be cancelled through `cancel`.
class ListerWatcher {
 public:
  virtual ~ListerWatcher() = default;
  virtual asio::awaitable<Result<ObjectList>> List(std::shared_ptr<Cancellation> cancel) = 0;
  virtual asio::awaitable<Result<std::unique_ptr<WatchStream>>> Watch(
      std::string resource_version, std::shared_ptr<Cancellation> cancel) = 0;
};

// Lists (every page) and watches one resource through a REST client: empty `ns` means all
// namespaces. Watches ask for bookmarks and a server time-out between 5 and 10 minutes. With
// `metadata_only` both ask for PartialObjectMetadata (kMetadataListAccept, kMetadataWatchAccept);
// a server that ignores it sends whole objects.
std::unique_ptr<ListerWatcher> NewListerWatcher(std::shared_ptr<RestClient> client,
                                                GroupVersionResource gvr, std::string ns = "",
                                                std::string label_selector = "",
                                                std::string field_selector = "",
                                                bool metadata_only = false);

struct InformerOptions {
  // Back-off between failed cycles: initial, doubled after each failure, capped; a random part
  // of up to `jitter` times the delay is added (still capped). Reset once a watch delivers.
  std::chrono::milliseconds initial_backoff{800};
  std::chrono::milliseconds max_backoff{30000};
  double jitter = 1.0;
  // Returns a number in [0, 1); default: a per-informer pseudo-random generator.
  std::function<double()> random;
  // Waits for a back-off delay. Default: a timer on the running executor, cut short by Stop().
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  // Told about every failed list or watch and every exception a handler threw (for logging);
  // called on the informer's task.
  std::function<void(const Error&)> on_error;
};

// Lists a resource, then watches it from the list's resourceVersion, keeping a Store and
// telling handlers about each change:
// - the first list reports every object as an add; HasSynced() is true after it;
// - a watch that ends cleanly is resumed from the last resourceVersion, unless it ended within a
//   second without an event, which counts as a failure;
// - a 410 (as an answer or an ERROR event), a broken stream or a failed watch or list leads to
//   a new list after the back-off;
// - a re-list reports adds for new objects, updates only for objects whose resourceVersion
//   changed, and deletes with a Tombstone for objects it no longer has.
class Informer {
 public:
  explicit Informer(std::unique_ptr<ListerWatcher> lister_watcher, InformerOptions options = {});
  // Stops; destroy it only once Run has returned.
  ~Informer();
  Informer(const Informer&) = delete;
  Informer& operator=(const Informer&) = delete;

  // Handlers added once objects are known first get an add for each of them. Thread-safe.
  void AddEventHandler(ResourceEventHandlers handlers);

  // Lists and watches until Stop(); run it once, on a task of its own, on a strand or a
  // single-threaded io_context. Never throws.
  asio::awaitable<void> Run();
  // Ends Run: a pending list, watch or back-off is cut short. Thread-safe; idempotent.
  void Stop();
  bool stopped() const { return stopped_.load(); }

  bool HasSynced() const { return synced_.load(); }
  // Blocks until synced, stopped, or `timeout` has passed; returns HasSynced(). Never call it
  // from the executor that runs the informer.
  bool WaitForSync(std::chrono::milliseconds timeout);
  // The resourceVersion of the last list or watch event.
  std::string LastSyncResourceVersion() const;

  const Store& store() const { return store_; }

 private:
  asio::awaitable<void> RunLoop();
  asio::awaitable<void> Backoff();
  void Replace(ObjectList list);
  void Apply(WatchEvent event);
  void SetResourceVersion(const std::string& rv);
  void ReportError(const Error& error);
  void ReportHandlerFault(const std::optional<std::string>& fault);
  void NotifyAdd(const ObjectPtr& object);
  void NotifyUpdate(const ObjectPtr& old_object, const ObjectPtr& new_object);
  void NotifyDelete(const DeletedObject& deleted);

  std::unique_ptr<ListerWatcher> lister_watcher_;
  InformerOptions options_;
  std::shared_ptr<Cancellation> cancel_ = std::make_shared<Cancellation>();
  Store store_;
  ::zx::kube::Backoff backoff_;  // used by the informer's task only

  // Held while the store changes and handlers run, so that a handler added meanwhile sees
  // every object exactly once. Recursive: handlers may add handlers.
  std::recursive_mutex delivery_mu_;
  std::vector<ResourceEventHandlers> handlers_;  // guarded by delivery_mu_
  bool listed_ = false;                          // guarded by delivery_mu_

  std::atomic<bool> synced_{false};
  std::atomic<bool> stopped_{false};
  mutable std::mutex state_mu_;
  std::condition_variable state_cv_;
  std::string resource_version_;  // guarded by state_mu_
};

}  // namespace zx::kube
