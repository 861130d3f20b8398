#include "pkg/searchindex/watcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <map>

#include "pkg/logger/logger.h"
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
                                 std::vector<search::APIResource> resources,
                                 std::vector<std::string> namespaces, WatcherOptions options)
    : index_(std::move(index)),
      clients_(std::move(clients)),
      resources_(std::move(resources)),
      namespaces_(namespaces.begin(), namespaces.end()),
      options_(options) {}

ResourceWatcher::~ResourceWatcher() { Stop(); }

void ResourceWatcher::Start() {
  // A watcher replaced before it started (two builds of one cluster at once) stays stopped:
  // starting it then would leave tasks and a thread that nothing joins.
  std::lock_guard life(life_mu_);
  if (stopped_) return;
  batcher_ = std::thread([this] { ProcessBatches(); });
  auto exec = clients_->Rest()->transport().executor();
  for (const auto& r : resources_)
    tasks_.push_back(asio::co_spawn(exec, WatchResource(r), asio::use_future));
  Log(LevelInfo,
      {{"resourceTypes", std::to_string(resources_.size())},
       {"namespaces", std::to_string(namespaces_.size())}},
      nullptr, "started resource watchers");
}

void ResourceWatcher::Stop() {
  if (stopped_.exchange(true)) return;
  std::lock_guard life(life_mu_);
  cancel_->Cancel();
  queue_cv_.notify_all();
  for (auto& t : tasks_) {
    try {
      t.get();
    } catch (const std::exception& e) {
      Log(LevelError, {}, zx::Error(e.what()), "resource watcher ended with an exception");
    }
  }
  tasks_.clear();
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

asio::awaitable<void> ResourceWatcher::WatchResource(search::APIResource resource) {
  std::unique_ptr<kube::ListerWatcher> lw = clients_->ListerWatcher(
      clusters::InformerSpec{.gvr = resource.gvr(), .ns = "", .metadata_only = true});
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
  while (!stopped_) {
    if (rv.empty()) {
      // A first list, or a re-list after a 410: every object again, and deletes for the ids the
      // index holds that the cluster no longer has.
      auto list = co_await lw->List(cancel_);
      if (stopped_) break;
      if (!list) {
        Log(LevelError, {{"resource", resource.Resource}}, list.error(),
            "failed to create watcher, retrying");
        co_await Pause(options_.retryDelay);
        continue;
      }
      std::set<std::string> seen;
      bool going = true;
      for (const auto& item : list->items) {
        ResourceDocument doc = MapResourceToDocument(item, resource);
        if (!Wanted(doc)) continue;
        seen.insert(doc.ID);
        // Named first: a temporary inside co_await is destroyed twice by g++ 12.
        WatchEvent event{"ADDED", std::move(doc), {}};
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
          WatchEvent event{"DELETED", std::move(gone), {}};
          if (!(co_await Push(std::move(event)))) {
            going = false;
            break;
          }
        }
      }
      if (!going) break;
      rv = list->resource_version;
      if (rv.empty()) rv = "0";
      if (!(co_await Push(mark(rv)))) break;
    }
    auto watch = co_await lw->Watch(rv, cancel_);
    if (stopped_) break;
    if (!watch) {
      if (kube::IsGone(watch.error())) {
        rv.clear();
        continue;
      }
      Log(LevelError, {{"resource", resource.Resource}}, watch.error(),
          "failed to create watcher, retrying");
      co_await Pause(options_.retryDelay);
      continue;
    }
    // The hook owns the stream too: Stop() runs the hooks after it took them out of the
    // cancellation, so this coroutine may already have ended the watch (woken by another hook,
    // such as the transport's own for this request) and let go of its stream.
    std::shared_ptr<kube::WatchStream> stream = std::move(*watch);
    const auto hook = cancel_->Register([stream] { stream->Cancel(); });
    bool reopen_now = false;
    while (!stopped_) {
      auto next = co_await stream->Next();
      if (!next) {
        if (kube::IsGone(next.error())) {
          rv.clear();
          reopen_now = true;
        }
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
    if (!e.Type.empty()) ++changes;
    if (e.Type == "ADDED" || e.Type == "MODIFIED")
      ops.push_back(IndexOp{IndexOp::Kind::kPut, {}, e.Resource});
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
