#pragma once

#include <sys/types.h>

#include <cstdint>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "start_waits.h"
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
  std::string address;       // where it listens: "127.0.0.1:4688", "[::1]:4688", "[::]:4688"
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
//   - on the service's port, any other program of this account (or one that cannot be named)
//     that does not answer the service's ping as the service does (GET /ping) is an error too,
//     whose text names the program and what to do: the page would talk to it as to the service;
//     one that answers it (a service started by hand) is only logged;
//   - on the orchestrator's port, any other program of this account is only logged (a backend
//     the user runs themselves).
zx::Status ClaimPort(const Companion& companion, std::chrono::milliseconds grace);

// The error text of a port held by another account (see ClaimPort), naming the address that
// listener holds; empty when no listener of another account holds `port` now.
std::string ForeignHolderText(const Companion& companion);

// Whether the companion's program is installed (its file exists).
bool Installed(const Companion& companion);

// Adds this machine's loopback (localhost and its subdomains, 127.0.0.0/8, ::1) to the hosts
// that no proxy of the environment carries (no_proxy and NO_PROXY), keeping what they list. The
// web views' own requests (their WebSockets to the service, the panes' pages) go through the
// environment's proxy otherwise, where the connections' owners are not looked at.
void KeepLoopbackOffProxies();

// The proof asked of every connection that the page or the application makes, once it is
// connected and before anything is sent on it (`socket_fd`: a connected TCP socket). A
// connection to the port of one of `companions` (Companions(): 4688, 4689) on this machine, in
// any spelling or family of the address, passes only when the socket that accepted it belongs to
// this account; the error's text then says which companion does not run and who holds its port.
// Connections to other ports, or to other machines, pass.
zx::Status ProveCompanionConnection(int socket_fd, const std::vector<Companion>& companions);

// The words for a request to a companion's port on a loopback address (`host` as its URL wrote
// it) that found nothing listening: which companion does not run, and the transport's `error`.
// Empty for other requests.
std::string CompanionDownText(const std::vector<Companion>& companions, const std::string& host,
                              int port, const std::string& error);

// How a companion ended, as the log and the page say it: "exited with status 3", "was killed
// by signal 9 (Killed)".
std::string EndText(int wait_code, int wait_status);

// What the supervisor tells about a companion (any thread; the application passes it on to its
// pages as the event "companion-status-changed").
struct CompanionReport {
  std::string companion;  // "operator" or "orchestrator"
  std::string state;      // "ended", "restarted", "failed"
  std::string reason;     // what happened, in words for the user
};

// Watches the companions that the start left running. A service that ends is noticed within a
// fraction of a second, logged and reported ("ended"), and started again through the one start
// (ClaimPort, spawn_hidden_process, AwaitHeadStart, then the port proven this account's): at most
// `attempts` times in a row, the n-th after a pause of `first_pause` * 2^(n-1). A start that holds
// its port proven is reported "restarted"; when every attempt failed, "failed" with the last
// reason, and the service is not started again. An orchestrator that ends is logged and reported
// ("ended"), not started again. It reaps only the companions it watches.
class CompanionSupervisor {
 public:
  using Reporter = std::function<void(const CompanionReport&)>;
  struct Limits {
    int attempts = 3;
    std::chrono::milliseconds first_pause{500};
    // How long a restarted service must run for the count of attempts to begin again.
    std::chrono::milliseconds steady{60000};
  };

  CompanionSupervisor(std::vector<Companion> companions, std::vector<StartedCompanion> started,
                      std::string log_folder, Limits limits);
  ~CompanionSupervisor();  // Stop()
  CompanionSupervisor(const CompanionSupervisor&) = delete;
  CompanionSupervisor& operator=(const CompanionSupervisor&) = delete;

  // Begins watching; reports go to `reporter` (on the supervisor's thread).
  void Start(Reporter reporter);
  // Ends watching (a restart under way is stopped at its next step, its process kept for the
  // clean-up) and returns the companions' processes as they are now, for the clean-up.
  std::vector<pid_t> Stop();
  // The companions' processes now (those that were reaped are gone from it).
  std::vector<pid_t> Running();

 private:
  void Watch();
  bool Pause(std::chrono::milliseconds d);  // false when stopped meanwhile
  void Restart(size_t index, const std::string& why);
  void Report(const CompanionReport& r);

  const std::vector<Companion> companions_;
  const std::string log_folder_;
  const Limits limits_;
  Reporter reporter_;  // set before the thread starts
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<StartedCompanion> started_;  // guarded by mu_
  bool stopping_ = false;                  // guarded by mu_
  // The supervisor's thread alone uses these two.
  int used_ = 0;  // restart attempts since the service last ran steadily
  std::chrono::steady_clock::time_point restarted_at_{};
  std::thread thread_;
};

// The supervisor's limits, with ZEPHRANOX_RESTART_PAUSE_MS (for tests) replacing the first pause.
CompanionSupervisor::Limits SupervisorLimits();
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
// ended by the next start even when this process was killed. Returns the child's id. A start
// again after the companion ended (`append`) keeps what its logs hold and adds to them: the
// end's reason stays readable.
zx::Result<pid_t> spawn_hidden_process(const std::string& path, const std::string& name,
                                       const std::string& log_folder, bool append = false);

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
