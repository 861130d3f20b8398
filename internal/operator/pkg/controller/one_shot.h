#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace zephranox::controller {

// A signal that is given once and stays given: it wakes every waiter, present and future.
// Giving it again does nothing. Thread-safe.
class OneShot {
 public:
  void Give() {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
      std::lock_guard lock(mu_);
      if (given_) return;
      given_ = true;
      callbacks.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& [id, fn] : callbacks) fn();
  }
  bool Given() const {
    std::lock_guard lock(mu_);
    return given_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return given_; });
  }
  // True when given within `timeout`.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return given_; });
  }
  // Runs `fn` once the signal is given: at once, on this thread, when it is given already;
  // otherwise on the thread that gives it. Returns an id for OnGivenCancel (0 when run at once).
  std::uint64_t OnGiven(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!given_) {
        const std::uint64_t id = next_id_++;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }
  void OnGivenCancel(std::uint64_t id) {
    std::lock_guard lock(mu_);
    callbacks_.erase(id);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool given_ = false;                                        // guarded by mu_
  std::uint64_t next_id_ = 1;                                 // guarded by mu_
  std::map<std::uint64_t, std::function<void()>> callbacks_;  // guarded by mu_
};

}  // namespace zephranox::controller
