#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zx/kube/clock.h"

namespace zx::kube {

// The delay before a rate-limited re-add: the larger of a per-item exponential back-off
// (base x 2^n after n re-adds, capped) and a token bucket shared by the whole queue. Not
// thread-safe on its own; the queue calls it under its lock.
template <typename T, typename Hash = std::hash<T>>
class RateLimiter {
 public:
  struct Options {
    Clock::Duration base_delay = std::chrono::milliseconds(5);
    Clock::Duration max_delay = std::chrono::seconds(1000);
    double bucket_rate = 10;    // tokens per second
    double bucket_burst = 100;  // bucket size, full at start
  };

  explicit RateLimiter(Clock& clock, Options options = {})
      : clock_(clock), options_(options), tokens_(options.bucket_burst), last_(clock.Now()) {}

  Clock::Duration When(const T& item) {
    int n = failures_[item]++;
    Clock::Duration backoff = options_.max_delay;
    double factor = std::ldexp(1.0, std::min(n, 62));
    double ticks = static_cast<double>(options_.base_delay.count()) * factor;
    if (ticks < static_cast<double>(options_.max_delay.count())) {
      backoff = Clock::Duration(static_cast<Clock::Duration::rep>(ticks));
    }
    return std::max(backoff, BucketDelay());
  }
  void Forget(const T& item) { failures_.erase(item); }
  int NumRequeues(const T& item) const {
    auto it = failures_.find(item);
    return it == failures_.end() ? 0 : it->second;
  }

 private:
  // Takes one token, going into debt when the bucket is empty; the debt is the delay.
  Clock::Duration BucketDelay() {
    Clock::TimePoint now = clock_.Now();
    double elapsed = std::chrono::duration<double>(now - last_).count();
    if (elapsed > 0) {
      tokens_ = std::min(options_.bucket_burst, tokens_ + elapsed * options_.bucket_rate);
      last_ = now;
    }
    tokens_ -= 1;
    if (tokens_ >= 0) return Clock::Duration::zero();
    return std::chrono::duration_cast<Clock::Duration>(
        std::chrono::duration<double>(-tokens_ / options_.bucket_rate));
  }

  Clock& clock_;
  Options options_;
  std::unordered_map<T, int, Hash> failures_;
  double tokens_;
  Clock::TimePoint last_;
};

// The controller work queue, rate-limited and delaying:
// - an item added while it waits in the queue (or in its delay) is not queued a second time;
// - an item added while a worker processes it is queued again only when the worker calls Done;
// - Get blocks until an item is ready or the queue shuts down;
// - after ShutDown, Add is ignored, delayed items are dropped, and Get hands out what was
//   already queued before it reports the end.
// Thread-safe. Items are copied in and out.
template <typename T, typename Hash = std::hash<T>>
class RateLimitingQueue {
 public:
  using Limiter = RateLimiter<T, Hash>;

  explicit RateLimitingQueue(Clock& clock = Clock::Real(), typename Limiter::Options options = {})
      : clock_(clock), limiter_(clock, options) {
    step_id_ = clock_.OnStep([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  ~RateLimitingQueue() {
    clock_.RemoveOnStep(step_id_);
    ShutDown();
  }
  RateLimitingQueue(const RateLimitingQueue&) = delete;
  RateLimitingQueue& operator=(const RateLimitingQueue&) = delete;

  void Add(const T& item) {
    std::lock_guard lock(mu_);
    AddLocked(item);
  }

  // Adds the item once `delay` has passed; a zero or negative delay adds it now. An item that
  // already waits keeps the earlier of its two times.
  void AddAfter(const T& item, Clock::Duration delay) {
    std::lock_guard lock(mu_);
    if (shutting_down_) return;
    if (delay <= Clock::Duration::zero()) {
      AddLocked(item);
      return;
    }
    Clock::TimePoint ready = clock_.Now() + delay;
    auto [it, inserted] = waiting_.try_emplace(item, ready);
    if (!inserted) {
      if (ready >= it->second) return;
      it->second = ready;
    }
    cv_.notify_all();
  }

  void AddRateLimited(const T& item) {
    Clock::Duration delay;
    {
      std::lock_guard lock(mu_);
      delay = limiter_.When(item);
    }
    AddAfter(item, delay);
  }
  void Forget(const T& item) {
    std::lock_guard lock(mu_);
    limiter_.Forget(item);
  }
  int NumRequeues(const T& item) const {
    std::lock_guard lock(mu_);
    return limiter_.NumRequeues(item);
  }

  // The next item, marked as being processed; none once the queue is shut down and empty.
  std::optional<T> Get() {
    std::unique_lock lock(mu_);
    for (;;) {
      MoveReadyLocked();
      if (!queue_.empty()) {
        T item = std::move(queue_.front());
        queue_.pop_front();
        dirty_.erase(item);
        processing_.insert(item);
        return item;
      }
      if (shutting_down_) return std::nullopt;
      if (waiting_.empty()) {
        cv_.wait(lock);
      } else {
        clock_.WaitUntil(cv_, lock, EarliestLocked());
      }
    }
  }

  // Ends the processing of an item from Get; re-queues it when it was added meanwhile.
  void Done(const T& item) {
    std::lock_guard lock(mu_);
    processing_.erase(item);
    if (dirty_.count(item) != 0) {
      queue_.push_back(item);
      cv_.notify_one();
    }
  }

  void ShutDown() {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    waiting_.clear();
    cv_.notify_all();
  }
  bool ShuttingDown() const {
    std::lock_guard lock(mu_);
    return shutting_down_;
  }
  // Items ready to be taken (not those still delayed or being processed).
  std::size_t Len() {
    std::lock_guard lock(mu_);
    MoveReadyLocked();
    return queue_.size();
  }

 private:
  void AddLocked(const T& item) {
    if (shutting_down_) return;
    if (!dirty_.insert(item).second) return;
    if (processing_.count(item) != 0) return;
    queue_.push_back(item);
    cv_.notify_one();
  }
  void MoveReadyLocked() {
    if (waiting_.empty()) return;
    Clock::TimePoint now = clock_.Now();
    std::vector<std::pair<Clock::TimePoint, T>> ready;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->second <= now) {
        ready.emplace_back(it->second, it->first);
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    std::stable_sort(ready.begin(), ready.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [t, item] : ready) AddLocked(item);
  }
  Clock::TimePoint EarliestLocked() const {
    Clock::TimePoint t = Clock::TimePoint::max();
    for (const auto& [item, ready] : waiting_) t = std::min(t, ready);
    return t;
  }

  Clock& clock_;
  std::uint64_t step_id_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Limiter limiter_;                                        // guarded by mu_
  std::deque<T> queue_;                                    // guarded by mu_
  std::unordered_set<T, Hash> dirty_;                      // guarded by mu_
  std::unordered_set<T, Hash> processing_;                 // guarded by mu_
  std::unordered_map<T, Clock::TimePoint, Hash> waiting_;  // guarded by mu_
  bool shutting_down_ = false;                             // guarded by mu_
};

}  // namespace zx::kube
