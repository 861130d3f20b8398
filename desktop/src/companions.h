#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zx/base/result.h"

namespace app_lib {

inline constexpr std::string_view kMainLogTarget = "zephranox";

// The home folder: HOME when set and not empty, else the user database, else ".".
std::string HomeFolder();

// The per-user log folder: "<home>/Library/Logs/<identifier>" on macOS; on Linux the XDG
// state folder ($XDG_STATE_HOME, else "<home>/.local/state") joined with the identifier.
std::string LogFolder(const std::string& identifier);

struct Companion {
  std::string name;  // the log file stem
  std::string path;
  std::chrono::milliseconds head_start;
};

// The two companions in start order. On macOS inside the installed bundle; on Linux the
// same layout under the folder of this executable, or under ZEPHRANOX_RESOURCES_DIR.
// ZEPHRANOX_COMPANION_WAIT_MS, when set, replaces both head starts (for tests).
std::vector<Companion> Companions();

// The extra executable folders for a child's PATH, home-based ones only with `home`.
std::vector<std::string> ExtraPathFolders(const std::optional<std::string>& home);

// The child's PATH: the own PATH's absolute entries in order, then each extra folder
// that `exists` and is not listed yet (exact text).
std::string BuildChildPath(const std::optional<std::string>& own_path,
                           const std::vector<std::string>& extras,
                           const std::function<bool(const std::string&)>& exists);

// Starts `path` with no arguments, its output in "<name>.log" and "<name>-error.log" of
// `log_folder` (both emptied first), with the widened PATH. Returns the child's id.
zx::Result<pid_t> spawn_hidden_process(const std::string& path, const std::string& name,
                                       const std::string& log_folder);

// The exit clean-up line for one port: kills what listens on it.
std::string PortCleanupCommand(int port);
// The ports whose listeners the exit clean-up stops: the service's, then the
// orchestrator's. ZEPHRANOX_COMPANION_PORTS ("a,b") replaces them (for tests).
std::vector<int> CleanupPorts();
// Runs `sh -c <line>` and waits; every failure is ignored.
void RunShell(const std::string& line);

}  // namespace app_lib
