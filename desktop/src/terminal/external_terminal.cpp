/*
 * Turns a folder and an optional command into a program start that opens an outside terminal
 * window. The two plan functions only build a LaunchPlan; StartDetached is the step that starts
 * the process. For Terminal and iTerm the folder travels as shell text inside an AppleScript
 * string, so it is quoted first for the shell and then for AppleScript. The other plans pass it as
 * an argument or part of one, with no quoting. The command is shell code in every plan and is
 * never quoted for the shell.
 */
#include "terminal/external_terminal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "zx/base/shell_word.h"
#include "zx/base/subprocess.h"

namespace app_lib::terminal {
namespace {

std::string FileName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only the folder is quoted. With && the command runs only if cd succeeds: folder "/a b" and
// command "ls" give cd '/a b' && ls.
std::string ShellLine(const std::string& folder, const std::optional<std::string>& command,
                      ShellFamily family) {
  std::string line = "cd " + QuoteForShell(folder, family);
  if (command) line += " && " + *command;
  return line;
}

// The script run by a Linux terminal emulator: the folder arrives as $1, so it is never
// read as shell text; the window stays open with the user's shell afterwards.
std::vector<std::string> ShArgs(const std::string& folder,
                                const std::optional<std::string>& command) {
  // The -- keeps a folder that begins with a dash from being read as an option, and a failed cd
  // ends the script before the command can run in the wrong folder.
  std::string script = "cd -- \"$1\" || exit 1; ";
  // A semicolon, not &&, so the user's shell still opens after a command that fails.
  if (command) script += *command + "; ";
  script += "exec \"${SHELL:-/bin/sh}\"";
  // With sh -c the first word after the script becomes $0, so "sh" fills that place and the folder
  // lands in $1.
  return {"/bin/sh", "-c", script, "sh", folder};
}

}  // namespace

ShellFamily FamilyOf(const std::string& login_shell) {
  // The whole file name must match: "/usr/bin/fish" is kFish, "/opt/fish/bin/bash" is kPosix.
  return FileName(login_shell) == "fish" ? ShellFamily::kFish : ShellFamily::kPosix;
}

std::string QuoteForShell(const std::string& text, ShellFamily family) {
  return family == ShellFamily::kFish ? zx::FishShellWord(text) : zx::PosixShellWord(text);
}

std::string AppleScriptString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += "\"";
  return out;
}

std::string TerminalScript(const std::string& folder, const std::optional<std::string>& command,
                           ShellFamily family) {
  // Parentheses matter here: with braces the string would hold two characters, code 28 and a
  // blank, instead of 28 blanks.
  std::string pad28(28, ' '), pad24(24, ' ');
  return "tell application \"Terminal\"\n" + pad28 + "do script " +
         AppleScriptString(ShellLine(folder, command, family)) + "\n" + pad28 + "activate\n" +
         pad24 + "end tell";
}

std::string ITermScript(const std::string& folder, const std::optional<std::string>& command,
                        ShellFamily family) {
  std::string pad28(28, ' '), pad32(32, ' '), pad24(24, ' ');
  // The window is created first, so that the current session is the new one when the line is typed
  // into it.
  return "tell application \"iTerm\"\n" + pad28 + "create window with default profile\n" + pad28 +
         "tell current session of current window\n" + pad32 + "write text " +
         AppleScriptString(ShellLine(folder, command, family)) + "\n" + pad28 + "end tell\n" +
         pad24 + "end tell";
}

LaunchPlan MacLaunchPlan(const std::string& terminal_type, const std::string& folder,
                         const std::optional<std::string>& command, ShellFamily family) {
  if (terminal_type == "iterm" || terminal_type == "iTerm") {
    return {"iTerm", "osascript", {"-e", ITermScript(folder, command, family)}};
  }
  if (terminal_type == "alacritty") {
    // -n: a new instance, since a running one ignores --args; the command goes through
    // sh -c so that a line with blanks stays one command.
    LaunchPlan plan{
        "Alacritty", "open", {"-n", "-a", "Alacritty", "--args", "--working-directory", folder}};
    if (command) {
      for (const char* a : {"-e", "/bin/sh", "-c"}) plan.args.emplace_back(a);
      plan.args.push_back(*command);
    }
    return plan;
  }
  return {"Terminal", "osascript", {"-e", TerminalScript(folder, command, family)}};
}

std::optional<LaunchPlan> LinuxLaunchPlan(const std::string& terminal_type,
                                          const std::string& folder,
                                          const std::optional<std::string>& command,
                                          const PathLookup& on_path) {
  if (terminal_type == "alacritty") {
    auto exe = on_path("alacritty");
    // A missing Alacritty gives no plan; the other emulators are not tried in its place.
    if (!exe) return std::nullopt;
    LaunchPlan plan{"Alacritty", *exe, {"--working-directory", folder}};
    if (command) {
      for (const char* a : {"-e", "/bin/sh", "-c"}) plan.args.emplace_back(a);
      plan.args.push_back(*command);
    }
    return plan;
  }
  std::string app = (terminal_type == "iterm" || terminal_type == "iTerm") ? "iTerm" : "Terminal";
  for (const char* name : {"x-terminal-emulator", "gnome-terminal", "konsole", "xterm"}) {
    auto exe = on_path(name);
    if (!exe) continue;
    LaunchPlan plan{app, *exe, {}};
    if (std::strcmp(name, "gnome-terminal") == 0) {
      // gnome-terminal takes the program after "--", while the others get it after -e. ShArgs
      // carries the folder in both cases, so the script's cd works even where no folder option is
      // passed.
      plan.args = {"--working-directory=" + folder, "--"};
    } else {
      plan.args = {"-e"};
    }
    for (auto& a : ShArgs(folder, command)) plan.args.push_back(std::move(a));
    return plan;
  }
  return std::nullopt;
}

std::optional<std::string> FindOnPath(const std::string& name, const std::string& path_env) {
  if (name.find('/') != std::string::npos) {
    return ::access(name.c_str(), X_OK) == 0 ? std::optional<std::string>(name) : std::nullopt;
  }
  size_t start = 0;
  // The <= lets the piece after the last colon be visited, even an empty one. For "/a:/b" the
  // pieces start at 0 and 3, then start becomes 6, past the size of 5, and the loop ends.
  while (start <= path_env.size()) {
    size_t end = path_env.find(':', start);
    if (end == std::string::npos) end = path_env.size();
    std::string dir = path_env.substr(start, end - start);
    // Empty and relative entries are skipped, so the result never depends on the working folder.
    if (!dir.empty() && dir[0] == '/') {
      std::string full = dir + "/" + name;
      struct stat st {};
      // Folders usually pass the X_OK test too, so the entry must also be a regular file.
      if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(full.c_str(), X_OK) == 0) {
        return full;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

zx::Status StartDetached(const LaunchPlan& plan) {
  std::vector<std::string> argv{plan.program};
  argv.insert(argv.end(), plan.args.begin(), plan.args.end());
  auto child = zx::Subprocess(std::move(argv)).Start();
  if (!child) {
    // A system error number gives its plain text; zero means there is none, and the start error is
    // passed on as it is.
    const int err = child.error().sys_errno();
    return err != 0 ? zx::Error(std::strerror(err)) : child.error();
  }
  child->Detach();
  return zx::Ok();
}

}  // namespace app_lib::terminal
