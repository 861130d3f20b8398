#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zx/base/result.h"
#include "zx/kube/kubeconfig.h"

// The kubeconfig of one terminal: a file of one context that the terminal's KUBECONFIG names
// alone, so that nothing typed in it (use-context, set-context) reaches the user's files or
// another terminal.
namespace zx::kube {

// The context `context_name` of `source` with only its cluster and user, and current-context
// set to it. Credential paths stay as they are (certificate and key files, token files, exec
// plugins), a relative one resolved against the folder of the file its record came from, the
// way kubectl resolves it there. Errors: "context \"X\" not found", and "cluster \"C\" of
// context \"X\" not found" (likewise "user") when the context names a record the source lacks.
Result<Kubeconfig> SingleContextKubeconfig(const Kubeconfig& source,
                                           const std::string& context_name);

// Where a program keeps its terminals' kubeconfigs: "kubeconfigs" in the user's private runtime
// folder (zx/base/runtime_folder.h), which only the user can make.
std::string DefaultPrivateKubeconfigRoot();

// How to start a shell so that its KUBECONFIG names a private file whatever the user's start-up
// files export. The shell starts as the user's own terminal starts it, its start-up files run
// first, and then the hold: KUBECONFIG is set, and the PATH entries the shell was given that those
// files dropped are appended (Debian's /etc/profile sets PATH outright):
// - bash: --rcfile with a file of ours that reads ~/.bashrc (bash reads the system's bashrc
//   itself where it was built to), or for a login shell /etc/profile and the first of
//   ~/.bash_profile, ~/.bash_login, ~/.profile; started with "-i";
// - zsh: ZDOTDIR names a folder of ours whose files read the user's own (from the user's ZDOTDIR,
//   else HOME) and hold it after the last; ZDOTDIR is the user's again once started;
// - sh, dash, ash: ENV names a file of ours that reads the user's ENV file, then holds it;
// - fish: --init-command sets it after fish has read its configuration.
// For bash, zsh and sh the environment carries the hold on to a shell that a start-up file starts
// by `exec` (ZDOTDIR, ENV, and PROMPT_COMMAND, which a bash holds itself with before its first
// prompt); each is the user's again once a shell has held itself, PROMPT_COMMAND in the form the
// user's files left it (a string or an array), with what the user had in the hook's place. After
// every prompt a held bash or zsh checks KUBECONFIG, and says on the terminal which file and
// context kubectl uses once it no longer names the terminal's file (a hook of the user's that
// exports another, as direnv does), and again once it does. A shell started without the hold is
// named from outside by HoldWatch.
// Any other shell cannot be held: it gets KUBECONFIG in its environment, `first_line` is the
// export to type into it, and `held` is false.
struct HeldShell {
  std::vector<std::string> args;  // the shell's arguments (argv[1..])
  std::vector<std::string> env;   // the whole environment to start it with
  std::optional<std::string> first_line;
  bool held = true;
};

// The kind of shell a path names, by the first name it contains: zsh, bash, fish; else a POSIX
// sh by its file name (sh, dash, ash); else none of those.
// Whether the user's own terminal starts a login shell: a macOS terminal does, a Linux terminal
// emulator does not.
#ifdef __APPLE__
inline constexpr bool kTerminalsStartLoginShells = true;
#else
inline constexpr bool kTerminalsStartLoginShells = false;
#endif

enum class ShellKind { kBash, kZsh, kFish, kPosix, kOther };
ShellKind KindOfShell(const std::string& shell_path);

// A terminal's shells judged from outside, for what no start-up file of ours reaches: a shell
// started without the hold (a start-up file that replaced PROMPT_COMMAND or moved ZDOTDIR before
// `exec`, `exec env -i bash`, a shell typed at the prompt), whose files may then move kubectl to
// another cluster without a word. Look() is given the terminal's foreground process group (the
// shell at its prompt, or the job it runs) and the size of the output just read, or 0 when a line
// typed is about to reach the shell (it is then at its prompt). Once for each
// program a process runs, it judges an interactive bash, zsh, sh or fish there: one that its
// environment or arguments do not hold gives the line to show on the terminal, naming the
// kubeconfig it was started with and that file's context. Any other program, a shell that runs a
// script or a command, and a process it cannot read give nothing; nor does a line the same as the
// last one given (the shells of one start, each judged in turn). It reads /proc, so it gives
// nothing where there is none. The reader of the output and the writer of the input may call it
// from their own threads.
class HoldWatch {
 public:
  // Looks when the output was short (a prompt, an echo) or 100 ms after the last look.
  std::optional<std::string> Look(std::optional<pid_t> foreground, size_t output_bytes);

