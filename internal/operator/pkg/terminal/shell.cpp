/*
 * Builds what a terminal session needs before its process starts: which shell to run, the script
 * or command line that starts it, its environment entries, and a private kubeconfig that holds one
 * context. The script builders only return text, with the values they are given passed through
 * ShellWord so that the shell reads each as a single word. ContextSelection::For is the one step
 * that writes to disk, and the value it returns owns the file.
 */
#include "pkg/terminal/shell.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zx/base/shell_word.h"
#include "zx/base/split.h"
#include "zx/kube/kubeconfig.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace zephranox::terminal {
namespace {

bool OnPath(const std::string& name) {
  const char* path = ::getenv("PATH");
  if (!path) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry, which by convention means the current folder, is passed over.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The error_code overload does not throw; a path that cannot be examined counts as absent.
bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The coloured prompt of bash: user@host in bold green, the folder in bold blue, then the
// prompt sign, each escape inside bash's non-printing markers.
constexpr std::string_view kBashPrompt =
    R"(\[\033[01;32m\]\u@\h\[\033[00m\]:\[\033[01;34m\]\w\[\033[00m\]\$ )";

}  // namespace

std::string detectUserShell(const ShellEnvironment& env) {
  if (env.shell && !env.shell->empty()) return *env.shell;
  if (env.user && !env.user->empty() && Exists(env.passwd_file)) {
    std::ifstream in(env.passwd_file);
    std::string line;
    while (std::getline(in, line)) {
      // The colon is part of the match, so user "ann" does not pick up the line of "anna".
      if (line.rfind(*env.user + ":", 0) != 0) continue;
      std::vector<std::string> fields;
      std::stringstream parts(line);
      std::string field;
      while (std::getline(parts, field, ':')) fields.push_back(field);
      // getline yields no field after a final ':'. "u:x:1:1::/h:" splits into six, and this adds
      // the empty seventh, so the line counts as complete with no shell named.
      if (!line.empty() && line.back() == ':') fields.push_back("");
      if (fields.size() <= 6) continue;
      // An empty field would exec nothing: the shell is then looked for as if none was named.
      if (!fields[6].empty()) return fields[6];
      break;
    }
  }
  return OnPath("bash") ? "/bin/bash" : "/bin/sh";
}

std::string ShellWord(std::string_view value) { return zx::PosixShellWord(value); }

std::string FishWord(std::string_view value) { return zx::FishShellWord(value); }

std::vector<std::string> createImprovedShellCommand(const std::string& shell,
                                                    const std::string& home,
                                                    const std::vector<std::string>& shell_args) {
  std::string script =
      "# the context is selected through KUBECONFIG, set after the shell's start-up files\n"
      "stty sane 2>/dev/null || true\n"
      "# start the shell\n";
  std::string args;
  for (const auto& a : shell_args) args += " " + ShellWord(a);
  std::string program;
  if (shell.find("bash") != std::string::npos) {
    program = "bash";
    // A default prompt is set only when the home folder has no start-up file of its own for this
    // shell.
    if (!Exists(home + "/.bashrc")) script += "export PS1=" + ShellWord(kBashPrompt) + "\n";
    // exec replaces the wrapper, so the user's shell takes over its process and its exit status is
    // the one the caller sees.
    script += "exec bash" + args + "\n";
  } else if (shell.find("zsh") != std::string::npos) {
    program = "zsh";
    if (!Exists(home + "/.zshrc")) script += "export PROMPT='%F{green}%n@%m%f:%F{blue}%~%f$ '\n";
    script += "exec zsh" + args + "\n";
  } else if (shell.find("fish") != std::string::npos) {
    program = "fish";
    script += "exec fish" + args + "\n";
  } else {
    program = "sh";
    // A shell of another kind is started by its full path, quoted, whereas the known ones are
    // started by bare name through PATH.
    script += "export PS1='$ '\nexec " + ShellWord(shell) + args + "\n";
  }
  return {program, "-c", script};
}

std::string ShellStartLine(const std::string& shell, const zx::kube::HeldShell& held,
                           const std::vector<std::string>& base_env) {
  std::string line;
  for (const auto& entry : held.env) {
    // Only an identical entry, name and value, is left out; the same name with another value is
    // still written and so overrides the base.
    if (std::find(base_env.begin(), base_env.end(), entry) != base_env.end()) continue;
    // The split is at the first '=', so a value that contains '=' stays whole.
    const auto eq = entry.find('=');
    line += entry.substr(0, eq) + "=" + ShellWord(entry.substr(eq + 1)) + " ";
  }
  line += ShellWord(shell);
  for (const auto& a : held.args) line += " " + ShellWord(a);
  return line;
}

std::string ExecScript() {
  // The checks for bash and zsh run inside the container, so the choice follows what its image
  // has. The exports come first so that whichever shell is started inherits them.
  return "export TERM=xterm-256color; "
         "export COLORTERM=truecolor; "
         "export LC_ALL=en_US.UTF-8 2>/dev/null || true; "
         "export LANG=en_US.UTF-8 2>/dev/null || true; "
         "if command -v bash >/dev/null 2>&1; then "
         "export PS1=" +
         ShellWord(kBashPrompt) +
         "; exec bash --login; "
         "elif command -v zsh >/dev/null 2>&1; then "
         "export ZDOTDIR=$HOME; exec zsh -i; "
         "else export PS1='$ '; exec sh; fi";
}

zx::Result<ContextSelection> ContextSelection::For(const kubeconfig::Context& context,
                                                   const std::string& root) {
  auto own = context.ClientConfig();
  if (!own) return zx::Error("the context has no kubeconfig");
  const std::string name = context.OriginalName.empty() ? context.Name : context.OriginalName;
  // A map key cannot be changed in place, so the entry is taken out, renamed and put back. It must
  // exist under context.Name, and this must precede the next step, which looks the context up by
  // the new name.
  if (name != context.Name) {
    auto entry = own->contexts.extract(context.Name);
    entry.key() = name;
    own->contexts.insert(std::move(entry));
  }
  auto single = zx::kube::SingleContextKubeconfig(*own, name);
  if (!single) return single.error();
  auto file = zx::kube::PrivateKubeconfig::Write(root, *single);
  if (!file) return file.error();
  // The file moves into the returned value, which from then on decides how long the folder lives.
  return ContextSelection(std::move(*file), name);
}

std::vector<std::string> MergeEnvironment(std::vector<std::string> base,
                                          const std::vector<std::string>& extra) {
  for (const auto& entry : extra) {
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (auto it = base.begin(); it != base.end();) {
      // Comparing with the '=' included keeps "PATH" from matching "PATHEXT=...". The first match
      // is overwritten where it stands and further ones are erased: A=1, B=2, A=3 merged with A=9
      // gives A=9, B=2.
      if (it->compare(0, name.size() + 1, name + "=") == 0) {
        if (!replaced) {
          *it = entry;
          replaced = true;
          ++it;
        } else {
          // erase invalidates the iterator, so the loop goes on from the one it returns.
          it = base.erase(it);
        }
      } else {
        ++it;
      }
    }
    if (!replaced) base.push_back(entry);
  }
  return base;
}

std::vector<std::string> WithLocale(std::vector<std::string> env) {
  for (const char* name : {"LC_ALL=", "LC_CTYPE=", "LANG="}) {
    const std::string_view prefix(name);
    for (const auto& e : env) {
      // The size test makes a variable with an empty value count as unset, as the C library's
      // locale lookup does.
      if (e.size() > prefix.size() && e.compare(0, prefix.size(), prefix) == 0) return env;
    }
  }
  env.push_back("LANG=C.UTF-8");
  return env;
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  // The list ends with a null pointer, and environ itself can be null once the environment was
  // cleared. The strings are copied, so later changes to the environment do not show in the
  // result.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace zephranox::terminal
