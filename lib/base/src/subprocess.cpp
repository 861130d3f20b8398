#include "zx/base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace zx {
namespace {

// One owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Close(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Error Os(int err) { return Error(std::strerror(err)).WithErrno(err); }

// "<step>: <reason>", with the errno (and code) of the reason.
Error OsStep(std::string step, int err) { return Error(std::move(step), Os(err)).WithErrno(err); }

// The step text over a failure that keeps the failure's errno and code.
Error StartFailure(const std::string& program, Error cause) {
  Error out = Error("failed to start \"" + program + "\"", cause);
  out.WithCodeOf(cause);
  return out;
}

enum class ChildState { kRunning, kEnded, kNotOurs };

// An ended child stays a zombie until reaped (WNOWAIT), so its id and its group's id cannot be
// taken by another process in the meantime.
ChildState StateOf(pid_t pid) {
  siginfo_t info{};
  int rc = 0;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ChildState::kNotOurs;
  return info.si_pid == pid ? ChildState::kEnded : ChildState::kRunning;
}

// The child's group, or the child alone where it leads none.
void SignalChild(pid_t pid, int sig) {
  if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

ExitStatus Reap(pid_t pid) {
  int status = 0;
  pid_t r = -1;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  ExitStatus out;
  if (r != pid) return out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

// TerminateChildren, with the exit status of each child (ids not ours keep a default status).
std::vector<ExitStatus> Stop(const std::vector<pid_t>& children, std::chrono::milliseconds wait) {
  std::vector<ExitStatus> statuses(children.size());
  std::vector<std::size_t> ours;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const pid_t pid = children[i];
    if (pid <= 0) continue;
    auto state = StateOf(pid);
    if (state == ChildState::kNotOurs) continue;
    ours.push_back(i);
    if (state == ChildState::kRunning) SignalChild(pid, SIGTERM);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto running = [&] {
    for (std::size_t i : ours) {
      if (StateOf(children[i]) == ChildState::kRunning) return true;
    }
    return false;
  };
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (std::size_t i : ours) {
    SignalChild(children[i], SIGKILL);
    statuses[i] = Reap(children[i]);
  }
  return statuses;
}

// The environment for the child: the base one with every SetEnv applied in order.
std::vector<std::string> ChildEnvironment(
    const std::optional<std::vector<std::string>>& replacement,
    const std::vector<std::pair<std::string, std::string>>& set_env) {
  std::vector<std::string> env;
  if (replacement) {
    env = *replacement;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (const auto& [name, value] : set_env) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Result<Fd> OpenOutputFile(const std::string& path) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC;
  Fd fd(::open(path.c_str(), flags, 0600));
  if (!fd) {
    const int err = errno;
    return OsStep("failed to open \"" + path + "\"", err);
  }
  ::fchmod(fd.get(), 0600);
  return fd;
}

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int err = errno;
    return OsStep("failed to make a pipe", err);
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// What the child's standard descriptors become: -1 keeps this process's own, else the
// descriptor is duplicated onto it.
struct Streams {
  int in = -1;
  int out = -1;
  int err = -1;
  bool in_null = false;  // standard input from /dev/null
};

// Spawns argv in a group of its own. Returns the child's id or the errno of the failure.
Result<pid_t> Spawn(const std::vector<std::string>& argv_in, std::vector<std::string> env_in,
                    const std::string& folder, const Streams& streams) {
  std::vector<std::string> argv_store = argv_in;
  std::vector<char*> argv = Pointers(argv_store);
  std::vector<char*> envp = Pointers(env_in);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.in_null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (streams.in >= 0) posix_spawn_file_actions_adddup2(&actions, streams.in, 0);
  if (streams.out >= 0) posix_spawn_file_actions_adddup2(&actions, streams.out, 1);
  if (streams.err >= 0) posix_spawn_file_actions_adddup2(&actions, streams.err, 2);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return StartFailure(argv_in[0], Os(rc));
  return pid;
}

#if defined(__linux__)
// Spawn's work for a child that must end with this process: forked, so that the child can set
// its parent-death signal before it runs the program (posix_spawn cannot). Between the fork
// and the exec only async-signal-safe calls run. The signal comes when the thread that started
// the child ends (the main thread, for a child started there), whatever ends it.
Result<pid_t> SpawnEndingWithParent(const std::vector<std::string>& argv_in,
                                    std::vector<std::string> env_in, const std::string& folder,
                                    const Streams& streams, int death_signal) {
  std::vector<std::string> argv_store = argv_in;
  std::vector<char*> argv = Pointers(argv_store);
  std::vector<char*> envp = Pointers(env_in);
  auto report = MakePipe();  // the exec's failure, as an errno; nothing when it succeeded
  if (!report) return StartFailure(argv_in[0], report.error());
  const int report_fd = report->write.get();
  const pid_t parent = ::getpid();
  const int null_fd = streams.in_null ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  sigset_t none;
  sigemptyset(&none);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    if (null_fd >= 0) ::close(null_fd);
    return StartFailure(argv_in[0], Os(err));
  }
  if (pid == 0) {
    auto fail = [report_fd](int err) {
      while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
      }
      ::_exit(127);
    };
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) fail(errno);
    // The parent may have ended before the signal was asked for.
    if (::getppid() != parent) ::_exit(127);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    const int in = null_fd >= 0 ? null_fd : streams.in;
    if (in >= 0 && ::dup2(in, 0) < 0) fail(errno);
    if (streams.out >= 0 && ::dup2(streams.out, 1) < 0) fail(errno);
    if (streams.err >= 0 && ::dup2(streams.err, 2) < 0) fail(errno);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) fail(errno);
    // Only the standard descriptors pass on (the report's pipe closes at the exec).
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 65536; ++fd)
        if (fd != report_fd) ::close(fd);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    fail(errno);
  }
  if (null_fd >= 0) ::close(null_fd);
  report->write.Close();
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report->read.get(), &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof err)) {
    Reap(pid);
    return StartFailure(argv_in[0], Os(err));
  }
  return pid;
}
#endif

