/*
 * Lets a caller block until a start-up condition holds or its time is up. Wait turns the given
 * name into a test and repeats it about every 10 ms, while MainLoaded sets a flag and wakes the
 * waiting threads early.
 */
#include "start_waits.h"

#include <algorithm>
#include <functional>

#include "companions.h"

namespace app_lib {
namespace {

// How often the companions' ports and processes are looked at during a wait.
constexpr std::chrono::milliseconds kLook{10};

bool Gone(const StartedCompanion& c) { return !c.pid || HasExited(*c.pid); }

}  // namespace

void StartWaits::MainLoaded() {
  {
    std::lock_guard lock(mu_);
    main_loaded_ = true;
  }
  changed_.notify_all();  // a wait that misses it sees the flag at its next look
}

zx::Result<bool> StartWaits::Wait(std::string_view until, std::chrono::milliseconds limit) {
  std::function<bool()> met;
  if (until == "main") {
    met = [this] { return main_loaded_.load(); };
  } else if (until == "companions") {
    met = [this] {
      return std::all_of(companions_.begin(), companions_.end(), [](const StartedCompanion& c) {
        return Gone(c) || AcceptsConnections(c.port);
      });
    };
  } else {
    // The iterator stays valid during the wait because companions_ is not changed after
    // construction.
    auto c = std::find_if(companions_.begin(), companions_.end(),
                          [&](const StartedCompanion& c) { return c.name == until; });
    if (c == companions_.end()) return zx::Error("unknown wait: " + std::string(until));
    const bool up_before = AcceptsConnections(c->port);
    met = [c, up_before] { return Gone(*c) || (!up_before && AcceptsConnections(c->port)); };
  }
  limit = std::clamp(limit, std::chrono::milliseconds(0), kLongest);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Tested before the deadline, so even a limit of 0 gets one look.
    if (met()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock lock(mu_);
    // Never sleeps past the deadline: with 4 ms left it waits 4 ms, not 10.
    changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kLook, deadline - now));
  }
}

}  // namespace app_lib
