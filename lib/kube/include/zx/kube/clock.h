#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace zx::kube {

// The time source of timed waits in this layer, so that tests can step time by hand.
class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;

  // Waits on `cv` (with `lock` held on entry and exit) until it is notified or `deadline` has
  // come. May wake early; callers re-check their condition.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline) = 0;

  // Calls `fn` after every change of time that did not happen by itself (a fake clock's Step).
  // A waiter that uses WaitUntil must register here and notify its condition variable from
  // `fn` under its own lock. The real clock never calls it.
  virtual std::uint64_t OnStep(std::function<void()> fn) { return 0; }
  virtual void RemoveOnStep(std::uint64_t id) {}

  // The process's steady clock.
  static Clock& Real();
};

// A clock that moves only when told to. Thread-safe.
class FakeClock : public Clock {
 public:
  FakeClock() : now_(TimePoint() + std::chrono::hours(1)) {}

  TimePoint Now() const override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override;
  std::uint64_t OnStep(std::function<void()> fn) override;
  void RemoveOnStep(std::uint64_t id) override;

  void Step(Duration d);
  // The number of threads now inside WaitUntil (for tests that must know a waiter is parked).
  int waiters() const;

 private:
  mutable std::mutex mu_;
  TimePoint now_;                                        // guarded by mu_
  int waiters_ = 0;                                      // guarded by mu_
  std::uint64_t next_id_ = 1;                            // guarded by mu_
  std::map<std::uint64_t, std::function<void()>> subs_;  // guarded by mu_
};

}  // namespace zx::kube
