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
#include <thread>

#include "zx/base/atomic_file.h"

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
          // Only addresses of our scheme are taken; they are data, never commands or paths.
          std::vector<std::string> ours;
          for (auto& g : got)
            if (g.rfind(std::string(kDeepLinkScheme) + ":", 0) == 0) ours.push_back(g);
          if (!ours.empty()) {
            SetCurrentDeepLinks(ours);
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

Status RegisterLinuxDeepLinkHandler(const std::string& executable) {
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::string base = data && *data ? data : std::string(home ? home : "") + "/.local/share";
  std::string dir = base + "/applications";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string entry = "[Desktop Entry]\nType=Application\nName=ZephraNox Protocol\nExec=\"" +
                      executable +
                      "\" %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" +
                      std::string(kDeepLinkScheme) + ";\n";
  if (Status s = zx::WriteFileAtomic(dir + "/zephranox-handler.desktop", entry); !s) return s;
  return Ok();
}

}  // namespace zx::desktop
