#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zx/base/result.h"

namespace app_lib::terminal {

// A program start that opens an outside terminal window.
struct LaunchPlan {
  std::string app;  // "iTerm", "Alacritty" or "Terminal": names the failure text
  std::string program;
  std::vector<std::string> args;
};

// The login shell's quoting family decides how a folder is written as one word.
enum class ShellFamily { kPosix, kFish };
ShellFamily FamilyOf(const std::string& login_shell);

// One single-quoted word for the shell family.
std::string QuoteForShell(const std::string& text, ShellFamily family);
// An AppleScript string literal: backslashes and double quotes escaped, in double quotes.
std::string AppleScriptString(const std::string& text);

// The AppleScript texts for Terminal and iTerm.
std::string TerminalScript(const std::string& folder, const std::optional<std::string>& command,
                           ShellFamily family);
std::string ITermScript(const std::string& folder, const std::optional<std::string>& command,
                        ShellFamily family);

// macOS: osascript for Terminal and iTerm, open for a new Alacritty instance.
LaunchPlan MacLaunchPlan(const std::string& terminal_type, const std::string& folder,
                         const std::optional<std::string>& command, ShellFamily family);

// Linux: the terminal emulators found through `on_path` (returns the full path of a
// program name, or none). Alacritty for "alacritty"; otherwise the first of
// x-terminal-emulator, gnome-terminal, konsole, xterm. None when nothing is installed.
using PathLookup = std::function<std::optional<std::string>(const std::string&)>;
std::optional<LaunchPlan> LinuxLaunchPlan(const std::string& terminal_type,
                                          const std::string& folder,
                                          const std::optional<std::string>& command,
                                          const PathLookup& on_path);

// Looks `name` up in the folders of `path_env`.
std::optional<std::string> FindOnPath(const std::string& name, const std::string& path_env);

// Starts the plan's program without waiting for it; the child is reaped in the background
// when it ends. The error text is the start error's.
zx::Status StartDetached(const LaunchPlan& plan);

}  // namespace app_lib::terminal
