#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/kubeconfig/context.h"
#include "zx/base/result.h"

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
// "zsh", "fish" or "sh" by the first name the path contains, run with "-c" and the script.
std::vector<std::string> createImprovedShellCommand(const std::string& shell,
                                                    const std::string& home);

// The script "sh -c" runs inside the container: TERM, COLORTERM, LC_ALL and LANG, then bash,
// else zsh, else sh.
std::string ExecScript();

// Where kubectl finds the context of a socket: KUBECONFIG for the local shell, and the
// --kubeconfig and --context flags for exec. Owns a private folder (0700) with its files
// (0600), removed when the value goes.
class ContextSelection {
 public:
  // For a context read from a file: a private file naming only current-context =
  // OriginalName, listed before the origin file, so that the shell's kubectl selects the
  // context without changing the user's files. For a context of no file: a private kubeconfig
  // of the context alone.
  static zx::Result<ContextSelection> For(const kubeconfig::Context& context,
                                          const std::string& temp_root);
  ContextSelection(ContextSelection&& other) noexcept;
  ContextSelection& operator=(ContextSelection&&) = delete;
  ~ContextSelection();

  // The KUBECONFIG value of the local shell.
  const std::string& kubeconfig_list() const { return list_; }
  // The --kubeconfig file and --context name of kubectl exec.
  const std::string& kubeconfig_file() const { return file_; }
  const std::string& context_name() const { return context_; }
  const std::string& folder() const { return folder_; }

 private:
  ContextSelection() = default;
  std::string folder_, list_, file_, context_;
};

// "NAME=value" entries with later entries of the same name replacing earlier ones in place.
std::vector<std::string> MergeEnvironment(std::vector<std::string> base,
                                          const std::vector<std::string>& extra);

// This process's environment as "NAME=value" entries.
std::vector<std::string> ProcessEnvironment();

}  // namespace zephranox::terminal
