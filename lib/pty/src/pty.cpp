#include "zx/pty/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace zx::pty {
namespace {

Error OsError(int err) { return Error(std::strerror(err)).WithErrno(err); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int PidFd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

bool ExitedNoReap(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // gone already (reaped elsewhere): nothing to wait for
  }
  return info.si_pid == pid;
}

// The live processes whose session id is `sid` (zombies are dead already), read from /proc.
std::vector<pid_t> SessionMembers(pid_t sid) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // "pid (comm) state ppid pgrp session ...": comm may hold anything, ")" included.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    if (!(rest >> state >> ppid >> pgrp >> session)) continue;
    if (session == sid && state != "Z" && state != "X") out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

void SignalSession(pid_t sid, int sig) {
  for (pid_t p : SessionMembers(sid)) ::kill(p, sig);
}

}  // namespace

std::string DescribeExit(int wait_status) {
  if (WIFEXITED(wait_status))
    return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(wait_status));
    return "was killed by signal " + std::to_string(WTERMSIG(wait_status)) +
           (name ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "ended";
}

WaitCancel::WaitCancel() {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

WaitCancel::~WaitCancel() {
  CloseFd(pipe_[0]);
  CloseFd(pipe_[1]);
}

void WaitCancel::Cancel() {
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(pipe_[1], &c, 1);
}

bool WaitCancel::cancelled() const {
  pollfd fd{pipe_[0], POLLIN, 0};
  return pipe_[0] < 0 || ::poll(&fd, 1, 0) > 0;
}

Result<std::unique_ptr<Pty>> Pty::Open(Size size) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return OsError(errno);
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    int err = errno;
    ::close(master);
    return OsError(err);
  }
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) {
    int err = errno;
    ::close(master);
    return OsError(err);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  std::unique_ptr<Pty> pty(new Pty(master, name));
  if (::pipe2(pty->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return OsError(errno);
  if (auto st = pty->Resize(size); !st) return st.error();
  return pty;
}

Pty::~Pty() {
  Terminate(std::chrono::milliseconds(0));
  CloseFd(master_);
  CloseFd(wake_[0]);
  CloseFd(wake_[1]);
}

Status Pty::Spawn(const SpawnOptions& options) {
  if (pid_ > 0) return Error("a process already runs on this terminal");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // setsid runs before the file actions, so opening the terminal end (without
  // O_NOCTTY) makes it the new session's controlling terminal.
  posix_spawn_file_actions_addopen(&actions, 0, slave_path_.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Nothing of the parent's beyond the three standard streams reaches the shell.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return OsError(rc);
  pid_ = pid;
  return Ok();
}

bool Pty::WaitFor(short events, const WaitCancel* cancel) {
  // A cancel whose pipe could not be made counts as fired: the wait never blocks on it.
  if (cancel && cancel->pipe_[0] < 0) return false;
  pollfd fds[3] = {
      {wake_[0], POLLIN, 0}, {cancel ? cancel->pipe_[0] : -1, POLLIN, 0}, {master_, events, 0}};
  for (;;) {
    int n = ::poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[0].revents || fds[1].revents) return false;
    return true;
  }
}

Result<IoState> Pty::Read(std::string& out, size_t max, const WaitCancel* cancel) {
  out.resize(max);
  for (;;) {
    if (!WaitFor(POLLIN, cancel)) {
      out.clear();
      return IoState::kInterrupted;
    }
    ssize_t n = ::read(master_, out.data(), max);
    if (n > 0) {
      out.resize(static_cast<size_t>(n));
      return IoState::kData;
    }
    if (n == 0) break;
    if (errno == EAGAIN || errno == EINTR) continue;
    if (errno == EIO) break;  // Linux reports a closed terminal side as EIO
    int err = errno;
    out.clear();
    return OsError(err);
  }
  out.clear();
  return IoState::kEnd;
}

Result<IoState> Pty::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(master_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(POLLOUT)) return IoState::kInterrupted;
      continue;
    }
    if (n < 0 && errno == EIO) return IoState::kEnd;
    return OsError(n < 0 ? errno : EIO);
  }
  return IoState::kData;
}

