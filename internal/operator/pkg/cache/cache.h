#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "zx/base/result.h"

// A process-local key/value store with an optional expiry per entry.
namespace zephranox::cache {

using Clock = std::function<std::chrono::system_clock::time_point()>;
using Duration = std::chrono::nanoseconds;

// The text of the one error the cache gives.
inline constexpr const char* kNotFoundText = "key not found";
inline zx::Error ErrNotFound() {
  return zx::Error(kNotFoundText).WithCode(zx::ErrorCode::kNotFound);
}

// Ten seconds between two clean-up passes.
inline constexpr std::chrono::seconds cleanUpInterval{10};

template <typename T>
class Cache {
 public:
  virtual ~Cache() = default;
  // Removes the entry; an absent key is no error.
  virtual zx::Status Delete(const std::string& key) = 0;
  // The value of a live entry, or ErrNotFound.
  virtual zx::Result<T> Get(const std::string& key) const = 0;
  // Every live entry whose key the predicate accepts (all when it is empty).
  virtual std::unordered_map<std::string, T> GetAll(
      const std::function<bool(const std::string&)>& select = {}) const = 0;
  // Stores an entry that never expires.
  virtual zx::Status Set(const std::string& key, T value) = 0;
  // Stores an entry that expires after ttl; a ttl of 0 never expires, a negative one is expired.
  virtual zx::Status SetWithTTL(const std::string& key, T value, Duration ttl) = 0;
  // Renews the expiry of a live entry to now + ttl; an expired entry stays as it is.
  virtual zx::Status UpdateTTL(const std::string& key, Duration ttl) = 0;
};

struct Options {
  std::chrono::milliseconds clean_up_interval = cleanUpInterval;
  // The time source; tests pass their own.
  Clock clock = [] { return std::chrono::system_clock::now(); };
};

template <typename T>
class cacheImpl final : public Cache<T> {
 public:
  explicit cacheImpl(Options options) : options_(std::move(options)) {
    cleaner_ = std::thread([this] { CleanUpLoop(); });
  }
  ~cacheImpl() override {
    {
      std::lock_guard<std::mutex> lk(stop_mutex_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    cleaner_.join();
  }

  zx::Status Delete(const std::string& key) override {
    std::unique_lock lk(lock_);
    store_.erase(key);
    return zx::Ok();
  }

  zx::Result<T> Get(const std::string& key) const override {
    std::shared_lock lk(lock_);
    auto it = store_.find(key);
    if (it == store_.end() || !Live(it->second, Now())) return ErrNotFound();
    return it->second.value;
  }

  std::unordered_map<std::string, T> GetAll(
      const std::function<bool(const std::string&)>& select = {}) const override {
    std::shared_lock lk(lock_);
    const auto now = Now();
    std::unordered_map<std::string, T> out;
    for (const auto& [key, entry] : store_) {
      if (select && !select(key)) continue;
      if (Live(entry, now)) out.emplace(key, entry.value);
    }
    return out;
  }

  zx::Status Set(const std::string& key, T value) override {
    return SetWithTTL(key, std::move(value), Duration::zero());
  }

  zx::Status SetWithTTL(const std::string& key, T value, Duration ttl) override {
    std::unique_lock lk(lock_);
    cacheValue entry{std::move(value), std::nullopt};
    if (ttl != Duration::zero()) entry.expiresAt = Now() + ttl;
    store_.insert_or_assign(key, std::move(entry));
    return zx::Ok();
  }

  zx::Status UpdateTTL(const std::string& key, Duration ttl) override {
    std::unique_lock lk(lock_);
    auto it = store_.find(key);
    if (it == store_.end()) return ErrNotFound();
    const auto now = Now();
    if (Live(it->second, now)) it->second.expiresAt = now + ttl;
    return zx::Ok();
  }

  // One clean-up pass: removes every entry whose expiry lies strictly before now.
  void CleanUp() {
    std::unique_lock lk(lock_);
    const auto now = Now();
    for (auto it = store_.begin(); it != store_.end();) {
      if (it->second.expiresAt && *it->second.expiresAt < now) {
        it = store_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The number of entries held, expired ones included (for tests of the clean-up).
  size_t StoredCount() const {
    std::shared_lock lk(lock_);
    return store_.size();
  }

 private:
  struct cacheValue {
    T value;
    // Absent: never expires.
    std::optional<std::chrono::system_clock::time_point> expiresAt;
  };

  std::chrono::system_clock::time_point Now() const { return options_.clock(); }
  static bool Live(const cacheValue& v, std::chrono::system_clock::time_point now) {
    return !v.expiresAt || *v.expiresAt > now;
  }

  void CleanUpLoop() {
    std::unique_lock<std::mutex> lk(stop_mutex_);
    while (!stopping_) {
      if (stop_cv_.wait_for(lk, options_.clean_up_interval, [this] { return stopping_; })) break;
      lk.unlock();
      CleanUp();
      lk.lock();
    }
  }

  const Options options_;
  mutable std::shared_mutex lock_;  // guards store_
  std::unordered_map<std::string, cacheValue> store_;

  std::mutex stop_mutex_;  // guards stopping_
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread cleaner_;
};

// A new cache with its clean-up task running; the task ends when the cache is destroyed.
template <typename T>
std::shared_ptr<cacheImpl<T>> New(Options options = {}) {
  return std::make_shared<cacheImpl<T>>(std::move(options));
}

}  // namespace zephranox::cache
