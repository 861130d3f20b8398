/*
 * Hands a signal number to every current subscriber, with one fan-out shared by the whole process.
 */
#include "zx/base/signals.h"

#include <vector>

namespace zx {

std::uint64_t SignalFanout::Subscribe(Subscriber fn) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  subscribers_.emplace(id, std::move(fn));
  return id;
}

void SignalFanout::Unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mu_);
  subscribers_.erase(id);
}

void SignalFanout::Deliver(int sig) {
  std::vector<Subscriber> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, fn] : subscribers_) targets.push_back(fn);
  }
  // Called on copies after the lock is released, so a callback may subscribe or unsubscribe
  // without deadlock.
  for (const auto& fn : targets) fn(sig);
}

SignalFanout& ProcessSignals() {
  static SignalFanout fanout;
  return fanout;
}

}  // namespace zx
