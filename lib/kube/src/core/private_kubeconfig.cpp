#include "zx/kube/private_kubeconfig.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "zx/base/atomic_file.h"
#include "zx/base/runtime_folder.h"
#include "zx/base/shell_word.h"

namespace zx::kube {
namespace {

// A relative path of a record is taken from the folder of the file the record was read from.
std::string Resolved(const std::string& path, const std::string& origin) {
  if (path.empty() || path[0] == '/' || origin.empty()) return path;
  auto slash = origin.rfind('/');
  std::string dir = slash == std::string::npos ? "." : origin.substr(0, slash);
  if (dir.empty()) dir = "/";
  return dir + "/" + path;
}

Status PrivateRoot(const std::string& root) { return PrivateFolder(root); }

// The command a bash started by `exec` finds in PROMPT_COMMAND and holds itself with.
std::string HookLine(const std::string& folder) { return ". " + PosixShellWord(folder + "/hold"); }

std::string FileName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The value of NAME in "NAME=value" entries, when there.
std::optional<std::string> EnvValue(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The entries with NAME set to `value` (in place of every earlier NAME), or removed when none.
void SetEnv(std::vector<std::string>& env, std::string_view name,
            const std::optional<std::string>& value) {
  std::erase_if(env, [name](const std::string& e) {
    return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
  });
  if (value) env.push_back(std::string(name) + "=" + *value);
}

Status WriteStartFile(const std::string& path, const std::string& text) {
  return WriteFileAtomic(path, text, {.mode = 0600, .force_mode = true});
}

// The check each held shell runs after every prompt: when KUBECONFIG no longer names the
// terminal's file (a hook of the user's exported another, as direnv does, or one was typed), the
// terminal says which file and context kubectl uses now, once for each change, and again when it
// is the terminal's own once more. The status of the user's last command is kept for the prompt.
std::string CheckFunction(const std::string& kubeconfig, const std::string& context) {
  const std::string ours = PosixShellWord(kubeconfig);
  const std::string name = PosixShellWord("\"" + context + "\"");
  return "__zx_kubeconfig_check() {\n"
         "  __zx_status=$?\n"
         "  if [ \"${KUBECONFIG-}\" != \"${__zx_kubeconfig_seen-}\" ]; then\n"
         "    __zx_kubeconfig_seen=${KUBECONFIG-}\n"
         "    if [ \"${KUBECONFIG-}\" = " +
         ours +
         " ]; then\n"
         "      printf " +
         PosixShellWord("\\033[2m[kubectl in this terminal uses its context %s again]\\033[0m\\n") +
         " " + name +
         " >&2\n"
         "    else\n"
         "      __zx_context=$(command kubectl config current-context 2>/dev/null)\n"
         "      printf " +
         PosixShellWord(
             "\\033[2m[kubectl in this terminal now uses %s%s, not this terminal's context "
             "%s]\\033[0m\\n") +
         " \"${KUBECONFIG:-$HOME/.kube/config}\""
         " \"${__zx_context:+ (context \\\"$__zx_context\\\")}\" " +
         name +
         " >&2\n"
         "      unset __zx_context\n"
         "    fi\n"
         "  fi\n"
         "  return $__zx_status\n"
         "}\n"
         "__zx_kubeconfig_seen=$KUBECONFIG\n";
}

// bash's part of the hold: PROMPT_COMMAND as the user's files left it, a string or an array,
// with the hook that carried the hold here given back as what the user had in its place (a file
// that wrote "history -a; $PROMPT_COMMAND" saw the hook there), and the check as a command of its
// own after the user's (an element of the array where bash runs arrays, 5.1 on).
constexpr std::string_view kBashHold = R"(__zx_swap() {
  __zx_swapped=
  __zx_rest=$1
  while [[ $__zx_rest == *"$2"* ]]; do
    __zx_swapped+=${__zx_rest%%"$2"*}$3
    __zx_rest=${__zx_rest#*"$2"}
  done
  __zx_swapped+=$__zx_rest
}
__zx_declared=$(declare -p PROMPT_COMMAND 2>/dev/null)
if [[ $__zx_declared =~ ^declare\ -[^\ ]*r ]]; then
  # The user's files made it read-only: it stays as they left it, and no check is added.
  :
elif [[ -n $__zx_declared ]]; then
  __zx_kept=()
  for __zx_cmd in "${PROMPT_COMMAND[@]}"; do
    if [[ $__zx_cmd == "$zx_hook" ]]; then
      [[ -n ${ZX_USER_PROMPT_COMMAND+x} ]] && __zx_kept+=("$ZX_USER_PROMPT_COMMAND")
      continue
    fi
    if [[ -n ${ZX_USER_PROMPT_COMMAND-} ]]; then
      __zx_swap "$__zx_cmd" "$zx_hook" "$ZX_USER_PROMPT_COMMAND"
    else
      for __zx_cut in "$zx_hook; " "$zx_hook;" "; $zx_hook" ";$zx_hook" "$zx_hook"$'\n' $'\n'"$zx_hook"; do
        __zx_swap "$__zx_cmd" "$__zx_cut" ''
        __zx_cmd=$__zx_swapped
      done
      __zx_swap "$__zx_cmd" "$zx_hook" ':'
    fi
    __zx_kept+=("$__zx_swapped")
  done
  if [[ $__zx_declared =~ ^declare\ -[^\ ]*a ]]; then
    PROMPT_COMMAND=("${__zx_kept[@]}")
  elif (( ${#__zx_kept[@]} )); then
    PROMPT_COMMAND=${__zx_kept[0]}
  else
    unset PROMPT_COMMAND
  fi
fi
if [[ $__zx_declared =~ ^declare\ -[^\ ]*r ]]; then
  :
elif (( BASH_VERSINFO[0] * 100 + BASH_VERSINFO[1] >= 501 )); then
  __zx_last=0
  for __zx_i in "${!PROMPT_COMMAND[@]}"; do __zx_last=$__zx_i; done
  PROMPT_COMMAND[__zx_last + 1]=__zx_kubeconfig_check
else
  PROMPT_COMMAND="${PROMPT_COMMAND:+$PROMPT_COMMAND$'\n'}__zx_kubeconfig_check"
fi
unset -f __zx_swap
unset __zx_swapped __zx_rest __zx_declared __zx_kept __zx_cmd __zx_cut __zx_last __zx_i
)";

// The last step of every road, sourced by each shell kind (bash, zsh, sh) once the user's files
// have run: the kubeconfig, the PATH entries the terminal was started with that those files
// dropped (appended, so the user's own come first), the variables that carried the hold to a
// shell started by `exec` given back to what the user had, and the check after each prompt.
std::string HoldFile(const std::string& kubeconfig, const std::string& context,
                     const std::optional<std::string>& start_path, const std::string& hook,
                     const std::string& bash_part) {
  std::string text = "export KUBECONFIG=" + PosixShellWord(kubeconfig) + "\n";
  if (start_path) {
    size_t from = 0;
    while (from <= start_path->size()) {
      size_t colon = start_path->find(':', from);
      if (colon == std::string::npos) colon = start_path->size();
      const std::string entry = start_path->substr(from, colon - from);
      from = colon + 1;
      if (entry.empty()) continue;
      const std::string word = PosixShellWord(entry);
      text +=
          "case \":$PATH:\" in *:" + word + ":*) ;; *) PATH=${PATH:+$PATH:}" + word + " ;; esac\n";
    }
    text += "export PATH\n";
  }
  text +=
      "if [ -n \"${ZX_USER_ZDOTDIR+x}\" ]; then ZDOTDIR=$ZX_USER_ZDOTDIR; else unset ZDOTDIR; fi\n"
      "if [ -n \"${ZX_USER_ENV+x}\" ]; then ENV=$ZX_USER_ENV; else unset ENV; fi\n" +
      CheckFunction(kubeconfig, context) +
      "if [ -n \"${BASH_VERSION-}\" ]; then\n"
      "  . " +
      PosixShellWord(bash_part) +
      "\n"
      "else\n"
      // zsh and sh run no PROMPT_COMMAND: the one that carried the hold is the user's again.
      "  if [ \"${PROMPT_COMMAND-}\" = \"$zx_hook\" ]; then\n"
      "    if [ -n \"${ZX_USER_PROMPT_COMMAND+x}\" ]; then PROMPT_COMMAND=$ZX_USER_PROMPT_COMMAND\n"
      "    else unset PROMPT_COMMAND; fi\n"
      "  fi\n"
      "  if [ -n \"${ZSH_VERSION-}\" ]; then eval 'precmd_functions+=(__zx_kubeconfig_check)'; fi\n"
      "fi\n"
      "unset ZX_USER_ZDOTDIR ZX_USER_ENV ZX_USER_PROMPT_COMMAND zx_hook\n";
  return "zx_hook=" + PosixShellWord(hook) + "\n" + text;
}

// bash as the user's own terminal starts it: interactive, having read the system's bashrc where
// bash was built to (bash does that itself, before this file) and ~/.bashrc; a login shell (the
// way a macOS terminal starts one) reads /etc/profile and the first of ~/.bash_profile,
// ~/.bash_login, ~/.profile instead.
std::string BashRc(const std::string& hold, bool login) {
  std::string text =
      "# This terminal's start: the user's files as their own terminal's shell reads them, then\n"
      "# the terminal's own kubeconfig, which no line above can replace.\n";
  if (login) {
    text +=
        "if [ -r /etc/profile ]; then . /etc/profile; fi\n"
        "if [ -r ~/.bash_profile ]; then . ~/.bash_profile\n"
        "elif [ -r ~/.bash_login ]; then . ~/.bash_login\n"
        "elif [ -r ~/.profile ]; then . ~/.profile\n"
        "fi\n";
  } else {
    text += "if [ -r ~/.bashrc ]; then . ~/.bashrc; fi\n";
  }
  return text + ". " + PosixShellWord(hold) + "\n";
}

// zsh reads $ZDOTDIR/.zshenv, .zprofile (login), .zshrc (interactive) and .zlogin (login), in
// that order. Ours read the user's file of the same name from the user's folder; the user's
// .zshenv may move that folder (ZDOTDIR), and the later ones follow it. After the last file the
// hold runs, which gives ZDOTDIR back to the user.
std::string ZshFile(const std::string& name, const std::string& ours, const std::string& hold) {
  std::string text =
      "ZDOTDIR=${ZX_USER_ZDOTDIR:-$HOME}\n"
      "[[ -r \"$ZDOTDIR/" +
      name + "\" ]] && builtin source \"$ZDOTDIR/" + name +
      "\"\n"
      "ZX_USER_ZDOTDIR=$ZDOTDIR\n"
      "ZDOTDIR=" +
      PosixShellWord(ours) + "\n";
  const std::string done = "builtin source " + PosixShellWord(hold) + "\n";
  if (name == ".zshrc") text += "if [[ ! -o login ]]; then\n" + done + "fi\n";
  if (name == ".zlogin") text += done;
  return text;
}

// sh: the user's ENV file, then the hold, which gives ENV back to the user.
std::string ShRc(const std::string& hold) {
  return "if [ -n \"${ZX_USER_ENV:-}\" ] && [ -r \"$ZX_USER_ENV\" ]; then . \"$ZX_USER_ENV\"; fi\n"
         ". " +
         PosixShellWord(hold) + "\n";
}

}  // namespace

ShellKind KindOfShell(const std::string& shell_path) {
  if (shell_path.find("zsh") != std::string::npos) return ShellKind::kZsh;
  if (shell_path.find("bash") != std::string::npos) return ShellKind::kBash;
  if (shell_path.find("fish") != std::string::npos) return ShellKind::kFish;
  const std::string name = FileName(shell_path);
  if (name == "sh" || name == "dash" || name == "ash") return ShellKind::kPosix;
  return ShellKind::kOther;
}

Result<Kubeconfig> SingleContextKubeconfig(const Kubeconfig& source,
                                           const std::string& context_name) {
  auto ctx = source.contexts.find(context_name);
  if (ctx == source.contexts.end()) return Error("context \"" + context_name + "\" not found");
  Kubeconfig out;
  out.preferences = source.preferences;
  ContextEntry entry = ctx->second;
  if (!entry.cluster.empty()) {
    auto c = source.clusters.find(entry.cluster);
    if (c == source.clusters.end()) {
      return Error("cluster \"" + entry.cluster + "\" of context \"" + context_name +
                   "\" not found");
    }
    Cluster cluster = c->second;
    cluster.certificate_authority = Resolved(cluster.certificate_authority, cluster.origin);
    out.clusters[entry.cluster] = std::move(cluster);
  }
  if (!entry.user.empty()) {
    auto u = source.users.find(entry.user);
    if (u == source.users.end()) {
      return Error("user \"" + entry.user + "\" of context \"" + context_name + "\" not found");
    }
    AuthInfo user = u->second;
    user.client_certificate = Resolved(user.client_certificate, user.origin);
    user.client_key = Resolved(user.client_key, user.origin);
    user.token_file = Resolved(user.token_file, user.origin);
    // A plugin named with a folder part is found from the kubeconfig's folder; a bare name is
    // looked up through PATH and stays as it is.
    if (user.exec && user.exec->command.find('/') != std::string::npos) {
      user.exec->command = Resolved(user.exec->command, user.origin);
    }
    out.users[entry.user] = std::move(user);
  }
  out.contexts[context_name] = std::move(entry);
  out.current_context = context_name;
  return out;
}

std::string DefaultPrivateKubeconfigRoot() {
  // Made private here when it can be; when not, writing there says why.
  auto runtime = PrivateRuntimeFolder();
  return (runtime ? *runtime : RuntimeFolderPlace()) + "/kubeconfigs";
}

Result<PrivateKubeconfig> PrivateKubeconfig::Write(const std::string& root,
                                                   const Kubeconfig& config) {
  if (auto st = PrivateRoot(root); !st) return st.error().Wrap("writing a private kubeconfig");
  std::string pattern = root + "/" + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Error(std::string("creating a private kubeconfig folder: ") + std::strerror(errno));
  }
  PrivateKubeconfig out;
  out.folder_ = pattern;
  out.path_ = out.folder_ + "/config";
  out.context_ = config.current_context;
  if (auto st = WriteKubeconfigFile(out.path_, config); !st) return st.error();
  return out;
}

std::string PrivateKubeconfig::HolderFile(const std::string& folder) { return folder + "/holder"; }

Status PrivateKubeconfig::RecordHolder(const std::string& folder, pid_t pid) {
  return WriteFileAtomic(HolderFile(folder), std::to_string(pid) + "\n",
                         {.mode = 0600, .force_mode = true});
}

Result<HeldShell> PrivateKubeconfig::HoldShell(const std::string& shell_path,
                                               const std::vector<std::string>& base_env,
                                               bool login) const {
  if (folder_.empty()) return Error("the private kubeconfig was given up");
  HeldShell out;
  out.env = base_env;
  SetEnv(out.env, "KUBECONFIG", path_);
  const ShellKind kind = KindOfShell(shell_path);
  if (kind == ShellKind::kBash || kind == ShellKind::kZsh || kind == ShellKind::kPosix) {
    // Every kind's files are written and named in the environment, so that a start-up file that
    // starts another shell with `exec` hands the hold on: zsh reads ours through ZDOTDIR, sh
    // through ENV, and bash (whose ~/.bashrc nothing in the environment replaces) runs the hold
    // before its first prompt through PROMPT_COMMAND.
    const std::string hold = folder_ + "/hold";
    const std::string bashrc = folder_ + "/bashrc";
    const std::string shrc = folder_ + "/shrc";
    const std::string zdir = folder_ + "/zsh";
    const std::string bash_part = folder_ + "/hold.bash";
    const std::string hook = HookLine(folder_);
    if (auto st = WriteStartFile(bash_part, std::string(kBashHold)); !st) return st.error();
    if (auto st = WriteStartFile(
            hold, HoldFile(path_, context_, EnvValue(base_env, "PATH"), hook, bash_part));
        !st) {
      return st.error();
    }
    if (auto st = WriteStartFile(bashrc, BashRc(hold, login)); !st) return st.error();
    if (auto st = WriteStartFile(shrc, ShRc(hold)); !st) return st.error();
    if (auto st = MakeDirs(zdir, 0700); !st) return st.error();
    for (const char* name : {".zshenv", ".zprofile", ".zshrc", ".zlogin"}) {
      if (auto st = WriteStartFile(zdir + "/" + name, ZshFile(name, zdir, hold)); !st) {
        return st.error();
      }
    }
    SetEnv(out.env, "ZX_USER_ZDOTDIR", EnvValue(base_env, "ZDOTDIR"));
    SetEnv(out.env, "ZDOTDIR", zdir);
    SetEnv(out.env, "ZX_USER_ENV", EnvValue(base_env, "ENV"));
    SetEnv(out.env, "ENV", shrc);
    SetEnv(out.env, "ZX_USER_PROMPT_COMMAND", EnvValue(base_env, "PROMPT_COMMAND"));
    SetEnv(out.env, "PROMPT_COMMAND", hook);
    if (kind == ShellKind::kBash) {
      out.args = {"--rcfile", bashrc, "-i"};
    } else if (kind == ShellKind::kZsh) {
      out.args = login ? std::vector<std::string>{"-l", "-i"} : std::vector<std::string>{"-i"};
    } else {
      // Never a login shell: its ~/.profile could name another ENV file.
      out.args = {"-i"};
    }
    return out;
  }
  if (kind == ShellKind::kFish) {
    out.args = {"--interactive", "--init-command", "set -gx KUBECONFIG " + FishShellWord(path_)};
    if (login) out.args.insert(out.args.begin(), "--login");
    return out;
  }
  out.held = false;
  out.first_line = "export KUBECONFIG=" + PosixShellWord(path_);
  return out;
}

namespace {

// The NUL-separated entries of a /proc file (cmdline, environ).
std::vector<std::string> ProcEntries(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\0', from);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

// Whether a shell started with these arguments reads its commands from the terminal: not one
// given a script or a command (-c), unless -i makes it interactive. Options that take a value
// (bash's --rcfile, -o and -O of bash and zsh, fish's -C) are stepped over.
bool Interactive(const std::vector<std::string>& argv) {
  bool forced = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--" || a == "-") return forced || i + 1 >= argv.size();
    if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
      if (a == "--interactive") forced = true;
      if (a == "--command" || a.rfind("--command=", 0) == 0) return forced;
      if (a == "--rcfile" || a == "--init-file" || a == "--init-command") ++i;
      continue;
    }
    if (a.size() > 1 && (a[0] == '-' || a[0] == '+')) {
      bool command = false;
      for (size_t k = 1; k < a.size(); ++k) {
        if (a[k] == 'c') command = true;
        if (a[k] == 'i') forced = true;
        if (a[k] == 'o' || a[k] == 'O' || a[k] == 'C') ++i;
      }
      if (command) return forced;
      continue;
    }
    return forced;  // a script
  }
  return true;
}

// Whether zsh was told to read none of the user's start-up files (-f, --no-rcs, +o rcs):
// ZDOTDIR then names ours in vain.
bool ZshReadsNoFiles(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--" || a == "-" || a.size() < 2 || (a[0] != '-' && a[0] != '+')) return false;
    if (a == "--no-rcs" || a == "--norcs" || a == "--no_rcs") return true;
    if (a[1] == '-') continue;
    const bool off = a[0] == '+';
    for (size_t k = 1; k < a.size(); ++k) {
      if (a[k] == 'f' && !off) return true;
      if (a[k] == 'o' && i + 1 < argv.size()) {
        std::string name = argv[++i];
        std::erase(name, '_');
        for (char& ch : name)
          ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
        if ((off && name == "rcs") || (!off && name == "norcs")) return true;
        break;
      }
    }
  }
  return false;
}

// This user's home folder, where a shell started without HOME finds its ~/.kube/config.
std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// The current-context kubectl takes from a KUBECONFIG list: the first file's that sets one.
std::string ContextOfFiles(const std::string& list) {
  size_t from = 0;
  while (from <= list.size()) {
    size_t colon = list.find(':', from);
    if (colon == std::string::npos) colon = list.size();
    const std::string file = list.substr(from, colon - from);
    from = colon + 1;
    if (file.empty()) continue;
    auto config = LoadKubeconfigFile(file);
    if (config && !config->current_context.empty()) return config->current_context;
  }
  return "";
}

}  // namespace

std::optional<std::string> HoldWatch::Look(std::optional<pid_t> foreground, size_t output_bytes) {
  std::lock_guard lock(*mu_);
  const auto now = std::chrono::steady_clock::now();
  if (output_bytes >= 1024 && now - last_look_ < std::chrono::milliseconds(100)) {
    return std::nullopt;
  }
  last_look_ = now;
  if (!foreground || *foreground <= 0) return std::nullopt;
  auto notice = Judge(*foreground);
  if (!notice) return std::nullopt;
  if (*notice == told_) return std::nullopt;
  told_ = *notice;
  return notice;
}

std::optional<std::string> HoldWatch::Judge(pid_t pid) {
#ifdef __linux__
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink(proc + "/exe", ec).string();
  if (ec) return std::nullopt;
  auto cmdline = ReadFile(proc + "/cmdline");
  auto environ_text = ReadFile(proc + "/environ");
  if (!cmdline || !environ_text) return std::nullopt;
  // A process in the middle of an exec shows no arguments or no environment yet: it is judged
  // by what it shows at the next look. One still empty then was started with none (env -i).
  if (cmdline->empty()) return std::nullopt;
  if (environ_text->empty() && empty_environ_ != pid) {
    empty_environ_ = pid;
    return std::nullopt;
  }
  // Each program a process runs is judged once: an exec gives it other arguments or another
  // environment (bash adds "_" and SHLVL to every one it starts).
  const size_t key = std::hash<std::string>{}(std::to_string(pid) + '\0' + exe + '\0' + *cmdline +
                                              '\0' + *environ_text);
  if (std::find(judged_.begin(), judged_.end(), key) != judged_.end()) return std::nullopt;
  if (judged_.size() >= 64) judged_.erase(judged_.begin());
  judged_.push_back(key);

  const std::vector<std::string> argv = ProcEntries(*cmdline);
  const std::vector<std::string> env = ProcEntries(*environ_text);
  const std::string name = FileName(exe);
  ShellKind kind = KindOfShell(name);
  // bash started as sh reads ENV as sh does.
  if (kind == ShellKind::kBash && !argv.empty() && FileName(argv[0]) == "sh") {
    kind = ShellKind::kPosix;
  }
  if (kind == ShellKind::kOther || argv.empty() || !Interactive(argv)) return std::nullopt;
  bool held = false;
  switch (kind) {
    case ShellKind::kBash: {
      auto hook = EnvValue(env, "PROMPT_COMMAND");
      held = (hook && hook->find(HookLine(folder_)) != std::string::npos) ||
             std::find(argv.begin(), argv.end(), folder_ + "/bashrc") != argv.end();
      break;
    }
    case ShellKind::kZsh:
      held = EnvValue(env, "ZDOTDIR") == folder_ + "/zsh" && !ZshReadsNoFiles(argv);
      break;
    case ShellKind::kPosix:
      held = EnvValue(env, "ENV") == folder_ + "/shrc";
      break;
    case ShellKind::kFish:
      held = std::any_of(argv.begin(), argv.end(), [&](const std::string& a) {
        return a.find(FishShellWord(kubeconfig_)) != std::string::npos;
      });
      break;
    case ShellKind::kOther:
      break;
  }
  if (held) return std::nullopt;
  const std::string ours = "\"" + context_ + "\"";
  auto kubeconfig = EnvValue(env, "KUBECONFIG");
  if (kubeconfig == kubeconfig_) {
    return "\x1b[2m[this " + name +
           " was started without the terminal's start-up: kubectl uses its context " + ours +
           " unless the shell's start-up files export another KUBECONFIG]\x1b[0m\r\n";
  }
  std::string files = kubeconfig.value_or("");
  if (files.empty()) {
    auto home = EnvValue(env, "HOME");
    files = (home && !home->empty() ? *home : HomeFolder()) + "/.kube/config";
  }
  const std::string context = ContextOfFiles(files);
  return "\x1b[2m[kubectl in this terminal now uses " + files +
         (context.empty() ? "" : " (context \"" + context + "\")") +
         ", not this terminal's context " + ours + ": this " + name +
         " was started without the terminal's kubeconfig]\x1b[0m\r\n";
#else
  (void)pid;
  return std::nullopt;
#endif
}

size_t PrivateKubeconfig::RemoveStale(const std::string& root) {
  size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    auto dash = name.find('-');
    if (dash == 0 || dash == std::string::npos) continue;
    pid_t pid = 0;
    bool digits = true;
    for (size_t i = 0; i < dash; ++i) {
      if (name[i] < '0' || name[i] > '9' || pid > 100000000) {
        digits = false;
        break;
      }
      pid = pid * 10 + (name[i] - '0');
    }
    if (!digits) continue;
    // A folder handed over belongs to the process recorded in it.
    if (auto holder = ReadFile(HolderFile(entry.path().string())); holder) {
      pid_t held_by = 0;
      size_t i = 0;
      for (;
           i < holder->size() && (*holder)[i] >= '0' && (*holder)[i] <= '9' && held_by < 100000000;
           ++i) {
        held_by = held_by * 10 + ((*holder)[i] - '0');
      }
      if (i > 0 && held_by > 0) pid = held_by;
    }
    if (ProcessRunning(pid)) continue;
    std::error_code rm;
    if (std::filesystem::remove_all(entry.path(), rm) > 0 && !rm) ++removed;
  }
  return removed;
}

PrivateKubeconfig::PrivateKubeconfig(PrivateKubeconfig&& other) noexcept
    : folder_(std::move(other.folder_)),
      path_(std::move(other.path_)),
      context_(std::move(other.context_)) {
  other.folder_.clear();
}

PrivateKubeconfig& PrivateKubeconfig::operator=(PrivateKubeconfig&& other) noexcept {
  if (this != &other) {
    this->~PrivateKubeconfig();
    folder_ = std::move(other.folder_);
    path_ = std::move(other.path_);
    context_ = std::move(other.context_);
    other.folder_.clear();
  }
  return *this;
}

PrivateKubeconfig::~PrivateKubeconfig() {
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  folder_.clear();
}

std::string PrivateKubeconfig::Release() {
  std::string folder = std::move(folder_);
  folder_.clear();
  return folder;
}

}  // namespace zx::kube
