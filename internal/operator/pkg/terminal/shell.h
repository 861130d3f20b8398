#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/kubeconfig/context.h"
#include "zx/base/result.h"
#include "zx/kube/private_kubeconfig.h"

// What the local shell and pod exec sockets start: the user's shell with a context selected,
// and kubectl exec into a container, each on a terminal of its own.
namespace zephranox::terminal {

// The environment the lookups read (SHELL, USER, HOME); tests pass their own.
struct ShellEnvironment {
  std::optional<std::string> shell;
  std::optional<std::string> user;
  std::string passwd_file = "/etc/passwd";
};

// SHELL when non-empty; else USER's seventh field in the passwd file when it is non-empty;
// else "/bin/bash" when bash is on PATH, "/bin/sh" otherwise.
std::string detectUserShell(const ShellEnvironment& env);

// One single-quoted POSIX shell word; fish also needs its backslashes doubled.
std::string ShellWord(std::string_view value);
std::string FishWord(std::string_view value);

// The program and arguments that start `shell` interactively after "stty sane": "bash",
// "zsh", "fish" or "sh" by the first name the path contains, run with "-c" and the script,
// which ends with exec of the shell with `shell_args` (those that hold it to its kubeconfig,
// zx::kube::HeldShell).
std::vector<std::string> createImprovedShellCommand(const std::string& shell,
                                                    const std::string& home,
                                                    const std::vector<std::string>& shell_args);

// Shell text that starts `shell` as `held` says: its variables that `base_env` lacks as
// assignments in front ("ZDOTDIR='...' '/usr/bin/zsh' '-i'"), every value one quoted word.
std::string ShellStartLine(const std::string& shell, const zx::kube::HeldShell& held,
                           const std::vector<std::string>& base_env);

// The script "sh -c" runs inside the container: TERM, COLORTERM, LC_ALL and LANG, then bash,
// else zsh, else sh.
std::string ExecScript();

// The private kubeconfig of one socket's process: the context alone, with current-context set,
// in a folder of its own under `root`; KUBECONFIG of the local shell and --kubeconfig of exec
// name it, so that nothing run there changes the user's files or another terminal's context.
// The folder goes when the value goes.
class ContextSelection {
 public:
  // The context's records as the store holds them, filed under the name the user knows
  // (OriginalName, else Name).
  static zx::Result<ContextSelection> For(const kubeconfig::Context& context,
                                          const std::string& root);

  // The KUBECONFIG value of the local shell and the --kubeconfig file of kubectl exec.
  const std::string& kubeconfig() const { return file_.path(); }
  const std::string& context_name() const { return context_; }
  const std::string& folder() const { return file_.folder(); }
  // Leaves the folder on disk for a process that removes it itself.
  std::string Release() { return file_.Release(); }
  // The start of `shell` held to this kubeconfig over the user's start-up files.
  zx::Result<zx::kube::HeldShell> Hold(const std::string& shell,
                                       const std::vector<std::string>& env, bool login) const {
    return file_.HoldShell(shell, env, login);
  }
  // The outside check of the shells Hold starts.
  zx::kube::HoldWatch Watch() const { return file_.Watch(); }

 private:
  ContextSelection(zx::kube::PrivateKubeconfig file, std::string context)
      : file_(std::move(file)), context_(std::move(context)) {}
  zx::kube::PrivateKubeconfig file_;
  std::string context_;
};

// "NAME=value" entries with later entries of the same name replacing earlier ones in place.
std::vector<std::string> MergeEnvironment(std::vector<std::string> base,
                                          const std::vector<std::string>& extra);

// `env` with its locale as the user set it (LC_ALL, LC_CTYPE, LANG); where none of them is set,
// LANG=C.UTF-8, which every C library has built in.
std::vector<std::string> WithLocale(std::vector<std::string> env);

// This process's environment as "NAME=value" entries.
std::vector<std::string> ProcessEnvironment();

}  // namespace zephranox::terminal
