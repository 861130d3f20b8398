/*
 * Checks addresses and builds the command lines that open a browser or a terminal window on macOS
 * and Linux, then starts them. A terminal line passes through several readers in turn, so each
 * layer is quoted for the one that will read it: paths for the shell family, then on macOS the
 * whole line as an AppleScript string. The shell family must be settled before the line is built,
 * because quoting and the process id variable differ between fish and POSIX shells.
 */
#include "pkg/opener/opener.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include "zx/base/ascii.h"
#include "zx/base/shell_word.h"
#include "zx/base/subprocess.h"

namespace zephranox::opener {
namespace {

// An absolute URI, or a path from the root: what a request target may be.
bool ParsesAsTarget(std::string_view value, std::string& scheme, bool& has_host) {
  if (!value.empty() && value.front() == '/') {
    scheme.clear();
    has_host = false;
    return boost::urls::parse_origin_form(value).has_value();
  }
  auto uri = boost::urls::parse_uri(value);
  if (!uri) return false;
  scheme = std::string(uri->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  has_host = uri->has_authority() && !uri->encoded_host().empty();
  return true;
}

// Only s is lowered, so the prefix must be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

std::string Basename(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Platform CurrentPlatform() {
#if defined(__APPLE__)
  return Platform::kMacOS;
#else
  return Platform::kLinux;
#endif
}

zx::Result<std::string> ExternalAddress(std::string_view value) {
  const zx::Error invalid("Invalid URL format");
  std::string scheme;
  bool has_host = false;
  std::string address(value);
  if (!ParsesAsTarget(address, scheme, has_host)) {
    if (StartsWithNoCase(value, "http://") || StartsWithNoCase(value, "https://")) return invalid;
    address = "https://" + address;
    if (!ParsesAsTarget(address, scheme, has_host)) return invalid;
  }
  // A bare "example.com/docs" has gained its https prefix by now. "localhost:3000" has not: it
  // parses as a URI with the scheme "localhost" and is refused below, as is a plain path, whose
  // scheme is empty.
  if (scheme == "mailto") return address;
  if ((scheme == "http" || scheme == "https") && has_host) return address;
  return invalid;
}

std::string QuoteFor(ShellFamily family, std::string_view value) {
  return family == ShellFamily::kFish ? zx::FishShellWord(value) : zx::PosixShellWord(value);
}

std::string AppleScriptString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string ExternalShellLine(const std::string& kubeconfig_file, const std::string& folder,
                              const std::string& holder_file, const std::string& command,
                              ShellFamily family) {
  std::string line;
  if (!holder_file.empty()) {
    // The process id variable stays outside the quotes so that the window's shell expands it to
    // its own id.
    line = std::string("echo ") + (family == ShellFamily::kFish ? "$fish_pid" : "$$") + " > " +
           QuoteFor(family, holder_file) + "; ";
  }
  // A POSIX shell removes the private kubeconfig when it ends, a closed window included.
  if (family == ShellFamily::kPosix && !folder.empty()) {
    // The folder is quoted twice because it is read twice: once when the trap is set and again
    // when its command runs. The HUP trap turns a hang-up into a normal exit (129 is 128 plus
    // signal 1), which makes the EXIT trap run.
    line += "trap " + QuoteFor(family, "rm -rf -- " + QuoteFor(family, folder)) +
            " EXIT; trap 'exit 129' HUP; ";
  }
  return line + "export KUBECONFIG=" + QuoteFor(family, kubeconfig_file) + " && " + command;
}

std::vector<std::string> BrowserCommand(Platform platform, const std::string& url) {
  if (platform == Platform::kMacOS) return {"open", url};
  return {"xdg-open", url};
}

std::vector<std::string> TerminalCommand(Platform platform, const std::string& line,
                                         const std::string& shell_after) {
  if (platform == Platform::kMacOS) {
    return {"osascript", "-e",
            "tell application \"Terminal\" to do script " + AppleScriptString(line)};
  }
  // The line is a single argument to sh, so it needs no further quoting here. The semicolon starts
  // the closing shell even if the line fails.
  return {"x-terminal-emulator", "-e", "sh", "-c", line + "; " + shell_after};
}

ShellFamily LoginShellFamily(Platform platform) {
  if (platform != Platform::kMacOS) return ShellFamily::kPosix;
  std::string shell;
  // An empty SHELL counts as unset. The user record lives in storage that getpwuid may reuse, so
  // the path is copied at once.
  if (const char* env = ::getenv("SHELL"); env && *env) {
    shell = env;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell) {
    shell = pw->pw_shell;
  }
  return Basename(shell) == "fish" ? ShellFamily::kFish : ShellFamily::kPosix;
}

zx::Status openBrowser(const std::string& url) {
  auto child = zx::Subprocess(BrowserCommand(CurrentPlatform(), url)).Start();
  if (!child) return child.error();
  child->Detach();
  return zx::Ok();
}

zx::Status openTerminalWithCommand(const std::string& line, const std::string& shell_after) {
  const Platform platform = CurrentPlatform();
  zx::Subprocess process(TerminalCommand(platform, line, shell_after));
  if (platform == Platform::kMacOS) {
    // The script's outcome is known only from its exit status, hence the wait. Its error text
    // becomes the message without trailing line ends; with no text, code 1 gives "exit status 1".
    auto run = process.Run();
    if (!run) return run.error();
    if (run->status.code != 0) {
      std::string why =
          run->err.empty() ? "exit status " + std::to_string(run->status.code) : run->err;
      while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
      return zx::Error(why);
    }
    return zx::Ok();
  }
  auto child = process.Start();
  if (!child) return child.error();
  child->Detach();
  return zx::Ok();
}

}  // namespace zephranox::opener
