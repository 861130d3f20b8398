#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app_lib::terminal {

struct TerminalProfile {
  std::string id, name, shell_path;
  std::optional<std::string> icon;
  bool is_default = false;
};

boost::json::value ToJson(const TerminalProfile& profile);

// True when `path` names an existing file-system entry, or an executable file in one of
// the folders of `path_env` (the PATH value).
bool shell_exists(const std::string& path, const std::string& path_env);

using ShellProbe = std::function<bool(const std::string&)>;

// The installed shells among zsh, bash, fish, sh and Nushell, default ones first.
std::vector<TerminalProfile> AvailableProfiles(const std::string& default_shell,
                                               const ShellProbe& exists);

}  // namespace app_lib::terminal
