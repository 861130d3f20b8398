/*
 * Builds the list of shells to offer from a fixed table of candidates. AvailableProfiles keeps a
 * candidate when at least one probe exists, chooses the path to start, and marks and moves forward
 * those that match the default shell. The existence test comes in from the caller, so the table
 * logic itself never touches the file system.
 */
#include "terminal/profiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string_view>

namespace app_lib::terminal {
namespace {

// The loose kContains accepts a default shell outside the listed folders, such as "/opt/bin/zsh".
// For sh that would be too wide, since "sh" is also part of "zsh", "bash" and "fish", hence
// kEquals with the full path.
enum class DefaultTest { kContains, kEquals, kFileName };

struct Candidate {
  const char* id;
  const char* name;
  // Probes decide only whether the shell is listed; paths decide what is started, and the two may
  // be in a different order.
  std::vector<std::string> probes;
  // The shell path to use, by the first of these that exists; else the last.
  std::vector<std::string> paths;
  const char* needle;
  DefaultTest test;
};

std::string FileName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsDefault(const Candidate& c, const std::string& default_shell) {
  switch (c.test) {
    case DefaultTest::kContains:
      return default_shell.find(c.needle) != std::string::npos;
    case DefaultTest::kEquals:
      return default_shell == c.needle;
    // "nu" is part of too many paths ("/opt/gnu/bin/bash"): only the program's own name counts.
    case DefaultTest::kFileName:
      return FileName(default_shell) == c.needle;
  }
  return false;
}

}  // namespace

boost::json::value ToJson(const TerminalProfile& p) {
  boost::json::object o;
  o["id"] = p.id;
  o["name"] = p.name;
  o["shell_path"] = p.shell_path;
  if (p.icon) {
    o["icon"] = *p.icon;
  } else {
    // The key is written even without an icon, so readers find null instead of a missing member.
    o["icon"] = nullptr;
  }
  o["is_default"] = p.is_default;
  return o;
}

bool shell_exists(const std::string& path, const std::string& path_env) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  size_t start = 0;
  while (start <= path_env.size()) {
    size_t end = path_env.find(':', start);
    if (end == std::string::npos) end = path_env.size();
    std::string dir = path_env.substr(start, end - start);
    // Empty entries are skipped, but relative folders count here, unlike in FindOnPath.
    if (!dir.empty()) {
      std::string full = dir + "/" + path;
      if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(full.c_str(), X_OK) == 0) {
        return true;
      }
    }
    start = end + 1;
  }
  return false;
}

std::vector<TerminalProfile> AvailableProfiles(const std::string& default_shell,
                                               const ShellProbe& exists) {
  const std::vector<Candidate> candidates = {
      {"zsh",
       "zsh",
       {"/bin/zsh", "/usr/bin/zsh", "zsh"},
       {"/bin/zsh", "/usr/bin/zsh", "zsh"},
       "zsh",
       DefaultTest::kContains},
      {"bash",
       "bash",
       {"/bin/bash", "/usr/bin/bash", "bash"},
       {"/bin/bash", "/usr/bin/bash", "bash"},
       "bash",
       DefaultTest::kContains},
      {"fish",
       "fish",
       {"/usr/bin/fish", "/usr/local/bin/fish", "fish"},
       {"/usr/bin/fish", "/usr/local/bin/fish", "fish"},
       "fish",
       DefaultTest::kContains},
      {"sh", "sh", {"/bin/sh"}, {"/bin/sh"}, "/bin/sh", DefaultTest::kEquals},
      {"nushell",
       "Nushell",
       {"nu", "/usr/bin/nu", "/usr/local/bin/nu"},
       {"/usr/bin/nu", "/usr/local/bin/nu", "nu"},
       "nu",
       DefaultTest::kFileName},
  };
  std::vector<TerminalProfile> out;
  for (const auto& c : candidates) {
    if (std::none_of(c.probes.begin(), c.probes.end(), exists)) continue;
    // The last path is the fallback and is not probed again, so the loop stops one short of it. If
    // only the probe "zsh" succeeds, both absolute paths fail and the profile keeps the bare name
    // "zsh".
    std::string path = c.paths.back();
    for (size_t i = 0; i + 1 < c.paths.size(); ++i) {
      if (exists(c.paths[i])) {
        path = c.paths[i];
        break;
      }
    }
    out.push_back({c.id, c.name, path, std::string(c.id), IsDefault(c, default_shell)});
  }
  // Stability keeps the table order within each group: with "/usr/bin/fish" as default and all but
  // Nushell installed, the result is fish, zsh, bash, sh.
  std::stable_sort(out.begin(), out.end(), [](const TerminalProfile& a, const TerminalProfile& b) {
    return a.is_default && !b.is_default;
  });
  return out;
}

}  // namespace app_lib::terminal
