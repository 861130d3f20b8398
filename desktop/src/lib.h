#pragma once

#include <sys/types.h>

#include <vector>

namespace app_lib {

inline constexpr const char* kLogTarget = "app_lib";

// Makes SIGTERM and SIGINT end the application the way closing "main" does, the exit clean-up
// included. Call it before the first child starts. The signals are only noted when they arrive
// (async-signal-safe) and acted on by the main loop; one that comes before the loop runs is acted
// on as soon as it does.
void HandleExitSignals();

// Builds the desktop application on the framework and runs it until it exits. `children` are
// the companion programs started before it: the exit clean-up stops them, and nothing else.
// Returns the process's exit status.
int run(std::vector<pid_t> children);

}  // namespace app_lib
