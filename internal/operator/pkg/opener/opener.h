#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zx/base/result.h"

// Opening things on the user's desktop: a link in the default handler, a command in a new
// terminal window. The command lines are built by pure functions, one per platform, so that
// both are checked wherever the tests run; the launchers run the current platform's.
namespace zephranox::opener {

enum class Platform { kMacOS, kLinux };
// The platform this service was built for.
Platform CurrentPlatform();

// The shell that reads a line typed into a terminal window: the macOS Terminal runs the login
// shell, which may be fish; the Linux window runs sh.
enum class ShellFamily { kPosix, kFish };

// The address the external-URL route opens: the value as it is when it is an absolute address
// (or a path), else with "https://" in front; only http, https and mailto are opened, and an
// http(s) address needs a host. Fails with "Invalid URL format".
zx::Result<std::string> ExternalAddress(std::string_view value);

// One word for the shell family: POSIX single quotes ('\'' for a quote), or fish single
// quotes (\\ and \' inside).
std::string QuoteFor(ShellFamily family, std::string_view value);
// An AppleScript string literal, quotes included, with backslashes and double quotes escaped.
std::string AppleScriptString(std::string_view text);

// export KUBECONFIG=<file> && <command>, the file quoted for the family; the command is shell
// text the caller wants run. The file is the context's private kubeconfig, so the window's
// commands select the cluster without touching the user's files. The line first records the
// window's shell as the folder's holder in `holder_file` (so that no sweep removes the folder
// while the window is open) and, for a POSIX shell, sets a trap that removes `folder` (the
// file's folder) when the shell ends.
std::string ExternalShellLine(const std::string& kubeconfig_file, const std::string& folder,
                              const std::string& holder_file, const std::string& command,
                              ShellFamily family);

// macOS: open <url>. Linux: xdg-open <url>.
std::vector<std::string> BrowserCommand(Platform platform, const std::string& url);
// The shell a Linux window is left with by default.
inline constexpr const char* kWindowShell = "\"${SHELL:-/bin/sh}\"";

// macOS: osascript -e 'tell application "Terminal" to do script "<line>"' (Terminal types the
// line into the window's shell, which has read its start-up files by then). Linux:
// x-terminal-emulator -e sh -c '<line>; <shell_after>' (the window stays open with a shell once
// the line is done, as a Terminal window does; sh waits for it, so its exit trap runs when the
// window's shell ends). `shell_after` is shell text that starts that shell.
std::vector<std::string> TerminalCommand(Platform platform, const std::string& line,
                                         const std::string& shell_after = kWindowShell);

// The family of the user's login shell on `platform`: fish when the macOS login shell (SHELL,
// else the user record) is fish; POSIX otherwise.
ShellFamily LoginShellFamily(Platform platform);

// Starts the opener and does not wait for it (it is reaped when it ends). The error is a
// failure to start it.
zx::Status openBrowser(const std::string& url);
// macOS: runs the script and waits; a non-zero exit is an error. Linux: starts the terminal
// and does not wait; the error is a failure to start it.
zx::Status openTerminalWithCommand(const std::string& line,
                                   const std::string& shell_after = kWindowShell);

}  // namespace zephranox::opener