Result<size_t> Pty::WriteSome(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(master_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (done > 0) break;
    return OsError(n < 0 ? errno : EIO);
  }
  return done;
}

Status Pty::Resize(Size size) {
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return OsError(errno);
  return Ok();
}

Status Pty::SetEcho(bool on) {
  termios t{};
  if (::tcgetattr(master_, &t) != 0) return OsError(errno);
  if (on)
    t.c_lflag |= ECHO;
  else
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(master_, TCSANOW, &t) != 0) return OsError(errno);
  return Ok();
}

Status Pty::SetRawInput() {
  termios t{};
  if (::tcgetattr(master_, &t) != 0) return OsError(errno);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(master_, TCSANOW, &t) != 0) return OsError(errno);
  return Ok();
}

std::optional<char> Pty::EofChar() const {
  termios t{};
  if (::tcgetattr(master_, &t) != 0) return std::nullopt;
  if (t.c_cc[VEOF] == _POSIX_VDISABLE) return std::nullopt;
  return static_cast<char>(t.c_cc[VEOF]);
}

std::optional<pid_t> Pty::ForegroundGroup() const {
  const pid_t group = ::tcgetpgrp(master_);
  if (group <= 0) return std::nullopt;
  return group;
}

void Pty::Interrupt() {
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
}

bool Pty::WaitExited() {
  if (pid_ <= 0) return true;
  {
    std::lock_guard lock(proc_mu_);
    if (reaped_) return true;
  }
  int pidfd = PidFd(pid_);
  if (pidfd >= 0) {
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n;
    do {
      n = ::poll(fds, 2, -1);
    } while (n < 0 && errno == EINTR);
    ::close(pidfd);
    return n > 0 && fds[0].revents && !fds[1].revents;
  }
  // No process descriptors: look every 20 ms, still interruptible.
  for (;;) {
    if (ExitedNoReap(pid_)) return true;
    pollfd wake{wake_[0], POLLIN, 0};
    if (::poll(&wake, 1, 20) > 0) return false;
  }
}

bool Pty::TryReap() {
  std::lock_guard lock(proc_mu_);
  if (pid_ <= 0 || reaped_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) exit_status_ = status;
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return reaped_;
}

bool Pty::SessionIdReused() const {
  // While a process of the old session lives, its id is given to no new process; a new
  // process with it means the session is gone.
  return reaped_ && (::kill(pid_, 0) == 0 || errno == EPERM);
}

std::optional<int> Pty::ExitStatus() {
  std::lock_guard lock(proc_mu_);
  return exit_status_;
}

void Pty::Terminate(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(proc_mu_);
    if (pid_ <= 0 || terminated_) return;
    terminated_ = true;
    // The child leads its own session, so its id names everything started on this terminal:
    // jobs that an interactive shell put in groups of their own too, and jobs left behind
    // by a shell that has exited already. The kernel hands out no id that still names a
    // session or a group, so the id is never another process's. Only a job that left the
    // session on purpose (setsid) stays.
    if (!reaped_) {
      ::kill(-pid_, SIGHUP);
      ::kill(-pid_, SIGCONT);
    }
    if (SessionIdReused()) return;
    SignalSession(pid_, SIGHUP);
    SignalSession(pid_, SIGCONT);
  }
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (SessionMembers(pid_).empty() && ExitedNoReap(pid_)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(proc_mu_);
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  // A member may fork while it is being killed; its child joins the session and is seen on
  // the next pass.
  for (int pass = 0; pass < 100 && !SessionIdReused(); ++pass) {
    auto members = SessionMembers(pid_);
    if (members.empty()) break;
    for (pid_t p : members) ::kill(p, SIGKILL);
    std::this_thread::yield();
  }
  if (reaped_) return;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r == pid_) exit_status_ = status;
  reaped_ = true;
}

}  // namespace zx::pty
