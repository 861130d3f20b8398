/*
 * Keeps a local copy of a set of cluster objects and tells handlers about changes to it. RunLoop
 * lists, gives the result to Replace, then watches from the list's resource version and gives the
 * events to Apply; a failure leads through Backoff to a new list. delivery_mu_ makes a store
 * change and its handler calls one step, while state_mu_ guards the version and the wake-up of
 * WaitForSync. stopped_ is looked at again after each suspension in the loop, because Stop can
 * come during any of them.
 */
#include "zx/kube/informer.h"

#include <exception>
#include <optional>
#include <random>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zx::kube {
namespace json = boost::json;

namespace {

// Gives null both when metadata is missing and when it is not an object, so callers need only one
// check.
const json::object* Metadata(const json::object& object) {
  auto it = object.find("metadata");
  return it == object.end() ? nullptr : it->value().if_object();
}

std::string MetaString(const json::object& object, std::string_view name) {
  const json::object* meta = Metadata(object);
  if (meta == nullptr) return "";
  auto it = meta->find(name);
  if (it == meta->end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

// Runs a handler; an exception is a fault of the handler and must not end the informer. Its
// text is returned for the error callback.
template <typename Fn, typename... Args>
std::optional<std::string> Call(const Fn& fn, const Args&... args) {
  // A handler that was not set is skipped and counts as having run without a fault.
  if (!fn) return std::nullopt;
  try {
    fn(args...);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
  return std::nullopt;
}

}  // namespace

// A pod web in namespace default has the key default/web; an object without a namespace, such as a
// node n1, has just n1. An empty result means that there is no usable name, and Replace and Apply
// skip such objects.
std::string ObjectKey(const json::object& object) {
  std::string name = MetaString(object, "name");
  if (name.empty()) return "";
  std::string ns = MetaString(object, "namespace");
  return ns.empty() ? name : ns + "/" + name;
}

std::string ObjectNamespace(const json::object& object) { return MetaString(object, "namespace"); }

std::string ObjectResourceVersion(const json::object& object) {
  return MetaString(object, "resourceVersion");
}

// A tombstone brings its key along, while a plain deletion derives it from the object; a null
// object gives an empty key.
std::string DeletionKey(const DeletedObject& deleted) {
  if (const Tombstone* t = std::get_if<Tombstone>(&deleted)) return t->key;
  const ObjectPtr& object = std::get<ObjectPtr>(deleted);
  return object ? ObjectKey(*object) : "";
}

// Store

ObjectPtr Store::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second;
}

// The result is a snapshot of shared pointers. Later changes swap or erase pointers in the map, so
// the objects in the result stay alive and can be read without the lock.
std::vector<ObjectPtr> Store::List() const {
  std::shared_lock lock(mu_);
  std::vector<ObjectPtr> out;
  out.reserve(items_.size());
  for (const auto& [key, object] : items_) out.push_back(object);
  return out;
}

std::vector<ObjectPtr> Store::ByNamespace(const std::string& ns) const {
  // A scan: an index of its own would cost every stored object a second copy of its key.
  std::shared_lock lock(mu_);
  std::vector<ObjectPtr> out;
  for (const auto& [key, object] : items_)
    if (ObjectNamespace(*object) == ns) out.push_back(object);
  return out;
}

std::vector<std::string> Store::Keys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [key, object] : items_) out.push_back(key);
  return out;
}

std::size_t Store::size() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

ObjectPtr Store::Put(const std::string& key, ObjectPtr object) {
  std::unique_lock lock(mu_);
  // operator[] makes a null entry for a new key, so a null return tells the caller that the object
  // was added and not replaced.
  ObjectPtr& slot = items_[key];
  ObjectPtr old = std::move(slot);
  slot = std::move(object);
  return old;
}

ObjectPtr Store::Remove(const std::string& key) {
  std::unique_lock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  ObjectPtr old = std::move(it->second);
  items_.erase(it);
  return old;
}

// Informer

Informer::Informer(std::unique_ptr<ListerWatcher> lister_watcher, InformerOptions options)
    : lister_watcher_(std::move(lister_watcher)),
      options_(std::move(options)),
      backoff_({options_.initial_backoff, options_.max_backoff, options_.jitter, options_.random}) {
}

Informer::~Informer() { Stop(); }

// The lock covers both the replay and the push_back. Without that, a change delivered between the
// two would be missed by the new handler.
void Informer::AddEventHandler(ResourceEventHandlers handlers) {
  std::lock_guard lock(delivery_mu_);
  if (listed_) {
    for (const ObjectPtr& object : store_.List()) ReportHandlerFault(Call(handlers.on_add, object));
  }
  handlers_.push_back(std::move(handlers));
}

