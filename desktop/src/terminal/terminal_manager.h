#pragma once

#include <boost/json/value.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zx/base/result.h"
#include "zx/kube/private_kubeconfig.h"
#include "zx/pty/pty.h"

namespace app_lib::terminal {

inline constexpr std::string_view kLogTarget = "app_lib::terminal";

// The kind of a session. Only local sessions are ever created; the K8s form stays part
// of the reply format.
struct SessionType {
  struct K8s {
    std::string pod, container, ns;
  };
  std::optional<K8s> k8s;  // empty: Local
};

struct TerminalSessionInfo {
  std::string id;
  SessionType session_type;
  std::string name;
  uint64_t created_at = 0;
};

boost::json::value ToJson(const TerminalSessionInfo& info);

struct CreateShellArgs {
  std::optional<std::string> name;
  std::optional<uint16_t> cols, rows;
  std::optional<std::string> initial_command;
  std::optional<std::string> shell_path;
  // The cluster of the terminal: the kubeconfig file and the context in it. The shell gets a
  // private kubeconfig of that context alone as its KUBECONFIG.
  std::optional<std::string> kubeconfig;
  std::optional<std::string> context;
};

// The user's shell: SHELL as it is, "/bin/bash" when unset.
std::string get_default_shell();
// Start arguments for a shell path, by the first name it contains: zsh, bash, fish; interactive,
// and a login shell where the user's own terminal starts one
// (zx::kube::kTerminalsStartLoginShells).
std::vector<std::string> ShellArgs(const std::string& shell_path);

class PtySession;

// The registry of local terminal sessions. Every call is safe from any thread. The
// manager's lock guards only the map; a blocked write or a close never holds it.
class TerminalManager {
 public:
  struct Options {
    // Output queued per session before the reader stops reading the terminal.
    size_t max_queued_bytes = 1 << 20;
    std::chrono::milliseconds initial_command_delay{500};
    std::chrono::milliseconds hangup_grace{200};
    // Where the terminals' private kubeconfigs go; what a crash left there is removed when
    // the manager starts.
    std::string kubeconfig_root = zx::kube::DefaultPrivateKubeconfigRoot();
    // Where the manager records its shells' sessions ("terminals" beside kubeconfig_root when
    // empty). The shells that a manager killed with its process left there, jobs that ignore
    // the hang-up included, are ended when the next manager starts.
    std::string sessions_root;
  };
  TerminalManager() : TerminalManager(Options{}) {}
  explicit TerminalManager(Options options);
  ~TerminalManager();

  // Starts the shell. With a kubeconfig and a context, its KUBECONFIG names a private file of
  // that context ("Failed to prepare the terminal's kubeconfig: ..." when it cannot be had).
  zx::Result<TerminalSessionInfo> CreateLocalShell(const CreateShellArgs& args);
  // The output since the last call. Once the shell has exited and its output is taken:
  // "PTY session closed: the shell exited with status N" (or "was killed by signal N ...").
  zx::Result<std::string> ReadFromPty(const std::string& id);
  zx::Status WriteToPty(const std::string& id, const std::string& data);
  zx::Status ResizePty(const std::string& id, uint16_t cols, uint16_t rows);
  zx::Status RenameSession(const std::string& id, const std::string& name);
  zx::Status CloseSession(const std::string& id);
  zx::Status CloseAllSessions();
  std::vector<TerminalSessionInfo> GetAllSessions();

 private:
  std::shared_ptr<PtySession> Find(const std::string& id);

  Options options_;
  std::mutex mu_;  // the manager's lock: guards sessions_
  std::unordered_map<std::string, std::shared_ptr<PtySession>> sessions_;
};

}  // namespace app_lib::terminal
