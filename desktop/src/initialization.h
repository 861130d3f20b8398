#pragma once

#include <atomic>
#include <mutex>

#include "shell_commands.h"
#include "zx/app/handle.h"

namespace app_lib {

// Whether the hand-over from the splash window to "main" has happened.
class InitializationState {
 public:
  // Runs `fn` (which sets the flag) with hand-overs one at a time.
  template <typename F>
  auto With(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(completed_);
  }
  // Sets the flag; true when it was not set before. Never waits, so the event loop may
  // call it while a hand-over on a worker waits for the event loop.
  bool MarkCompleted() { return !completed_.exchange(true); }

 private:
  std::mutex mu_;  // serialises hand-overs
  std::atomic<bool> completed_{false};
};

// Closes the splash window, then shows and focuses "main".
Reply complete_initialization(const zx::app::AppHandle& app, InitializationState& state);
// The hand-over when the splash window went away before the page asked for it. Main
// thread only.
void HandOverAfterSplashClosed(const zx::app::AppHandle& app, InitializationState& state);

Reply get_cwd();

}  // namespace app_lib
