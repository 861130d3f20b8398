#include "pkg/searchindex/watcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <map>

#include "pkg/logger/logger.h"
#include "pkg/searchindex/indexer.h"
#include "zx/kube/api_error.h"

namespace zephranox::searchindex {
namespace asio = boost::asio;
namespace json = boost::json;
namespace kube = zx::kube;
using logger::LevelError;
using logger::LevelInfo;
using logger::LevelWarn;
using logger::Log;

ResourceWatcher::ResourceWatcher(std::shared_ptr<Index> index,
                                 std::shared_ptr<clusters::ClusterClients> clients,
                                 std::vector<std::string> namespaces, WatcherOptions options)
    : index_(std::move(index)),
      clients_(std::move(clients)),
      namespaces_(namespaces.begin(), namespaces.end()),
      options_(options) {}

ResourceWatcher::~ResourceWatcher() { Stop(); }

void ResourceWatcher::Start() {
  // A watcher replaced before it started (two builds of one cluster at once) stays stopped:
  // starting it then would leave tasks and a thread that nothing joins.
  std::lock_guard life(life_mu_);
  if (stopped_) return;
  batcher_ = std::thread([this] { ProcessBatches(); });
  std::lock_guard lk(tasks_mu_);
  tasks_.push_back(
      asio::co_spawn(clients_->Rest()->transport().executor(), Run(), asio::use_future));
}

void ResourceWatcher::Stop() {
  if (stopped_.exchange(true)) return;
  std::lock_guard life(life_mu_);
  cancel_->Cancel();
  queue_cv_.notify_all();
  // Run may start the watch tasks until it sees the stop: join until none is left.
  for (;;) {
    std::vector<std::future<void>> tasks;
    {
      std::lock_guard lk(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (auto& t : tasks) {
      try {
        t.get();
      } catch (const std::exception& e) {
        Log(LevelError, {}, zx::Error(e.what()), "resource watcher ended with an exception");
      }
    }
  }
  if (batcher_.joinable()) batcher_.join();
  Log(LevelInfo, {}, nullptr, "stopped resource watchers");
}

Clock::time_point ResourceWatcher::GetLastEventTime() const {
  std::shared_lock lk(mu_);
  return lastEventTime_;
}

uint64_t ResourceWatcher::GetEventsProcessed() const {
  std::shared_lock lk(mu_);
  return eventsProcessed_;
}

std::string ResourceWatcher::GetSyncError() const {
  std::shared_lock lk(mu_);
  auto newest = [](const auto& reasons) {
    const std::pair<uint64_t, std::string>* out = nullptr;
    for (const auto& [task, e] : reasons)
      if (!out || e.first > out->first) out = &e;
    return out;
  };
  if (const auto* e = newest(unreachable_)) return e->second;
  // Some types refused is a user's rights; all of them, the index no longer follows anything.
  if (watched_ > 0 && refused_.size() >= watched_) return newest(refused_)->second;
  return {};
}

void ResourceWatcher::NoteReach(const std::string& task, const zx::Error* error) {
  std::unique_lock lk(mu_);
  if (!error) {
    unreachable_.erase(task);
    refused_.erase(task);
    return;
  }
  const bool refusal = kube::IsForbidden(*error) || kube::IsUnauthorized(*error);
  std::string why = error->what();
  if (refusal) why = "the cluster refuses every read (" + error->reason() + "): " + why;
  if (!task.empty() && kube::IsApiError(*error)) {
    unreachable_.erase(task);
    if (refusal)
      refused_[task] = {++failures_, std::move(why)};
    else
      refused_.erase(task);
    return;
  }
  // Discovery refused is every read refused: nothing can be watched.
  unreachable_[task] = {++failures_, std::move(why)};
}

asio::awaitable<void> ResourceWatcher::Run() {
  kube::Backoff backoff(options_.retry);
  std::vector<search::APIResource> resources;
  bool anew = false;
  while (!stopped_) {
    auto found = co_await search::DiscoverStandardResources(clients_->Rest());
    zx::Result<std::string> identity = std::string();
    if (found) identity = co_await ClusterIdentity(clients_->Rest());
    if (found && identity) {
      resources = std::move(found->resources);
      // Before any watch resumes: is this the cluster whose versions the index stored?
      auto adopted = index_->AdoptClusterIdentity(*identity);
      if (!adopted) {
        Log(LevelWarn, {}, adopted.error(),
            "failed to check the cluster's identity, listing again");
        anew = true;
      } else if (*adopted) {
        Log(LevelInfo, {}, nullptr,
            "the cluster is not the one the index was made from, listing every type again");
        anew = true;
      }
      NoteReach("", nullptr);
      break;
    }
    const zx::Error& cause = found ? identity.error() : found.error();
    // The cause's reason goes with it: a refusal reads as one.
    zx::Error failed = cause.Wrap("failed to get resources for watchers").WithCodeOf(cause);
    Log(LevelError, {}, failed, "failed to get resources for watchers, retrying");
    NoteReach("", &failed);
    co_await Pause(backoff.Next());
  }
  auto exec = co_await asio::this_coro::executor;
  std::lock_guard lk(tasks_mu_);
  if (stopped_) co_return;
  {
    std::unique_lock counted(mu_);
    watched_ = resources.size();
  }
  for (const auto& r : resources)
    tasks_.push_back(asio::co_spawn(exec, WatchResource(r, anew), asio::use_future));
  Log(LevelInfo,
      {{"resourceTypes", std::to_string(resources.size())},
       {"namespaces", std::to_string(namespaces_.size())}},
      nullptr, "started resource watchers");
}

bool ResourceWatcher::Wanted(const ResourceDocument& doc) const {
  return namespaces_.empty() || !doc.Namespaced || namespaces_.count(doc.Namespace) > 0;
}

asio::awaitable<void> ResourceWatcher::Pause(std::chrono::milliseconds d) {
  // Short steps, so that Stop never waits long for a pause.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + d;
  while (!stopped_ && std::chrono::steady_clock::now() < until) {
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<bool> ResourceWatcher::Push(WatchEvent event) {
  while (!stopped_) {
    {
      std::lock_guard lk(queue_mu_);
      if (queue_.size() < options_.queueCapacity) {
        queue_.push_back(std::move(event));
        queue_cv_.notify_one();
        co_return true;
      }
    }
    co_await Pause(std::chrono::milliseconds(5));
  }
  co_return false;
}

asio::awaitable<void> ResourceWatcher::WatchResource(search::APIResource resource, bool anew) {
  std::unique_ptr<kube::ListerWatcher> lw = clients_->ListerWatcher(
      clusters::InformerSpec{.gvr = resource.gvr(), .ns = "", .metadata_only = true});
  kube::Backoff backoff(options_.retry);
  std::string rv;
  if (auto stored = index_->ResumeVersions(); stored) {
    if (auto it = stored->find(resource.Resource); it != stored->end()) rv = it->second;
  } else {
    Log(LevelWarn, {{"resource", resource.Resource}}, stored.error(),
        "failed to read where the watch stopped, listing again");
  }
  // A mark that moves the stored resourceVersion once what came before it is applied.
  auto mark = [&resource](std::string version) {
    WatchEvent event;
    event.Resource.ResourceType = resource.Resource;
    event.ResumeVersion = std::move(version);
    return event;
  };
  // The server refused to resume from `rv`: list again, and write what the list gives over
  // what the index holds.
  bool replace = anew;
  if (anew) rv.clear();
  auto refused = [&](const zx::Error& e) {
    if (!kube::IsGone(e) && !kube::IsTooLargeResourceVersion(e)) return false;
    Log(LevelInfo, {{"resource", resource.Resource}, {"resourceVersion", rv}}, e,
        "the watch cannot resume, listing again");
    rv.clear();
    replace = true;
    return true;
  };
  auto failed = [&](const zx::Error& e) {
    Log(LevelError, {{"resource", resource.Resource}}, e, "failed to create watcher, retrying");
    NoteReach(resource.Resource, &e);
    return backoff.Next();
  };
  while (!stopped_) {
    if (rv.empty()) {
      // A first list, or a re-list after a refused resume: every object again, and deletes for
      // the ids the index holds that the cluster no longer has.
      auto list = co_await lw->List(cancel_);
      if (stopped_) break;
      if (!list) {
        co_await Pause(failed(list.error()));
        continue;
      }
      NoteReach(resource.Resource, nullptr);
      std::set<std::string> seen;
      bool going = true;
      for (const auto& item : list->items) {
        ResourceDocument doc = MapResourceToDocument(item, resource);
        if (!Wanted(doc)) continue;
        seen.insert(doc.ID);
        // Named first: a temporary inside co_await is destroyed twice by g++ 12.
        WatchEvent event{"ADDED", std::move(doc), {}, true, replace};
        if (!(co_await Push(std::move(event)))) {
          going = false;
          break;
        }
      }
      if (!going) break;
      // Only the followed namespaces' documents: the others are not in the list's view.
      auto stored = index_->IdsOfType(resource.Resource);
      if (stored) {
        for (const auto& [id, ns] : *stored) {
          if (seen.count(id) || (!ns.empty() && !namespaces_.empty() && !namespaces_.count(ns)))
            continue;
          ResourceDocument gone;
          gone.ID = id;
          WatchEvent event{"DELETED", std::move(gone), {}, true, false};
          if (!(co_await Push(std::move(event)))) {
            going = false;
            break;
          }
        }
      }
      if (!going) break;
      replace = false;
      rv = list->resource_version;
      if (rv.empty()) rv = "0";
      if (!(co_await Push(mark(rv)))) break;
    }
    auto watch = co_await lw->Watch(rv, cancel_);
    if (stopped_) break;
    if (!watch) {
      if (!refused(watch.error())) co_await Pause(failed(watch.error()));
      continue;
    }
    NoteReach(resource.Resource, nullptr);
    backoff.Reset();
    // The hook owns the stream too: Stop() runs the hooks after it took them out of the
    // cancellation, so this coroutine may already have ended the watch (woken by another hook,
    // such as the transport's own for this request) and let go of its stream.
    std::shared_ptr<kube::WatchStream> stream = std::move(*watch);
    const auto hook = cancel_->Register([stream] { stream->Cancel(); });
    bool reopen_now = false;
    while (!stopped_) {
      auto next = co_await stream->Next();
      if (!next) {
        reopen_now = refused(next.error());
        break;
      }
      if (!next->has_value()) break;  // the server ended the stream
      kube::WatchEvent& ev = **next;
      const std::string ev_rv = ev.ResourceVersion();
      if (ev.type == kube::WatchEventType::kBookmark) {
        if (ev_rv.empty()) continue;
        rv = ev_rv;
        if (!(co_await Push(mark(rv)))) break;
        continue;
      }
      if (!ev.object.is_object()) {
        Log(LevelWarn, {}, nullptr, "failed to convert watch event to unstructured");
        continue;
      }
      if (!ev_rv.empty()) rv = ev_rv;
      if (options_.onChange && ev.type != kube::WatchEventType::kError) options_.onChange(resource);
      ResourceDocument doc = MapResourceToDocument(ev.object.get_object(), resource);
      if (!Wanted(doc)) continue;
      WatchEvent event{std::string(kube::WatchEventTypeName(ev.type)), std::move(doc), ev_rv};
      if (!(co_await Push(std::move(event)))) break;
    }
    cancel_->Unregister(hook);
    if (!stopped_ && !reopen_now) co_await Pause(options_.reopenDelay);
  }
}

void ResourceWatcher::ProcessBatches() {
  std::vector<WatchEvent> buffer;
  buffer.reserve(options_.maxBatchSize);
  auto next_tick = std::chrono::steady_clock::now() + options_.batchWindow;
  std::unique_lock lk(queue_mu_);
  while (true) {
    queue_cv_.wait_until(lk, next_tick, [&] { return stopped_ || !queue_.empty(); });
    if (stopped_) break;
    while (!queue_.empty()) {
      buffer.push_back(std::move(queue_.front()));
      queue_.pop_front();
      if (buffer.size() >= options_.maxBatchSize) {
        lk.unlock();
        ExecuteBatch(buffer);
        buffer.clear();
        lk.lock();
      }
    }
    if (std::chrono::steady_clock::now() >= next_tick) {
      next_tick = std::chrono::steady_clock::now() + options_.batchWindow;
      if (!buffer.empty()) {
        lk.unlock();
        ExecuteBatch(buffer);
        buffer.clear();
        lk.lock();
      }
    }
  }
  lk.unlock();
  // On stop: what the buffer holds is applied; the queue is dropped.
  if (!buffer.empty()) ExecuteBatch(buffer);
}

void ResourceWatcher::ExecuteBatch(const std::vector<WatchEvent>& events) {
  if (events.empty()) return;
  std::vector<IndexOp> ops;
  std::map<std::string, std::string> versions;  // the last of each type's in the batch
  uint64_t changes = 0;                         // events other than marks
  for (const auto& e : events) {
    if (!e.ResumeVersion.empty()) versions[e.Resource.ResourceType] = e.ResumeVersion;
    // A list's objects are the state the watch starts from, not changes it synced.
    if (!e.Type.empty() && !e.FromList) ++changes;
    if (e.Type == "ADDED" || e.Type == "MODIFIED")
      ops.push_back(IndexOp{IndexOp::Kind::kPut, {}, e.Resource, e.Replace});
    else if (e.Type == "DELETED")
      ops.push_back(IndexOp{IndexOp::Kind::kDelete, e.Resource.ID, std::nullopt});
  }
  if (ops.empty() && versions.empty()) return;
  if (auto applied = index_->Apply(ops, 0, versions); !applied) {
    Log(LevelError, {}, applied.error(), "failed to execute watch batch");
    return;
  }
  if (ops.empty()) return;
  std::unique_lock lk(mu_);
  eventsProcessed_ += changes;
  lastEventTime_ = Clock::now();
}

}  // namespace zephranox::searchindex
