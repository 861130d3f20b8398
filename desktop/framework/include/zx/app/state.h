#pragma once

#include <memory>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace zx::app {

// Typed shared states, one instance per type. Thread-safe. States are never removed.
class StateStore {
 public:
  // Stores `value` as the state of type T. False (and nothing stored) when T is already managed.
  template <typename T>
  bool Manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)))
        .second;
  }
  // The state of type T, or nullptr when T is not managed.
  template <typename T>
  std::shared_ptr<T> Get() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;  // guarded by mutex_
};

}  // namespace zx::app