// Only the first call acts. It signals the stop but does not wait for Run to return, so the
// informer must stay alive until Run has ended.
void Informer::Stop() {
  if (stopped_.exchange(true)) return;
  cancel_->Cancel();
  // stopped_ is already set. Taking the lock keeps the notification from falling between a
  // waiter's check of the condition and its sleep, where it would be lost.
  std::lock_guard lock(state_mu_);
  state_cv_.notify_all();
}

// Returns false on a timeout or when the informer stopped before its first list; a stop after that
// list still gives true.
bool Informer::WaitForSync(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_mu_);
  state_cv_.wait_for(lock, timeout, [this] { return synced_.load() || stopped_.load(); });
  return synced_.load();
}

std::string Informer::LastSyncResourceVersion() const {
  std::lock_guard lock(state_mu_);
  return resource_version_;
}

void Informer::SetResourceVersion(const std::string& rv) {
  // An object or list without a version must not wipe out the last one known.
  if (rv.empty()) return;
  std::lock_guard lock(state_mu_);
  resource_version_ = rv;
}

// If the error callback itself throws, its text is dropped, since reporting it would call the same
// callback again.
void Informer::ReportError(const Error& error) { (void)Call(options_.on_error, error); }

void Informer::ReportHandlerFault(const std::optional<std::string>& fault) {
  if (fault) ReportError(Error("event handler failed: " + *fault));
}
void Informer::NotifyAdd(const ObjectPtr& object) {
  for (const auto& h : handlers_) ReportHandlerFault(Call(h.on_add, object));
}
void Informer::NotifyUpdate(const ObjectPtr& old_object, const ObjectPtr& new_object) {
  for (const auto& h : handlers_) ReportHandlerFault(Call(h.on_update, old_object, new_object));
}
void Informer::NotifyDelete(const DeletedObject& deleted) {
  for (const auto& h : handlers_) ReportHandlerFault(Call(h.on_delete, deleted));
}

asio::awaitable<void> Informer::Run() {
  try {
    co_await RunLoop();
  } catch (const std::exception& e) {
    ReportError(Error(std::string("informer stopped: ") + e.what()));
  } catch (...) {
    ReportError(Error("informer stopped: unknown exception"));
  }
  // Wake WaitForSync callers: nothing more will happen.
  stopped_.store(true);
  std::lock_guard lock(state_mu_);
  state_cv_.notify_all();
}

asio::awaitable<void> Informer::Backoff() {
  auto wait = backoff_.Next();
  if (options_.sleep) {
    co_await options_.sleep(wait);
    co_return;
  }
  // The timer is shared because the cancel callback, and the work it posts, may outlive this
  // coroutine frame.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, wait);
  // Stop may run on another thread, and a timer must not be used from two threads at once, so the
  // callback posts the change to the timer's executor instead of making it directly.
  std::uint64_t id = cancel_->Register([timer] {
    // An expiry in the past also ends a wait that has not begun yet.
    asio::post(timer->get_executor(), [timer] {
      timer->expires_at(asio::steady_timer::time_point::min());
      timer->cancel();
    });
  });
  boost::system::error_code ec;
  // The error is redirected into ec so that a cancelled wait returns normally instead of throwing;
  // the loop then sees stopped_.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  cancel_->Unregister(id);
}

