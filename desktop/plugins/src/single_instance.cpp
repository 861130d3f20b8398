#include "zx/desktop/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "zx/base/error_code.h"
#include "zx/base/runtime_folder.h"
#include "zx/desktop/deep_link.h"

namespace zx::desktop {
namespace {

namespace fs = std::filesystem;

Error Errno(std::string what, int err) {
  return Error(std::move(what) + ": " + std::strerror(err)).WithCode(ErrorCodeForErrno(err));
}

// A descriptor closed at the end of its scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

Result<sockaddr_un> Address(const fs::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(a.sun_path))
    return Error("the instance socket path is too long: " + text);
  std::memcpy(a.sun_path, text.data(), text.size());
  return a;
}

// The account at the other end of a connected local socket.
std::optional<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

bool SendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// The links of one hand-over: one per line, ours only. They are data, never commands or paths.
std::vector<std::string> LinksIn(const std::string& data) {
  std::vector<std::string> out;
  const std::string prefix = std::string(kDeepLinkScheme) + ":";
  std::size_t i = 0;
  while (i < data.size()) {
    std::size_t j = data.find('\n', i);
    if (j == std::string::npos) break;
    std::string line = data.substr(i, j - i);
    if (line.rfind(prefix, 0) == 0) out.push_back(std::move(line));
    i = j + 1;
  }
  return out;
}

}  // namespace

Result<fs::path> DefaultInstanceSocket() {
  auto dir = PrivateRuntimeFolder();
  if (!dir) return Error("the instance socket's folder cannot be used", dir.error());
  return fs::path(*dir) / "instance.sock";
}

struct SingleInstance::Impl {
  fs::path path;
  ino_t inode = 0;  // of the socket file this instance made
  int fd = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
  ~Impl() {
    if (wake[1] >= 0) [[maybe_unused]]
      auto n = ::write(wake[1], "x", 1);
    if (thread.joinable()) thread.join();
    // The file goes only while it is still ours: a later instance may have claimed the path.
    struct stat st {};
    if (inode != 0 && ::lstat(path.c_str(), &st) == 0 && st.st_ino == inode) ::unlink(path.c_str());
    if (fd >= 0) ::close(fd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

namespace {

// Serves hand-overs until `wake` is readable.
void Serve(int fd, int wake, uid_t owner, SingleInstance::Handover on_handover) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    Fd c(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (c.fd < 0) continue;
    // Only this account hands over; a stranger is dropped unread.
    if (PeerUid(c.fd) != std::optional<uid_t>(owner)) continue;
    timeval tv{2, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[4096];
    ssize_t n;
    while (data.size() < 64 * 1024 && (n = ::recv(c.fd, buf, sizeof buf, 0)) > 0)
      data.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> links = LinksIn(data);
    try {
      ReceiveDeepLinks(links);
      if (on_handover) on_handover(std::move(links));
    } catch (...) {
    }
  }
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::Claim(
    fs::path path, const std::vector<std::string>& initial, Handover on_handover,
    bool wait_for_previous) {
  auto addr = Address(path);
  if (!addr) return addr.error();
  const uid_t owner = ::getuid();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Two launches at once must not both take the file for stale and remove each other's socket:
  // the look and the claim happen under a lock of the folder's own.
  const fs::path lock_path = path.string() + ".lock";
  for (;;) {
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0) return Errno("failed to open " + lock_path.string(), errno);
    if (::flock(lock.fd, LOCK_EX) != 0) return Errno("failed to lock " + lock_path.string(), errno);

    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return Errno("failed to create the instance socket", errno);
    // The mode the socket file is made with: only this account may connect.
    ::fchmod(fd.fd, 0600);
    if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      ::chmod(path.c_str(), 0600);
      if (::listen(fd.fd, 8) != 0) return Errno("failed to listen on " + path.string(), errno);
      auto impl = std::make_unique<Impl>();
      impl->path = path;
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) impl->inode = st.st_ino;
      if (::pipe2(impl->wake, O_CLOEXEC) != 0)
        return Errno("failed to create the instance pipe", errno);
      impl->fd = fd.release();
      impl->thread = std::thread(Serve, impl->fd, impl->wake[0], owner, std::move(on_handover));
      return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
    }
    if (errno != EADDRINUSE) return Errno("failed to claim " + path.string(), errno);

    Fd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (c.fd < 0) return Errno("failed to create the instance socket", errno);
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      const auto peer = PeerUid(c.fd);
      if (peer != std::optional<uid_t>(owner))
        return Error("the instance socket " + path.string() + " is held by another account" +
                     (peer ? " (uid " + std::to_string(*peer) + ")" : std::string()) +
                     "; nothing is handed to it");
      if (!wait_for_previous) {
        std::string data = "\n";
        for (const auto& l : initial) data += l + "\n";
        SendAll(c.fd, data);
        return std::unique_ptr<SingleInstance>();
      }
    } else if (errno == ECONNREFUSED) {
      // Nothing answers: a file left by an instance that crashed. Only a socket of this
      // account's is removed.
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0)
        return Errno("failed to look at " + path.string(), errno);
      if (!S_ISSOCK(st.st_mode) || st.st_uid != owner)
        return Error(path.string() + " is not an instance socket of this account");
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return Errno("failed to remove the stale " + path.string(), errno);
      continue;
    } else {
      return Errno("failed to reach the running instance at " + path.string(), errno);
    }
    // A restart: the previous instance is still on its way out.
    if (std::chrono::steady_clock::now() > deadline)
      return Error("the previous instance did not end");
    lock = Fd();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace zx::desktop
