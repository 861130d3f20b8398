#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

// The process's stop signals, handed on to every part that wants to see them. A blocked signal
// reaches only one sigwait, so the service's main loop is the one reader: it passes each SIGINT
// or SIGTERM it takes to Deliver, and each subscriber gets it.
namespace zx {

class SignalFanout {
 public:
  using Subscriber = std::function<void(int sig)>;

  // Adds a subscriber; it is called on the delivering thread and must not block. The
  // subscription stays until Unsubscribe.
  std::uint64_t Subscribe(Subscriber fn);
  void Unsubscribe(std::uint64_t id);
  // Hands the signal to every subscriber, in subscription order.
  void Deliver(int sig);

 private:
  std::mutex mu_;
  std::uint64_t next_id_ = 1;                        // guarded by mu_
  std::map<std::uint64_t, Subscriber> subscribers_;  // guarded by mu_
};

// The fan-out of the process's SIGINT and SIGTERM.
SignalFanout& ProcessSignals();

}  // namespace zx