// Writes to the child's standard input without this process receiving SIGPIPE when the child
// stopped reading: the signal is blocked on this thread for the write, and the one the write
// raised is taken off again.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = -1;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// A descriptor that becomes readable when the child ends (Linux), or none: the wait then
// checks the child every few milliseconds.
Fd ExitWatch(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return Fd();
#endif
}

// Kills the group and reaps the child unless released: Run's child never outlives Run.
class RunGuard {
 public:
  explicit RunGuard(pid_t pid) : pid_(pid) {}
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard() {
    if (pid_ <= 0) return;
    SignalChild(pid_, SIGKILL);
    Reap(pid_);
  }
  ExitStatus KillAndReap(bool kill) {
    if (kill) SignalChild(pid_, SIGKILL);
    return Reap(std::exchange(pid_, -1));
  }

 private:
  pid_t pid_;
};

}  // namespace

Subprocess::Subprocess(std::vector<std::string> argv) : argv_(std::move(argv)) {}

Subprocess& Subprocess::ReplaceEnvironment(std::vector<std::string> entries) {
  environment_ = std::move(entries);
  return *this;
}

Subprocess& Subprocess::SetEnv(std::string name, std::string value) {
  set_env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Subprocess& Subprocess::WorkingFolder(std::string folder) {
  folder_ = std::move(folder);
  return *this;
}

Subprocess& Subprocess::Stdin(std::string bytes) {
  stdin_ = std::move(bytes);
  return *this;
}

Subprocess& Subprocess::StdoutToFile(std::string path) {
  stdout_file_ = std::move(path);
  return *this;
}

Subprocess& Subprocess::StderrToFile(std::string path) {
  stderr_file_ = std::move(path);
  return *this;
}

Subprocess& Subprocess::StdoutToFd(int fd) {
  stdout_fd_ = fd;
  return *this;
}

Subprocess& Subprocess::StderrToFd(int fd) {
  stderr_fd_ = fd;
  return *this;
}

Subprocess& Subprocess::OutputCap(std::size_t bytes) {
  output_cap_ = bytes;
  return *this;
}

Subprocess& Subprocess::EndWithParent(int signal) {
  end_with_parent_ = signal;
  return *this;
}

Subprocess& Subprocess::Timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}

namespace {

// The checks and files that Run and Start share. A missing working folder would otherwise
// fail the spawn with the same ENOENT as a missing program.
Status CheckFolder(const std::string& program, const std::string& folder) {
  if (folder.empty()) return Ok();
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    const int err = errno;
    return StartFailure(program, OsStep("working folder \"" + folder + "\"", err));
  }
  if (!S_ISDIR(st.st_mode))
    return StartFailure(program, OsStep("working folder \"" + folder + "\"", ENOTDIR));
  return Ok();
}

Result<Fd> OpenFor(const std::string& program, const std::string& path) {
  if (path.empty()) return Fd();
  auto fd = OpenOutputFile(path);
  if (!fd) return StartFailure(program, fd.error());
  return std::move(*fd);
}

}  // namespace

