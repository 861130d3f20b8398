#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// Throttling of stream set-ups per stream key.
namespace zephranox::multiplexer {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct ThrottleOptions {
  int free_attempts = 5;                   // attempts without back-off
  std::chrono::seconds step{2};            // back-off per attempt past the free ones
  std::chrono::seconds max_backoff{300};   // back-off cap
  int refuse_at = 10;                      // attempts from which a key is refused
  std::chrono::seconds forget_after{300};  // a record older than this is dropped
};

// The set-up attempts of each stream key. A key may start attempts 1 to 5 at once; the 6th
// blocks further attempts for 2 s, the 7th for 4 s, ...; from the 10th on the key is refused
// until more than 300 s have passed since its last attempt. A successful set-up clears the key.
// Thread-safe.
class ConnectionThrottle {
 public:
  explicit ConnectionThrottle(Clock clock, ThrottleOptions options = {})
      : clock_(std::move(clock)), options_(options) {}

  bool shouldAllowConnection(const std::string& key);
  void recordConnectionAttempt(const std::string& key);
  void clearConnectionThrottle(const std::string& key);

 private:
  struct Record {
    int attempts = 0;
    std::chrono::steady_clock::time_point lastAttempt{};
    std::chrono::steady_clock::time_point backoffUntil{};
  };
  Clock clock_;
  ThrottleOptions options_;
  std::mutex mu_;
  std::map<std::string, Record> records_;  // guarded by mu_
};

}  // namespace zephranox::multiplexer
