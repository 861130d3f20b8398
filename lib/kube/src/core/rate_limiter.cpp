/*
 * Paces requests by letting the token balance go negative: Reserve books a token under the lock,
 * and Throttle waits out the debt with the lock released.
 */
#include "rate_limiter.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport_impl.h"

namespace zx::kube::transport_internal {

RateLimiter::RateLimiter(double qps, int burst)
    : qps_(qps), burst_(std::max(1, burst)), tokens_(burst_) {}

std::chrono::nanoseconds RateLimiter::Reserve() {
  if (qps_ <= 0) return {};
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  tokens_ = std::min<double>(burst_, tokens_ + elapsed * qps_);
  tokens_ -= 1;
  if (tokens_ >= 0) return {};
  // At 5 qps a balance of -1 waits 200 ms; a caller right behind it, at -2, waits 400 ms.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(-tokens_ / qps_ * 1e9));
}

asio::awaitable<void> TransportImpl::Throttle() {
  auto wait = limiter_.Reserve();
  if (wait.count() > 0) {
    asio::steady_timer timer(strand_, wait);
    // An aborted wait returns its error as a value instead of throwing, and the token stays spent.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace zx::kube::transport_internal