Result<Subprocess::Outcome> Subprocess::Run() const {
  if (argv_.empty() || argv_[0].empty())
    return Error("no program to start").WithCode(ErrorCode::kInvalidArgument);
  const std::string& program = argv_[0];
  if (Status s = CheckFolder(program, folder_); !s) return s.error();
  auto out_file = OpenFor(program, stdout_file_);
  if (!out_file) return out_file.error();
  auto err_file = OpenFor(program, stderr_file_);
  if (!err_file) return err_file.error();

  Streams streams;
  Pipe in_pipe, out_pipe, err_pipe;
  if (stdin_) {
    auto p = MakePipe();
    if (!p) return StartFailure(program, p.error());
    in_pipe = std::move(*p);
    streams.in = in_pipe.read.get();
  } else {
    streams.in_null = true;
  }
  if (*out_file) {
    streams.out = out_file->get();
  } else {
    auto p = MakePipe();
    if (!p) return StartFailure(program, p.error());
    out_pipe = std::move(*p);
    streams.out = out_pipe.write.get();
  }
  if (*err_file) {
    streams.err = err_file->get();
  } else {
    auto p = MakePipe();
    if (!p) return StartFailure(program, p.error());
    err_pipe = std::move(*p);
    streams.err = err_pipe.write.get();
  }

  auto pid = Spawn(argv_, ChildEnvironment(environment_, set_env_), folder_, streams);
  if (!pid) return pid.error();
  RunGuard guard(*pid);
  // Only the child holds these ends now: the streams end when it (and what it started) closes
  // them.
  in_pipe.read.Close();
  out_pipe.write.Close();
  err_pipe.write.Close();
  out_file->Close();
  err_file->Close();

  Fd& in = in_pipe.write;
  std::size_t in_offset = 0;
  if (in && stdin_->empty()) in.Close();
  if (in) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);

  Fd watch = ExitWatch(*pid);
  Outcome outcome;
  bool ended = false;
  const auto start = std::chrono::steady_clock::now();
  Fd* sources[2] = {&out_pipe.read, &err_pipe.read};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  char buf[64 * 1024];
  for (;;) {
    if (!ended && !watch) ended = StateOf(*pid) != ChildState::kRunning;
    if (ended && !*sources[0] && !*sources[1]) break;
    int wait_ms = -1;
    if (timeout_) {
      auto left = *timeout_ - std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start);
      if (left.count() <= 0) {
        outcome.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    if (!watch && !ended) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);

    pollfd fds[4] = {{in.get(), POLLOUT, 0},
                     {sources[0]->get(), POLLIN, 0},
                     {sources[1]->get(), POLLIN, 0},
                     {ended ? -1 : watch.get(), POLLIN, 0}};
    int n = ::poll(fds, 4, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return OsStep("failed to wait for \"" + program + "\"", err);
    }
    if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) {
      ssize_t w = WriteNoSigpipe(in.get(), stdin_->data() + in_offset, stdin_->size() - in_offset);
      if (w > 0) in_offset += static_cast<std::size_t>(w);
      // The child stopped reading (EPIPE) or took everything: either way the input is done.
      if ((w < 0 && errno != EAGAIN) || in_offset == stdin_->size()) in.Close();
    }
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(sources[i]->get(), buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        sources[i]->Close();
        continue;
      }
      std::string& sink = *sinks[i];
      const std::size_t keep =
          std::min(static_cast<std::size_t>(r), output_cap_ - std::min(output_cap_, sink.size()));
      sink.append(buf, keep);
    }
    if (fds[3].revents) ended = StateOf(*pid) != ChildState::kRunning;
  }
  // The leader is not reaped yet, so its group id is still its own to signal.
  outcome.status = guard.KillAndReap(outcome.timed_out);
  return outcome;
}

Result<Child> Subprocess::Start() const {
  if (argv_.empty() || argv_[0].empty())
    return Error("no program to start").WithCode(ErrorCode::kInvalidArgument);
  const std::string& program = argv_[0];
  if (stdin_) {
    return StartFailure(
        program,
        Error("standard input bytes need Run, not Start").WithCode(ErrorCode::kInvalidArgument));
  }
  if (Status s = CheckFolder(program, folder_); !s) return s.error();
  auto out_file = OpenFor(program, stdout_file_);
  if (!out_file) return out_file.error();
  auto err_file = OpenFor(program, stderr_file_);
  if (!err_file) return err_file.error();
  Streams streams;
  streams.out = stdout_fd_ >= 0 ? stdout_fd_ : out_file->get();
  streams.err = stderr_fd_ >= 0 ? stderr_fd_ : err_file->get();
#if defined(__linux__)
  auto pid = end_with_parent_
                 ? SpawnEndingWithParent(argv_, ChildEnvironment(environment_, set_env_), folder_,
                                         streams, *end_with_parent_)
                 : Spawn(argv_, ChildEnvironment(environment_, set_env_), folder_, streams);
#else
  auto pid = Spawn(argv_, ChildEnvironment(environment_, set_env_), folder_, streams);
#endif
  if (!pid) return pid.error();
  return Child(*pid);
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::exchange(pid_, std::exchange(other.pid_, -1)));
  }
  return *this;
}

Child::~Child() {
  if (pid_ <= 0 || StateOf(pid_) == ChildState::kNotOurs) return;
  SignalChild(pid_, SIGKILL);
  Reap(pid_);
}

ExitStatus Child::Terminate(std::chrono::milliseconds wait) {
  if (pid_ <= 0) return {};
  return Stop({std::exchange(pid_, -1)}, wait).front();
}

void Child::Detach() {
  const pid_t pid = std::exchange(pid_, -1);
  if (pid <= 0) return;
  try {
    std::thread([pid] { Reap(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the ended child stays a zombie until this process ends.
  }
}

void TerminateChildren(const std::vector<pid_t>& children, std::chrono::milliseconds wait) {
  Stop(children, wait);
}

}  // namespace zx
