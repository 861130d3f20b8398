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

#include "zx/base/atomic_file.h"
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

// The address of the socket file. A path longer than a socket address holds (a long home folder
// without a runtime folder) is reached through a descriptor of its folder, so the file, its
// mode and its owner stay what guards it.
struct SocketAddress {
  sockaddr_un addr{};
  Fd folder;  // open while the address is used
};

Result<SocketAddress> Address(const fs::path& path) {
  SocketAddress a;
  a.addr.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof(a.addr.sun_path)) {
    a.folder = Fd(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (a.folder.fd < 0) return Errno("failed to open " + path.parent_path().string(), errno);
    text = "/proc/self/fd/" + std::to_string(a.folder.fd) + "/" + path.filename().string();
    if (text.size() >= sizeof(a.addr.sun_path))
      return Error("the instance socket's name is too long: " + path.string());
  }
  std::memcpy(a.addr.sun_path, text.data(), text.size());
  return a;
}

const sockaddr* Raw(const SocketAddress& a) { return reinterpret_cast<const sockaddr*>(&a.addr); }

// The process at the other end of a connected local socket (for a connection still waiting to
// be accepted: the process that listens).
std::optional<ucred> Peer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

std::optional<uid_t> PeerUid(int fd) {
  auto p = Peer(fd);
  return p ? std::optional<uid_t>(p->uid) : std::nullopt;
}

std::string OwnDisplay() {
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) d = std::getenv("WAYLAND_DISPLAY");
  return d ? d : "";
}

// The running instance's answer to a hand-over, one line: "ok pid=<pid> display=<display>".
constexpr std::string_view kAnswer = "ok ";

std::string AnswerLine() {
  return std::string(kAnswer) + "pid=" + std::to_string(::getpid()) + " display=" + OwnDisplay() +
         "\n";
}

// The answer's fields; nullopt when `line` is not an answer.
std::optional<RunningInstance> ParseAnswer(const std::string& line) {
  if (line.rfind(kAnswer, 0) != 0) return std::nullopt;
  RunningInstance r;
  std::size_t i = kAnswer.size();
  while (i < line.size()) {
    std::size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    std::string field = line.substr(i, j - i);
    if (field.rfind("pid=", 0) == 0) {
      r.pid = static_cast<pid_t>(std::strtol(field.c_str() + 4, nullptr, 10));
    } else if (field.rfind("display=", 0) == 0) {
      r.display = field.substr(8);
    }
    i = j + 1;
  }
  return r;
}

// The process id a running instance wrote beside its socket, when that process is of this
// account; 0 otherwise.
pid_t RecordedPid(const fs::path& lock_path, uid_t owner) {
  auto text = ReadFile(lock_path.string());
  if (!text) return 0;
  const long pid = std::strtol(text->c_str(), nullptr, 10);
  if (pid <= 0) return 0;
  struct stat st {};
  const std::string proc = "/proc/" + std::to_string(pid);
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != owner) return 0;
  return static_cast<pid_t>(pid);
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

// Serves hand-overs until `wake` is readable. Each is answered once the instance has taken it
// (its window brought forward), so that a launch can tell a running instance from a hung one.
void Serve(int fd, int wake, uid_t owner, SingleInstance::Handover on_handover) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    auto c = std::make_shared<Fd>(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (c->fd < 0) continue;
    // Only this account hands over; a stranger is dropped unread.
    if (PeerUid(c->fd) != std::optional<uid_t>(owner)) continue;
    timeval tv{2, 0};
    ::setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[4096];
    ssize_t n;
    while (data.size() < 64 * 1024 && (n = ::recv(c->fd, buf, sizeof buf, 0)) > 0)
      data.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> links = LinksIn(data);
    try {
      // The answer goes when the sink has taken the hand-over, from whichever thread it does;
      // a hand-over that is dropped (the instance ending) closes the connection unanswered.
      ReceiveDeepLinks(links, [c] { SendAll(c->fd, AnswerLine()); });
      if (on_handover) on_handover(std::move(links));
    } catch (...) {
    }
  }
}

