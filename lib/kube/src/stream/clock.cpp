/*
 * Gives waiting code a clock it can read and sleep on: steady time, or a fake time that moves only
 * when Step is called. A fake wait ends on a notification and not on its deadline. So a waiter
 * needs an OnStep subscription that notifies its condition variable, and must look at the time
 * again after it wakes.
 */
#include "zx/kube/clock.h"

#include <vector>

namespace zx::kube {
namespace {

class RealClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

Clock& Clock::Real() {
  static RealClock clock;
  return clock;
}

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          TimePoint deadline) {
  {
    // mu_ is held only for the check and the count, because Step needs it to move the time while
    // this thread waits.
    std::lock_guard g(mu_);
    if (now_ >= deadline) return;
    ++waiters_;
  }
  // Woken by the waiter's own OnStep subscription, or by any other notification.
  cv.wait(lock);
  std::lock_guard g(mu_);
  --waiters_;
}

std::uint64_t FakeClock::OnStep(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  subs_.emplace(next_id_, std::move(fn));
  return next_id_++;
}

void FakeClock::RemoveOnStep(std::uint64_t id) {
  std::lock_guard lock(mu_);
  subs_.erase(id);
}

void FakeClock::Step(Duration d) {
  std::vector<std::function<void()>> subs;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    // The callbacks are copied so that they run after mu_ is released; one that calls Now or
    // RemoveOnStep would otherwise deadlock.
    for (auto& [id, fn] : subs_) subs.push_back(fn);
  }
  for (auto& fn : subs) fn();
}

int FakeClock::waiters() const {
  std::lock_guard lock(mu_);
  return waiters_;
}

}  // namespace zx::kube
