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
std::function<void(const std::vector<std::string>&)> sink;  // guarded by links_mu

sockaddr_un Address(const std::string& name, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL, no file on disk.
  std::size_t n = std::min(name.size(), sizeof(a.sun_path) - 2);
  std::memcpy(a.sun_path + 1, name.data(), n);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

bool SendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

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

void SetDeepLinkSink(std::function<void(const std::vector<std::string>&)> s) {
  std::lock_guard lock(links_mu);
  sink = std::move(s);
}

struct SingleInstance::Impl {
  int fd = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
  ~Impl() {
    if (wake[1] >= 0) [[maybe_unused]]
      auto n = ::write(wake[1], "x", 1);
    if (thread.joinable()) thread.join();
    if (fd >= 0) ::close(fd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

Result<std::unique_ptr<SingleInstance>> SingleInstance::Claim(
    std::string name, const std::vector<std::string>& initial,
    std::function<void(std::vector<std::string>)> on_links, bool wait_for_previous) {
  socklen_t len = 0;
  sockaddr_un addr = Address(name, len);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return Error(std::string("failed to create the instance socket: ") + std::strerror(errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0) {
      auto impl = std::make_unique<Impl>();
      impl->fd = fd;
      if (::pipe2(impl->wake, O_CLOEXEC) != 0) return Error("failed to create the instance pipe");
      int wake = impl->wake[0];
      impl->thread = std::thread([fd, wake, on_links = std::move(on_links)] {
        for (;;) {
          pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
          if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
          }
          if (p[1].revents) return;
          int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) continue;
          timeval tv{2, 0};
          ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          std::string data;
          char buf[4096];
          ssize_t n;
          while (data.size() < 64 * 1024 && (n = ::recv(c, buf, sizeof buf, 0)) > 0)
            data.append(buf, static_cast<std::size_t>(n));
          ::close(c);
          std::vector<std::string> got;
          std::size_t i = 0;
          while (i < data.size()) {
            std::size_t j = data.find('\n', i);
            if (j == std::string::npos) break;
            if (j > i) got.push_back(data.substr(i, j - i));
            i = j + 1;
          }
          // A hand-over starts with an empty line; what does not is no later start of ours.
          if (data.empty() || data[0] != '\n') continue;
          // Only addresses of our scheme are taken; they are data, never commands or paths.
          std::vector<std::string> ours;
          for (auto& g : got)
            if (g.rfind(std::string(kDeepLinkScheme) + ":", 0) == 0) ours.push_back(g);
          // Every hand-over counts, with links or without: a start from the menu has none.
          {
            if (!ours.empty()) SetCurrentDeepLinks(ours);
            std::function<void(const std::vector<std::string>&)> to;
            {
              std::lock_guard lock(links_mu);
              to = sink;
            }
            try {
              if (to) to(ours);
              if (on_links) on_links(ours);
            } catch (...) {
            }
          }
        }
      });
      return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
    }
    const int bind_errno = errno;
    ::close(fd);
    if (bind_errno != EADDRINUSE)
      return Error(std::string("failed to claim the instance: ") + std::strerror(bind_errno));
    // Another instance runs: hand over to it.
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (!wait_for_previous) {
        std::string data = "\n";
        for (const auto& l : initial) data += l + "\n";
        SendAll(c, data);
        ::close(c);
        return std::unique_ptr<SingleInstance>();
      }
    }
    if (c >= 0) ::close(c);
    if (!wait_for_previous || std::chrono::steady_clock::now() > deadline) {
      if (!wait_for_previous) return std::unique_ptr<SingleInstance>();
      return Error("the previous instance did not end");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string DefaultInstanceName() { return "zephranox-" + std::to_string(::getuid()); }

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