 private:
  friend class PrivateKubeconfig;
  HoldWatch(std::string folder, std::string kubeconfig, std::string context)
      : folder_(std::move(folder)),
        kubeconfig_(std::move(kubeconfig)),
        context_(std::move(context)),
        mu_(std::make_unique<std::mutex>()) {}
  std::optional<std::string> Judge(pid_t pid);

  std::string folder_, kubeconfig_, context_;
  std::unique_ptr<std::mutex> mu_;
  std::vector<size_t> judged_;  // guarded by *mu_: the programs looked at (pid, program, ...)
  std::string told_;  // guarded by *mu_: the last line given, which is not given twice in a row
  std::chrono::steady_clock::time_point last_look_{};  // guarded by *mu_
  pid_t empty_environ_ = 0;  // guarded by *mu_: a process seen once with no environment
};

// One private kubeconfig on disk: a folder of mode 0700 named after the writing process under a
// root of mode 0700 that belongs to the user, with the file "config" of mode 0600 in it. The
// folder goes when the value goes.
class PrivateKubeconfig {
 public:
  // Writes `config` under `root` (created when missing). A root that belongs to another user or
  // that others may enter is refused: "the folder R is not private".
  static Result<PrivateKubeconfig> Write(const std::string& root, const Kubeconfig& config);

  // Removes the folders under `root` left by processes that no longer run (a crash); those of
  // running processes are kept. A folder's holder is the process recorded in its "holder" file
  // (a window that took the folder over), else the process that wrote it (its name). Gives how
  // many were removed.
  static size_t RemoveStale(const std::string& root);

  // The file in which the process that takes the folder over records its id (decimal text).
  static std::string HolderFile(const std::string& folder);
  // Writes `pid` as the folder's holder.
  static Status RecordHolder(const std::string& folder, pid_t pid);

  // Writes the start-up files that hold `shell_path` to this kubeconfig into the folder and gives
  // the shell's start (see HeldShell). `base_env` is the environment the shell would get
  // ("NAME=value"); `login` asks for a login shell where the kind has one (bash, zsh, fish).
  Result<HeldShell> HoldShell(const std::string& shell_path,
                              const std::vector<std::string>& base_env,
                              bool login = kTerminalsStartLoginShells) const;

  PrivateKubeconfig(PrivateKubeconfig&& other) noexcept;
  PrivateKubeconfig& operator=(PrivateKubeconfig&& other) noexcept;
  PrivateKubeconfig(const PrivateKubeconfig&) = delete;
  PrivateKubeconfig& operator=(const PrivateKubeconfig&) = delete;
  ~PrivateKubeconfig();

  // The outside check of the shells of a terminal started by HoldShell.
  HoldWatch Watch() const { return HoldWatch(folder_, path_, context_); }

  // The file for KUBECONFIG (or --kubeconfig).
  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_; }
  // Gives up the folder: it stays on disk, and the caller removes it (a window that outlives
  // this process removes its own).
  std::string Release();

 private:
  PrivateKubeconfig() = default;
  std::string folder_, path_;
  std::string context_;  // the file's current-context
};

}  // namespace zx::kube
