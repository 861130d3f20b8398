#pragma once

#include <sys/types.h>

#include <cstdint>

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
  std::chrono::milliseconds head_start;  // the longest the start waits for it
  int port;                              // where it accepts connections once it is up
};

// The two companions in start order: the orchestrator (port 4689, up to 10 s), then the service
// (port 4688, up to 1 s). On macOS inside the installed bundle; on Linux the same layout under the
// folder of this executable, or under ZEPHRANOX_RESOURCES_DIR.
// ZEPHRANOX_COMPANION_WAIT_MS, when set, replaces both head starts (for tests).
std::vector<Companion> Companions();

// The address the page and the application use for the companions: 127.0.0.1, never a name that
// may resolve to another family.
inline constexpr const char* kCompanionAddress = "127.0.0.1";

// A listener on a loopback port, as the kernel tells it.
struct PortHolder {
  std::string address;       // where it listens: "127.0.0.1:4688", "[::1]:4688"
  uint32_t uid = 0;          // its account
  std::optional<pid_t> pid;  // the process that holds it, where this account may see it
  std::string program;       // that process's executable, where it can be read
};

// The listeners that connections to 127.0.0.1:`port` and [::1]:`port` reach, each once (one on
// "::" that takes both families is one). None where nothing listens, or nothing can be told.
std::vector<PortHolder> PortHolders(int port);

// Whether a program of this account listens on 127.0.0.1:`port`, the address the page uses. A
// listener of another account never counts: the application does not talk to it.
bool AcceptsConnections(int port);

// What a start does about the companion's port before starting it:
//   - a listener of another account on either loopback is an error, whose text tells the user
//     which port, which account and what to do; the companion is not started then, and nothing
//     talks to that listener;
//   - an earlier start of the same companion of this account, left behind by an application
//     that ended (its parent is no running application), is stopped (SIGTERM, after `grace`
//     SIGKILL), so that the new one gets the port;
//   - any other program of this account that holds the port is only logged.
zx::Status ClaimPort(const Companion& companion, std::chrono::milliseconds grace);

// The error text of a port held by another account (see ClaimPort); empty when no listener of
// another account holds `port` now.
std::string ForeignHolderText(const Companion& companion);
// Whether the child has ended (or is not a child of this process), looked at without reaping it.
bool HasExited(pid_t child);

// How a companion's head start ended.
enum class HeadStartEnd {
  kListening,   // it accepts connections on its port
  kExited,      // its process ended (it stays unreaped for StopChildren)
  kNotStarted,  // there is no process: its start failed
  kTimedOut,    // the head start's limit passed first
};

// Waits until the companion `child` (none: its start failed) accepts connections on the loopback
// port `port` (IPv4 or IPv6), or has exited, or `limit` has passed, whichever comes first; it looks
// every few milliseconds. Without a child it returns at once. The child is never reaped here.
HeadStartEnd AwaitHeadStart(std::optional<pid_t> child, int port, std::chrono::milliseconds limit);

// The extra executable folders for a child's PATH, home-based ones only with `home`.
std::vector<std::string> ExtraPathFolders(const std::optional<std::string>& home);

// The child's PATH: the own PATH's absolute entries in order, then each extra folder
// that `exists` and is not listed yet (exact text).
std::string BuildChildPath(const std::optional<std::string>& own_path,
                           const std::vector<std::string>& extras,
                           const std::function<bool(const std::string&)>& exists);

// The one start of a companion program: `path` with no arguments, its output in "<name>.log" and
// "<name>-error.log" of `log_folder` (both emptied first, and capped as CappedLogFile with one old
// file each; a thread of ours writes them from the child's pipes), with the widened PATH, as the
// leader of a process group of its own (so that a stop reaches what it starts, and the terminal's
// Ctrl+C does not), and ending with this process however it ends (SIGKILL when this process is
// gone, a crash included). Its group is recorded (LeftBehindRecords), so that what it started is
// ended by the next start even when this process was killed. Returns the child's id.
zx::Result<pid_t> spawn_hidden_process(const std::string& path, const std::string& name,
                                       const std::string& log_folder);

// Stops the children that this process started, and nothing else: SIGTERM to each child's
// process group (or the child alone where it leads none), a wait of at most `grace` for the
// children to end, then SIGKILL to the groups of all of them, which ends the grandchildren too,
// and a wait of at most `grace` again for the children's last output to reach their log files.
// Every child is reaped. An id that is not a child of this process (never started here, or
// already reaped) is never signalled.
void StopChildren(const std::vector<pid_t>& children, std::chrono::milliseconds grace);

// Where the companions' process groups are recorded: "companions" in the private runtime folder.
std::string LeftBehindRecords();
// Ends what the companions of an earlier instance that was killed left running (a backend's
// wrapper that forked its server, say), before the ports are claimed. Gives how many groups had
// processes to end.
size_t EndLeftBehindCompanions(std::chrono::milliseconds grace);

// How long StopChildren waits after SIGTERM: 5 s; ZEPHRANOX_STOP_WAIT_MS replaces it (for tests).
std::chrono::milliseconds StopGrace();

}  // namespace app_lib
