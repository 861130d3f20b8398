/*
 * Keeps an attempt count and a back-off deadline per key, all under one mutex. Asking for
 * permission counts nothing, so a caller must also record each attempt for the limits to take
 * hold.
 */
#include "pkg/multiplexer/throttle.h"

#include <algorithm>

namespace zephranox::multiplexer {

bool ConnectionThrottle::shouldAllowConnection(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return true;
  const auto now = clock_();
  if (now < it->second.backoffUntil) return false;
  if (now - it->second.lastAttempt <= options_.forget_after)
    return it->second.attempts < options_.refuse_at;
  // Dropping the record resets the count as well as the deadline, so the next recorded attempt is
  // number 1 again.
  records_.erase(it);
  return true;
}

void ConnectionThrottle::recordConnectionAttempt(const std::string& key) {
  std::lock_guard lk(mu_);
  const auto now = clock_();
  Record& r = records_[key];
  r.attempts += 1;
  r.lastAttempt = now;
  if (r.attempts > options_.free_attempts) {
    auto backoff = std::min<std::chrono::steady_clock::duration>(
        options_.step * (r.attempts - options_.free_attempts), options_.max_backoff);
    r.backoffUntil = now + backoff;
  }
}

void ConnectionThrottle::clearConnectionThrottle(const std::string& key) {
  std::lock_guard lk(mu_);
  records_.erase(key);
}

}  // namespace zephranox::multiplexer
