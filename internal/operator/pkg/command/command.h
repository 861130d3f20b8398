#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pkg/kubeconfig/context.h"
#include "zx/base/result.h"

// The kubectl runner: one kubectl command for a client, its output and outcome as a record.
namespace zephranox::command {

// Where a run finds its cluster: kubectl gets "--kubeconfig <File> --context <Context>", so the
// user's current context is never read or changed.
struct KubeconfigRef {
  std::string File;
  std::string Context;
};

struct CommandRequest {
  // The context record the command runs against.
  std::string ContextKey;
  std::vector<std::string> Command;  // the first word must be exactly "kubectl"
  std::int64_t Timeout = 0;          // seconds; 0 or negative: 60
};

struct CommandResult {
  bool Success = false;
  std::string Output;   // standard output
  std::string Error;    // left out of the JSON when empty
  std::string Command;  // the words joined with single spaces
  std::int64_t ExecTimeMs = 0;
};

// The JSON of a result: success, output, error (when set), command, execTimeMs.
std::string ResultJson(const CommandResult& r);

// Refuses an empty command ("command cannot be empty") and any first word but "kubectl"
// ("command must start with 'kubectl'").
zx::Status ValidateCommand(const std::vector<std::string>& words);

// The arguments after "kubectl": --kubeconfig, the file, --context, the name, then the words
// after the first, each as it is (no shell).
std::vector<std::string> KubectlArgs(const KubeconfigRef& where,
                                     const std::vector<std::string>& words);

// The kubeconfig of a context record for one run: its own file and name when it came from a
// file; otherwise a private temporary kubeconfig (mode 0600 in a 0700 folder) holding the
// record alone, removed when the value goes.
class RunKubeconfig {
 public:
  static zx::Result<RunKubeconfig> For(const kubeconfig::Context& context);
  RunKubeconfig(RunKubeconfig&& other) noexcept;
  RunKubeconfig& operator=(RunKubeconfig&&) = delete;
  ~RunKubeconfig();
  const KubeconfigRef& ref() const { return ref_; }
  // The temporary folder, empty when the record's own file is used.
  const std::filesystem::path& temporary() const { return dir_; }

 private:
  RunKubeconfig() = default;
  KubeconfigRef ref_;
  std::filesystem::path dir_;
};

class CommandExecutor {
 public:
  // Runs kubectl from PATH with the service's environment, a deadline of Timeout seconds
  // (kubectl runs in its own process group, which is killed at the deadline: the run then ends
  // on time with "signal: killed" even when a child of kubectl holds its output), and logs the
  // command with the values of secret-bearing flags redacted. Only a refusal is an error;
  // every outcome of a started run is in the result.
  zx::Result<CommandResult> ExecuteKubectlCommand(const CommandRequest& request,
                                                  const KubeconfigRef& where) const;
};

}  // namespace zephranox::command
