#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zx/base/result.h"

// Labelled counters and the registry that holds them by name. Nothing here exposes them over
// the network; a registry is read only through Gather().
namespace zx::metrics {

// A counter with one value per combination of label values. Thread-safe.
class CounterVec {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> label_names);

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& label_names() const { return label_names_; }

  // Adds one to the value of these label values (given in the order of label_names; a missing
  // value counts as empty, extra ones are ignored).
  void Inc(const std::vector<std::string>& label_values);
  // The value of these label values as a counter of its own, for callers that count the same
  // labels often; it lives as long as this CounterVec.
  std::atomic<std::uint64_t>& WithLabelValues(const std::vector<std::string>& label_values);
  // The current value of these label values (0 when never counted).
  std::uint64_t Value(const std::vector<std::string>& label_values) const;
  // Every counted combination with its value.
  std::map<std::vector<std::string>, std::uint64_t> Values() const;

 private:
  std::vector<std::string> Normalise(const std::vector<std::string>& label_values) const;

  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;
  mutable std::mutex mu_;
  // The map is guarded by mu_; each value is atomic and its node never moves.
  std::map<std::vector<std::string>, std::atomic<std::uint64_t>> values_;
};

// Counters by name. Thread-safe.
class Registry {
 public:
  // Files the counter; fails with kAlreadyExists when a counter of that name is filed already.
  Status Register(std::shared_ptr<CounterVec> counter);
  // The counter of that name, null when none is filed.
  std::shared_ptr<CounterVec> Find(const std::string& name) const;
  std::vector<std::shared_ptr<CounterVec>> Gather() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<CounterVec>> counters_;  // guarded by mu_
};

// The process-wide registry.
Registry& DefaultRegistry();

}  // namespace zx::metrics
