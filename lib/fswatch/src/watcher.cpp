/*
 * Turns inotify records into Events for watched paths. Add registers a path in two maps that
 * mirror each other, and Wait polls the inotify descriptor together with an eventfd, looks up each
 * record's path and removes entries whose file has gone. Close only signals the eventfd, so it
 * needs no lock. The mutex guards the maps and is not held while Wait sleeps, so Add can run
 * meanwhile.
 */
#include "zx/fswatch/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zx::fswatch {

namespace {
Error SysError(const std::string& what) {
  // Saved first, since building the message may change errno.
  int err = errno;
  return Error(what + ": " + std::strerror(err)).WithErrno(err);
}
constexpr uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE_SELF |
                           IN_MOVE_SELF | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
}  // namespace

Result<std::unique_ptr<Watcher>> Watcher::Create() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return SysError("inotify_init1");
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // The error is built before close(), which could overwrite errno.
    Error e = SysError("eventfd");
    ::close(fd);
    return e;
  }
  return std::unique_ptr<Watcher>(new Watcher(fd, wake));
}

Watcher::Watcher(int inotify_fd, int wake_fd) : fd_(inotify_fd), wake_fd_(wake_fd) {}

// No Wait may still be running, as it uses both descriptors.
Watcher::~Watcher() {
  ::close(fd_);
  ::close(wake_fd_);
}

Status Watcher::Add(const std::string& path) {
  std::lock_guard lk(mu_);
  // Adding a path twice succeeds without a second watch.
  if (by_path_.count(path)) return Ok();
  int wd = ::inotify_add_watch(fd_, path.c_str(), kMask);
  if (wd < 0) return SysError("inotify_add_watch " + path);
  by_wd_[wd] = path;
  by_path_[path] = wd;
  return Ok();
}

bool Watcher::Watching(const std::string& path) const {
  std::lock_guard lk(mu_);
  return by_path_.count(path) > 0;
}

std::vector<std::string> Watcher::WatchList() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [p, wd] : by_path_) out.push_back(p);
  return out;
}

// Nothing reads the counter back, so the eventfd stays readable and later Waits fail too.
void Watcher::Close() {
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

// A negative timeout blocks without limit, as poll() defines it. An interrupting signal gives an
// empty result, just like a timeout, possibly early.
Result<std::vector<Event>> Watcher::Wait(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (n < 0) {
    if (errno == EINTR) return std::vector<Event>{};
    return SysError("poll");
  }
  // Checked before the inotify descriptor, so closing wins over pending events.
  if (fds[1].revents & POLLIN) return Error("watcher closed").WithCode(zx::ErrorCode::kClosed);
  std::vector<Event> out;
  if (!(fds[0].revents & POLLIN)) return out;
  alignas(inotify_event) char buf[16384];
  // The descriptor is non-blocking: reading goes on until the queue is empty and read() fails.
  for (;;) {
    ssize_t len = ::read(fd_, buf, sizeof buf);
    if (len <= 0) break;
    for (char* p = buf; p < buf + len;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // Records vary in length: a 16-byte header with `len` 16 puts the next one 32 bytes on.
      // Advancing here keeps the `continue` below from looping on one record.
      p += sizeof(inotify_event) + ev->len;
      std::lock_guard lk(mu_);
      auto it = by_wd_.find(ev->wd);
      if (it == by_wd_.end()) continue;
      // A copy, because erasing `it` below destroys the stored string while the event still needs
      // it.
      const std::string path = it->second;
      uint32_t ops = 0;
      if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) ops |= kWrite;
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) ops |= kCreate;
      if (ev->mask & (IN_DELETE_SELF | IN_DELETE)) ops |= kRemove;
      if (ev->mask & (IN_MOVE_SELF | IN_MOVED_FROM)) ops |= kRename;
      if (ev->mask & IN_ATTRIB) ops |= kChmod;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        // The file is gone from this path: it leaves the watch list.
        if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(fd_, ev->wd);
        by_path_.erase(path);
        by_wd_.erase(it);
      }
      // A lone IN_IGNORED sets no bit: the path leaves the list without an event.
      if (ops != 0) out.push_back({path, ops});
    }
  }
  return out;
}

}  // namespace zx::fswatch
