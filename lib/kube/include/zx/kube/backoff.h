#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <utility>

namespace zx::kube {

// The delay before the next try of something that failed: `initial`, doubled after each
// failure and capped at `max`, with a random part of up to `jitter` times the delay added
// (still capped), so that many clients that failed together do not retry together. Reset()
// once it succeeded. Not thread-safe: one per retrying task.
class Backoff {
 public:
  struct Options {
    std::chrono::milliseconds initial{1000};
    std::chrono::milliseconds max{60000};
    double jitter = 1.0;
    // Returns a number in [0, 1); default: a pseudo-random generator of its own.
    std::function<double()> random;
  };

  explicit Backoff(Options options) : options_(std::move(options)) {
    if (!options_.random) {
      auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
      options_.random = [engine] { return std::uniform_real_distribution<double>(0, 1)(*engine); };
    }
  }

  // The delay after one more failure.
  std::chrono::milliseconds Next() {
    const double cap = static_cast<double>(options_.max.count());
    const double base = std::min(cap, static_cast<double>(options_.initial.count()) *
                                          std::ldexp(1.0, std::min(failures_, 30)));
    ++failures_;
    const double delay = std::min(cap, base * (1.0 + options_.jitter * options_.random()));
    return std::chrono::milliseconds(static_cast<std::int64_t>(delay));
  }
  void Reset() { failures_ = 0; }
  int failures() const { return failures_; }

 private:
  Options options_;
  int failures_ = 0;
};

}  // namespace zx::kube
