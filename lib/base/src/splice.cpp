/*
 * Moves bytes between descriptors inside the kernel through a pipe, without copying them into this
 * process. SplicePipe owns both pipe ends and closes them once; SpliceSome does one transfer and
 * reports a byte count or an errno. Outside Linux no pipe is ever created, so callers need another
 * way to copy.
 */
#include "zx/base/splice.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zx {

#ifdef __linux__

std::optional<SplicePipe> SplicePipe::Create(std::size_t capacity) {
  struct sigaction current {};
  // splice has no flag to suppress SIGPIPE, so a pipe is given out only where the process already
  // ignores that signal.
  if (::sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_IGN)
    return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  // A pipe can be refused a larger size (a user over the system's pipe quota): the default one
  // still works, a piece at a time.
  int size = ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(capacity));
  if (size < 0) size = ::fcntl(fds[1], F_GETPIPE_SZ);
  if (size <= 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  return SplicePipe(fds[0], fds[1], static_cast<std::size_t>(size));
}

SpliceResult SpliceSome(int from, int to, std::size_t max) {
  for (;;) {
    const ssize_t n = ::splice(from, nullptr, to, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) return {static_cast<std::size_t>(n), 0};
    // Zero means the end of the input, as opposed to EAGAIN, which comes back as an errno.
    if (n == 0) return {};
    if (errno != EINTR) return {0, errno};
  }
}

#else

std::optional<SplicePipe> SplicePipe::Create(std::size_t) { return std::nullopt; }

SpliceResult SpliceSome(int, int, std::size_t) { return {0, ENOSYS}; }

#endif

SplicePipe::SplicePipe(int read_fd, int write_fd, std::size_t capacity)
    : fds_{read_fd, write_fd}, capacity_(capacity) {}

// The source is left with -1 in both places, so its destructor closes nothing.
SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : fds_{std::exchange(other.fds_[0], -1), std::exchange(other.fds_[1], -1)},
      capacity_(other.capacity_) {}

SplicePipe& SplicePipe::operator=(SplicePipe&& other) noexcept {
  if (this != &other) {
    Close();
    fds_[0] = std::exchange(other.fds_[0], -1);
    fds_[1] = std::exchange(other.fds_[1], -1);
    capacity_ = other.capacity_;
  }
  return *this;
}

SplicePipe::~SplicePipe() { Close(); }

void SplicePipe::Close() {
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace zx