asio::awaitable<void> Informer::RunLoop() {
  while (!stopped_.load()) {
    Result<ObjectList> list = co_await lister_watcher_->List(cancel_);
    if (stopped_.load()) break;
    if (!list.ok()) {
      ReportError(Error("failed to list", list.error()));
      co_await Backoff();
      continue;
    }
    // Copied before the list is moved into Replace; the first watch starts from this version.
    std::string rv = list->resource_version;
    Replace(std::move(list).value());
    // Set only after Replace, so that LastSyncResourceVersion does not run ahead of the store.
    SetResourceVersion(rv);
    if (!synced_.exchange(true)) {
      std::lock_guard lock(state_mu_);
      state_cv_.notify_all();
    }

    // Watch, resuming after clean ends, until something calls for a new list.
    bool relist = false;
    while (!relist && !stopped_.load()) {
      Result<std::unique_ptr<WatchStream>> watch = co_await lister_watcher_->Watch(rv, cancel_);
      if (stopped_.load()) break;
      if (!watch.ok()) {
        ReportError(Error("failed to watch", watch.error()));
        relist = true;
        break;
      }
      // Shared, because the cancel callback holds the stream too and may run while this loop is
      // using it.
      std::shared_ptr<WatchStream> stream = std::move(watch).value();
      // Stop() cancels the stream (a stream of the transport also through its own request).
      std::uint64_t id = cancel_->Register([stream] { stream->Cancel(); });
      // Used to judge an end without an error. One after 0.2 seconds with no event leads to a new
      // list, while one after a single bookmark, or after five quiet minutes, resumes the watch
      // from rv.
      auto started = std::chrono::steady_clock::now();
      int events = 0;
      for (;;) {
        Result<std::optional<WatchEvent>> next = co_await stream->Next();
        if (stopped_.load()) break;
        if (!next.ok()) {
          ReportError(Error("watch ended", next.error()));
          relist = true;
          break;
        }
        if (!next->has_value()) {
          // A clean end: watch again from rv. A server that ends every watch at once would
          // make that a busy loop, so such an end counts as a failure.
          if (events == 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) {
            ReportError(
                Error("very short watch: the server ended it within a second, without an event"));
            relist = true;
          }
          break;
        }
        ++events;
        WatchEvent& event = **next;
        // Read before the event is moved away. A bookmark changes nothing in Apply but still moves
        // rv forward, so a resumed watch has less to repeat.
        std::string event_rv = event.ResourceVersion();
        Apply(std::move(event));
        if (!event_rv.empty()) {
          rv = event_rv;
          SetResourceVersion(rv);
        }
        backoff_.Reset();
      }
      // The callback holds a reference to the stream and would keep it alive after its end for as
      // long as it stayed registered.
      cancel_->Unregister(id);
    }
    if (relist && !stopped_.load()) co_await Backoff();
  }
}

// Brings the store in line with a full list and reports only the differences, so a relist does not
// repeat unchanged objects to the handlers.
void Informer::Replace(ObjectList list) {
  std::lock_guard lock(delivery_mu_);
  std::set<std::string> seen;
  for (json::object& item : list.items) {
    std::string key = ObjectKey(item);
    if (key.empty()) continue;
    // Recorded before the check for equality below; otherwise an unchanged object would be missing
    // from seen and be removed by the sweep at the end.
    seen.insert(key);
    ObjectPtr current = store_.Get(key);
    if (current) {
      std::string old_rv = ObjectResourceVersion(*current);
      std::string new_rv = ObjectResourceVersion(item);
      // Versions 41 and 41 are the same and are skipped, 41 and 57 are an update, and so are 41
      // and an empty one. Only when both are empty is the whole content compared.
      bool same = old_rv.empty() && new_rv.empty() ? *current == item : old_rv == new_rv;
      if (same) continue;
    }
    // item is empty of use after this move, so its key and version have to be read above.
    auto object = std::make_shared<const json::object>(std::move(item));
    ObjectPtr old = store_.Put(key, object);
    if (old) {
      NotifyUpdate(old, object);
    } else {
      NotifyAdd(object);
    }
  }
  // Keys returns a copy, so entries can be removed during the loop. What is stored but not in the
  // list was deleted without an event, and its tombstone carries the last state known here.
  for (const std::string& key : store_.Keys()) {
    if (seen.count(key) != 0) continue;
    ObjectPtr old = store_.Remove(key);
    if (old) NotifyDelete(Tombstone{key, old});
  }
  // From now on AddEventHandler replays the store. A handler added earlier gets its first objects
  // from the notifications above.
  listed_ = true;
}

void Informer::Apply(WatchEvent event) {
  if (event.type == WatchEventType::kBookmark || event.type == WatchEventType::kError) return;
  json::object* obj = event.object.if_object();
  if (obj == nullptr) return;
  std::string key = ObjectKey(*obj);
  if (key.empty()) return;
  std::lock_guard lock(delivery_mu_);
  auto object = std::make_shared<const json::object>(std::move(*obj));
  if (event.type == WatchEventType::kDeleted) {
    // The handlers get the object that came with the event, not the stored one, and are called
    // even if the key was not in the store.
    store_.Remove(key);
    NotifyDelete(DeletedObject(ObjectPtr(object)));
    return;
  }
  // The store decides between add and update, not the event type: a modified event for an unknown
  // key is reported as an add, and an added event for a known key as an update.
  ObjectPtr old = store_.Put(key, object);
  if (old) {
    NotifyUpdate(old, object);
  } else {
    NotifyAdd(object);
  }
}

}  // namespace zx::kube
