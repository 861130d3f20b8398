/*
 * Runs a function in a forked child under another uid and gid, for tests that need a client from a
 * different account. CannotSwitchUser() tries the switch once in a throwaway child, so a test can
 * find out beforehand whether it is possible. OtherUserProcess::Start() then forks with a socket
 * pair as the channel; the parent exchanges lines over it and collects the exit code with Wait().
 */
#include "zx/testing/other_user.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zx::testing {

namespace {

// The exit code of a child that couldn't change its account. A body run by Start() should avoid it
// to stay distinguishable.
constexpr int kSwitchFailed = 77;

bool SwitchTo(uint32_t uid, uint32_t gid) {
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  // Clearing the supplementary groups first keeps root's groups from staying with the new account.
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 &&
         ::geteuid() == uid;
}

}  // namespace

// Loops because write may take only part of the line. Errors end it silently, so the caller learns
// nothing of a lost line.
void WriteLine(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::optional<std::string> CannotSwitchUser() {
  // The static makes the trial fork happen once per process; later calls return the stored answer.
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    const pid_t pid = ::fork();
    if (pid < 0) return std::string("cannot fork: ") + std::strerror(errno);
    // _exit skips exit handlers and stdio buffers copied from the parent, which would otherwise
    // run or be written twice.
    if (pid == 0) ::_exit(SwitchTo(kNobodyUid, kNobodyGid) ? 0 : kSwitchFailed);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return std::string("this test runs a client as another account (uid ") +
           std::to_string(kNobodyUid) + "), which needs root or CAP_SETUID; uid " +
           std::to_string(::geteuid()) + " has neither";
  }();
  return why;
}

bool OtherUserRequired() {
  const char* v = std::getenv("ZX_REQUIRE_OTHER_USER");
  return v && *v && std::string_view(v) != "0";
}

Result<std::unique_ptr<OtherUserProcess>> OtherUserProcess::Start(std::function<int(int fd)> body,
                                                                  uint32_t uid, uint32_t gid) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return Error(std::string("failed to make the channel: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved because close may overwrite errno.
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Error(std::string("failed to fork: ") + std::strerror(err));
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (!SwitchTo(uid, gid)) ::_exit(kSwitchFailed);
    // Stays 1 if the body throws. The exception must not leave this block, or the child would go
    // on running the parent's test code.
    int code = 1;
    try {
      code = body(fds[1]);
    } catch (...) {
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  return std::unique_ptr<OtherUserProcess>(new OtherUserProcess(pid, fds[0]));
}

OtherUserProcess::~OtherUserProcess() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(fd_);
}

std::optional<std::string> OtherUserProcess::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looked at before the clock, so a line that is already buffered is returned even with a limit
    // of zero. One read may bring several lines; the rest waits in pending_ for the next call.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // At end of file an unfinished line is not returned and stays in pending_.
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void OtherUserProcess::Send(std::string_view line) { WriteLine(fd_, line); }

// Returns the exit code and remembers it, so later calls don't wait again. Past the limit the
// child is killed. A waitpid failure other than EINTR gives -1 and is not remembered.
int OtherUserProcess::Wait(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    // Polling the child's end: there is nothing to await on a pid without a pidfd.
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 10);
  }
  // Death by signal is reported the way shells do it: SIGKILL, signal 9, gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return *status_;
}

}  // namespace zx::testing
