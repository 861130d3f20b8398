#pragma once

// The transport's client-side rate limit.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace zx::kube::transport_internal {

// Token bucket: `qps` tokens a second, at most `burst` saved. A caller that finds the bucket
// empty reserves the next token and waits for it, so waiters are served in order.
class RateLimiter {
 public:
  RateLimiter(double qps, int burst);
  // Takes a token: how long to wait before the request may go (zero: at once). Thread-safe.
  std::chrono::nanoseconds Reserve();

 private:
  const double qps_;
  const int burst_;
  std::mutex mu_;
  double tokens_;                                                                  // guarded by mu_
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();  // guarded by mu_
};

}  // namespace zx::kube::transport_internal
