/*
 * Runs the service binary as a child process and collects what it prints. The constructor spawns
 * it with stdout and stderr on pipes, and one thread per pipe moves the bytes into buffers under a
 * shared mutex, waking waiters through a condition variable. The waits for a log line, the port
 * and the exit rest on that state. The destructor kills and reaps a child whose exit was not yet
 * collected, then joins the readers.
 */
#include "operator_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <regex>

extern char** environ;

namespace zephranox::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // The process id and a random number keep the folders of tests running side by side apart.
  std::random_device rd;
  path_ = fs::temp_directory_path() /
          ("zx-op-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string OperatorBinary() { return ZX_OPERATOR_BINARY; }

OperatorProcess::OperatorProcess(const fs::path& home, std::vector<std::string> args,
                                 std::map<std::string, std::string> env,
                                 std::vector<std::string> launcher) {
  int out[2], err[2];
  // Close-on-exec keeps the original descriptors out of the child; the copies made by dup2 below
  // do not carry the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An empty mask, so that the child does not inherit signals blocked in the test.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_s = std::move(launcher);
  argv_s.push_back(OperatorBinary());
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // The child gets only HOME, PATH and the entries of `env`, which come last and win over the
  // first two.
  std::map<std::string, std::string> envs = {{"HOME", home.string()}};
  if (const char* path = std::getenv("PATH")) envs["PATH"] = path;
  for (auto& [k, v] : env) envs[k] = v;
  std::vector<std::string> env_s;
  for (auto& [k, v] : envs) env_s.push_back(k + "=" + v);
  // These pointers lead into argv_s and env_s, which must not change before the spawn.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // There is no PATH search: the first launcher word, or else the binary, must be a usable path.
  // With pid_ at -1, Signal and WaitForExit do nothing.
  if (posix_spawn(&pid_, argv_s[0].c_str(), &actions, &attr, argv.data(), envp.data()) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now; otherwise the readers would never see the end of
  // the pipes.
  out_reader_ = std::thread([this, fd = out[0]] { Reader(fd, false); });
  err_reader_ = std::thread([this, fd = err[0]] { Reader(fd, true); });
}

OperatorProcess::~OperatorProcess() {
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    WaitForExit();
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void OperatorProcess::Reader(int fd, bool is_stderr) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lk(mu_);
    if (!is_stderr) {
      stdout_.append(buf, static_cast<size_t>(n));
      continue;
    }
    // Reads can split lines: "ab" and then "c\nd" store "abc" and keep "d" for later.
    stderr_buf_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = stderr_buf_.find('\n')) != std::string::npos) {
      stderr_lines_.push_back(stderr_buf_.substr(0, nl));
      stderr_buf_.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lk(mu_);
  if (is_stderr) {
    // A last line without a newline is kept as well.
    if (!stderr_buf_.empty()) stderr_lines_.push_back(stderr_buf_);
    stderr_closed_ = true;
  } else {
    stdout_closed_ = true;
  }
  cv_.notify_all();
}

bool OperatorProcess::WaitForStderr(const std::string& text, std::chrono::seconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    for (const auto& l : stderr_lines_)
      if (l.find(text) != std::string::npos) return true;
    // A closed stderr ends the wait early, so the lines are searched once more to tell a match
    // from a process that ended.
    return stderr_closed_;
  }) && [&] {
    for (const auto& l : stderr_lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }();
}

std::optional<int> OperatorProcess::WaitForPort(std::chrono::seconds timeout) {
  if (!WaitForStderr("\"Server starting\"", timeout)) return std::nullopt;
  // Taken only after WaitForStderr has released the same mutex.
  std::lock_guard lk(mu_);
  static const std::regex address("\"address\":\"127\\.0\\.0\\.1:([0-9]+)");
  for (const auto& l : stderr_lines_) {
    std::smatch m;
    if (l.find("\"Server starting\"") != std::string::npos && std::regex_search(l, m, address))
      return std::stoi(m[1]);
  }
  return std::nullopt;
}

void OperatorProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> OperatorProcess::WaitForExit(std::chrono::seconds timeout) {
  // A child can be reaped only once, so later calls get the stored status.
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  // A pidfd becomes readable when the process ends, so the exit can be awaited with a time-out.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(timeout).count()));
    ::close(pidfd);
    // On a time-out the child is not reaped, and the call may be repeated.
    if (r <= 0) return std::nullopt;
  }
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Everything the process wrote is read once its end of the pipe is closed.
  std::unique_lock lk(mu_);
  // This wait has the full timeout again, and the status is returned even if a pipe is still open.
  cv_.wait_for(lk, timeout, [this] { return stderr_closed_ && stdout_closed_; });
  return exit_status_;
}

std::vector<std::string> OperatorProcess::StderrLines() {
  std::lock_guard lk(mu_);
  return stderr_lines_;
}

std::string OperatorProcess::Stdout() {
  std::lock_guard lk(mu_);
  return stdout_;
}

}  // namespace zephranox::testing
