#pragma once

#include <sys/types.h>

#include <vector>

#include "start_waits.h"

namespace app_lib {

inline constexpr const char* kLogTarget = "app_lib";

// Makes SIGTERM and SIGINT end the application the way closing "main" does, the exit clean-up
// included. Call it before the first child starts. The signals are only noted when they arrive
// (async-signal-safe) and acted on by the main loop; one that comes before the loop runs is acted
// on as soon as it does.
void HandleExitSignals();

// Builds the desktop application on the framework and runs it until it exits. `started` are
// the companion programs as the start left them: the exit clean-up stops those that run, and
// nothing else; the splash page's pauses look at them. Returns the process's exit status.
int run(std::vector<StartedCompanion> started);

}  // namespace app_lib
