/*
 * Keeps named counters, split by label values, and a registry that finds them by name. Each of the
 * two classes guards its map with a mutex, but the counts are atomics, so an increment needs the
 * lock only to find its entry. The registry hands out shared pointers, and its lock is not held
 * while a caller reads the counters.
 */
#include "zx/base/metrics.h"

#include "zx/base/error_code.h"

namespace zx::metrics {

CounterVec::CounterVec(std::string name, std::string help, std::vector<std::string> label_names)
    : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {}

std::vector<std::string> CounterVec::Normalise(const std::vector<std::string>& label_values) const {
  std::vector<std::string> out(label_names_.size());
  // Missing labels stay empty and extra ones are dropped: with two label names, {x} and {x, ""}
  // mean the same counter.
  for (size_t i = 0; i < out.size() && i < label_values.size(); ++i) out[i] = label_values[i];
  return out;
}

void CounterVec::Inc(const std::vector<std::string>& label_values) {
  ++WithLabelValues(label_values);
}

std::atomic<std::uint64_t>& CounterVec::WithLabelValues(
    const std::vector<std::string>& label_values) {
  auto key = Normalise(label_values);
  std::lock_guard lock(mu_);
  // The caller uses this reference after the lock is released, so entries must not be erased from
  // the map.
  return values_.try_emplace(std::move(key), 0).first->second;
}

std::uint64_t CounterVec::Value(const std::vector<std::string>& label_values) const {
  auto key = Normalise(label_values);
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? 0 : it->second.load();
}

std::map<std::vector<std::string>, std::uint64_t> CounterVec::Values() const {
  std::lock_guard lock(mu_);
  std::map<std::vector<std::string>, std::uint64_t> out;
  // Increments can go on during the copy, so the counts need not belong to one instant.
  for (const auto& [k, v] : values_) out.emplace(k, v.load());
  return out;
}

Status Registry::Register(std::shared_ptr<CounterVec> counter) {
  std::lock_guard lock(mu_);
  // Copied first, because the error message needs the name after counter has been moved from.
  const std::string name = counter->name();
  if (!counters_.emplace(name, std::move(counter)).second)
    return Error("duplicate metrics collector registration attempted: " + name)
        .WithCode(ErrorCode::kAlreadyExists);
  return Ok();
}

std::shared_ptr<CounterVec> Registry::Find(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = counters_.find(name);
  return it == counters_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<CounterVec>> Registry::Gather() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<CounterVec>> out;
  for (const auto& [name, c] : counters_) out.push_back(c);
  return out;
}

Registry& DefaultRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace zx::metrics
