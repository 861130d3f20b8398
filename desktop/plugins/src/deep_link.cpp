#include "zx/desktop/deep_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zx/base/atomic_file.h"
#include "zx/base/split.h"

namespace zx::desktop {
namespace {

std::mutex links_mu;  // guards links
std::vector<std::string> links;
DeepLinkSink sink;  // guarded by links_mu

}  // namespace

std::vector<std::string> DeepLinksIn(int argc, char** argv) {
  std::vector<std::string> out;
  const std::string prefix = std::string(kDeepLinkScheme) + ":";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() > prefix.size() && a.compare(0, prefix.size(), prefix) == 0) out.push_back(a);
  }
  return out;
}

std::vector<std::string> CurrentDeepLinks() {
  std::lock_guard lock(links_mu);
  return links;
}

void SetCurrentDeepLinks(std::vector<std::string> l) {
  std::lock_guard lock(links_mu);
  links = std::move(l);
}

void SetDeepLinkSink(DeepLinkSink s) {
  std::lock_guard lock(links_mu);
  sink = std::move(s);
}

void ReceiveDeepLinks(const std::vector<std::string>& received, std::function<void()> taken) {
  // Every hand-over counts, with links or without: a start from the menu has none.
  if (!received.empty()) SetCurrentDeepLinks(received);
  DeepLinkSink to;
  {
    std::lock_guard lock(links_mu);
    to = sink;
  }
  if (to) {
    to(received, std::move(taken));
  } else if (taken) {
    taken();
  }
}

namespace {

constexpr std::string_view kHandlerEntry = "zephranox-handler.desktop";

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v == '/' ? std::string(v) : fallback;
}

// The executable as an Exec argument. Desktop-entry rules quote an argument only when it holds a
// reserved character; some launchers (xdg-open without a desktop environment) cannot run a
// quoted program at all, so a plain path stays plain. Inside quotes the characters that are
// special there are escaped, and the whole is escaped once more as a desktop-entry string.
std::string ExecArgument(const std::string& exe) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string arg;
  if (exe.find_first_of(kReserved) == std::string::npos) {
    arg = exe;
  } else {
    arg = "\"";
    for (char c : exe) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
      arg += c;
    }
    arg += '"';
  }
  std::string out;
  for (char c : arg) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes `text` to `path` atomically unless the file already holds it. A symbolic link is
// followed, so a linked file is updated in place of being replaced by a copy.
Status WriteIfChanged(const std::string& path, const std::string& text) {
  std::error_code ec;
  std::string target = path;
  if (std::filesystem::is_symlink(path, ec)) {
    auto real = std::filesystem::canonical(path, ec);
    if (!ec) target = real.string();
  }
  if (auto old = zx::ReadFile(target); old && *old == text) return Ok();
  return zx::WriteFileAtomic(target, text);
}

// `text` (the contents of a mimeapps.list) with `key`=`value` in [Default Applications].
std::string WithDefaultApplication(const std::string& text, const std::string& key,
                                   const std::string& value) {
  const std::vector<std::string> lines = SplitOn(text, '\n');
  const std::string entry = key + "=" + value;
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    std::size_t k = s.find_first_not_of(" \t");
    return k == std::string::npos ? std::string() : s.substr(k);
  };
  bool in_section = false, placed = false;
  std::size_t header = std::string::npos;
  std::vector<std::string> out;
  for (const auto& line : lines) {
    const std::string t = trim(line);
    if (!t.empty() && t[0] == '[') {
      in_section = t == "[Default Applications]";
      if (in_section && header == std::string::npos) header = out.size();
    } else if (in_section) {
      auto eq = t.find('=');
      if (eq != std::string::npos && trim(t.substr(0, eq)) == key) {
        if (!placed) out.push_back(entry);  // the key's one entry, ours
        placed = true;
        continue;
      }
    }
    out.push_back(line);
  }
  if (!placed && header != std::string::npos) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(header) + 1, entry);
  } else if (!placed) {
    while (!out.empty() && trim(out.back()).empty()) out.pop_back();
    if (!out.empty()) out.push_back("");
    out.push_back("[Default Applications]");
    out.push_back(entry);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  std::string result;
  for (const auto& l : out) result += l + "\n";
  return result;
}

}  // namespace

std::optional<std::string> PackagedDesktopEntry(const std::string& executable,
                                                std::string_view app_id) {
  // <prefix>/lib/<folder>/<executable> ships <prefix>/share/applications/<app_id>.desktop.
  const std::filesystem::path exe(executable);
  const std::filesystem::path prefix = exe.parent_path().parent_path().parent_path();
  if (exe.parent_path().parent_path().filename() != "lib") return std::nullopt;
  const std::string entry =
      (prefix / "share" / "applications" / (std::string(app_id) + ".desktop")).string();
  auto text = zx::ReadFile(entry);
  const std::string scheme_type = "x-scheme-handler/" + std::string(kDeepLinkScheme) + ";";
  if (!text || text->find(scheme_type) == std::string::npos) return std::nullopt;
  return entry;
}

Status RegisterLinuxDeepLinkHandler(const std::string& executable) {
  if (executable.empty() || executable[0] != '/')
    return Error("the handler needs the executable's absolute path: " + executable);
  for (unsigned char c : executable)
    if (c < 0x20 || c == 0x7f)
      return Error("the executable's path holds a control character: " + executable);
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env && *home_env == '/' ? home_env : "";
  if (home.empty() && !std::getenv("XDG_DATA_HOME")) return Error("no home folder");
  const std::string dir = EnvOr("XDG_DATA_HOME", home + "/.local/share") + "/applications";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("failed to create " + dir + ": " + ec.message());
  const std::string scheme_type = "x-scheme-handler/" + std::string(kDeepLinkScheme);
  const std::string entry = "[Desktop Entry]\nType=Application\nName=ZephraNox Protocol\nExec=" +
                            ExecArgument(executable) +
                            " %u\nTerminal=false\nNoDisplay=true\nMimeType=" + scheme_type + ";\n";
  if (Status s = WriteIfChanged(dir + "/" + std::string(kHandlerEntry), entry); !s) return s;

  // The user's default handler of the scheme, the XDG way: $XDG_CONFIG_HOME/mimeapps.list.
  const std::string config = EnvOr("XDG_CONFIG_HOME", home + "/.config");
  if (config == "/.config") return Error("no configuration folder");
  std::filesystem::create_directories(config, ec);
  if (ec) return Error("failed to create " + config + ": " + ec.message());
  const std::string list = config + "/mimeapps.list";
  std::string text;
  if (auto old = zx::ReadFile(list)) {
    text = std::move(*old);
  } else if (old.error().code() != zx::ErrorCode::kNotFound) {
    return old.error().Wrap("failed to read " + list);
  }
  return WriteIfChanged(list,
                        WithDefaultApplication(text, scheme_type, std::string(kHandlerEntry)));
}

}  // namespace zx::desktop