// Connects to the socket without waiting: a listener whose queue is full (an instance that no
// longer accepts) is EAGAIN, never a hang.
int ConnectNow(int fd, const SocketAddress& a) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const int rc = ::connect(fd, Raw(a), sizeof a.addr);
  const int err = errno;
  ::fcntl(fd, F_SETFL, flags);
  errno = err;
  return rc;
}

// The running instance's answer on `fd`, read until `deadline`; nullopt when the connection
// ends without one, and `timed_out` set when none came in time.
std::optional<RunningInstance> AwaitAnswer(int fd, std::chrono::steady_clock::time_point deadline,
                                           bool& timed_out) {
  std::string got;
  timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) {
      timed_out = rc == 0;
      return std::nullopt;
    }
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
    if (auto nl = got.find('\n'); nl != std::string::npos) return ParseAnswer(got.substr(0, nl));
    if (got.size() > 4096) return std::nullopt;
  }
}

Error Unresponsive(pid_t pid, RunningInstance* running) {
  if (running) *running = RunningInstance{pid, ""};
  return Error("Zephranox is running but does not answer" +
               (pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string()))
      .WithCode(ErrorCode::kDeadlineExceeded);
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::Claim(
    fs::path path, const std::vector<std::string>& initial, Handover on_handover,
    bool wait_for_previous, RunningInstance* running, std::chrono::milliseconds answer_within) {
  auto addr = Address(path);
  if (!addr) return addr.error();
  const uid_t owner = ::getuid();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(10);
  // How long a running instance has to take a hand-over, and to accept it at all.
  const auto answer_deadline = start + answer_within;
  // Two launches at once must not both take the file for stale and remove each other's socket:
  // the look and the claim happen under a lock of the folder's own. The file also holds the
  // running instance's process id, for a launch that finds it hung.
  const fs::path lock_path = path.string() + ".lock";
  for (;;) {
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0) return Errno("failed to open " + lock_path.string(), errno);
    if (::flock(lock.fd, LOCK_EX) != 0) return Errno("failed to lock " + lock_path.string(), errno);

    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return Errno("failed to create the instance socket", errno);
    // The mode the socket file is made with: only this account may connect.
    ::fchmod(fd.fd, 0600);
    if (::bind(fd.fd, Raw(*addr), sizeof addr->addr) == 0) {
      ::chmod(path.c_str(), 0600);
      if (::listen(fd.fd, 8) != 0) return Errno("failed to listen on " + path.string(), errno);
      const std::string pid = std::to_string(::getpid()) + "\n";
      if (::ftruncate(lock.fd, 0) == 0) [[maybe_unused]]
        auto n = ::pwrite(lock.fd, pid.data(), pid.size(), 0);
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
    if (ConnectNow(c.fd, *addr) == 0) {
      const auto peer = Peer(c.fd);
      if (!peer || peer->uid != owner)
        return Error("the instance socket " + path.string() + " is held by another account" +
                     (peer ? " (uid " + std::to_string(peer->uid) + ")" : std::string()) +
                     "; nothing is handed to it");
      if (!wait_for_previous) {
        std::string data = "\n";
        for (const auto& l : initial) data += l + "\n";
        timeval tv{2, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        const bool sent = SendAll(c.fd, data) && ::shutdown(c.fd, SHUT_WR) == 0;
        bool timed_out = false;
        auto answer = sent ? AwaitAnswer(c.fd, answer_deadline, timed_out) : std::nullopt;
        if (answer) {
          if (answer->pid <= 0) answer->pid = peer->pid;
          if (running) *running = *answer;
          return std::unique_ptr<SingleInstance>();
        }
        // No answer in time: the instance is there but hung (stopped, or its window frozen).
        if (timed_out || std::chrono::steady_clock::now() >= answer_deadline)
          return Unresponsive(peer->pid, running);
        // The connection ended unanswered: an instance on its way out. Its successor, or the
        // stale file, is looked at again.
      }
    } else if (errno == EAGAIN) {
      // The instance no longer accepts: its queue is full.
      if (!wait_for_previous && std::chrono::steady_clock::now() >= answer_deadline)
        return Unresponsive(RecordedPid(lock_path, owner), running);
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
