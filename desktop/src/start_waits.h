#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zx/base/result.h"

namespace app_lib {

// A companion as the start left it.
struct StartedCompanion {
  std::string name;          // "orchestrator" or "operator", as in Companions()
  std::optional<pid_t> pid;  // none: its start failed
  int port;                  // where it accepts connections once it is up
};

// What the splash page's pauses end on besides their time: the companions coming up or going
// away, and the page of "main" having loaded. Each pause still ends at its own limit, so the
// page never waits longer than it would without them.
class StartWaits {
 public:
  // The longest one wait lasts, whatever the page asks for.
  static constexpr std::chrono::milliseconds kLongest{10000};

  explicit StartWaits(std::vector<StartedCompanion> companions)
      : companions_(std::move(companions)) {}

  // Notes that "main" has finished loading its page (any thread).
  void MainLoaded();

  // Blocks until `until` holds, or `limit` (at most kLongest; a negative one is none) has
  // passed: true when it held. `until` is one of
  //   "companions": every companion accepts connections or is gone (exited, or never started);
  //   "main": "main" has loaded its page;
  //   a companion's name: that companion is gone, or starts accepting connections (one that
  //     already accepts when the wait begins does not end it: it answered, just not well).
  // Any other name is an error. The companions' processes are never reaped here.
  zx::Result<bool> Wait(std::string_view until, std::chrono::milliseconds limit);

 private:
  std::vector<StartedCompanion> companions_;
  std::atomic<bool> main_loaded_{false};
  // Wakes the waits when "main" has loaded; the ports are looked at without holding it.
  std::mutex mu_;
  std::condition_variable changed_;
};

}  // namespace app_lib
