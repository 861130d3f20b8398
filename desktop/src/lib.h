#pragma once

namespace app_lib {

inline constexpr const char* kLogTarget = "app_lib";

// Builds the desktop application on the framework and runs it until it exits. Returns
// the process's exit status.
int run();

}  // namespace app_lib
