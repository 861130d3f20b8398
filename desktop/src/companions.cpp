#include "companions.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "logging.h"

extern char** environ;

namespace app_lib {
namespace {

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string ExecutableFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().string();
}

#if defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "x86_64";
#endif

// A time in milliseconds from the environment variable `name`, else `standard`.
std::chrono::milliseconds EnvMilliseconds(const char* name, std::chrono::milliseconds standard) {
  auto v = Env(name);
  if (!v || v->empty()) return standard;
  char* end = nullptr;
  long ms = std::strtol(v->c_str(), &end, 10);
  if (*end != '\0' || ms < 0) return standard;
  return std::chrono::milliseconds(ms);
}

// Concatenation without temporaries (GCC 12 warns falsely on chains of operator+).
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

zx::Error Os(int err) { return zx::Error(std::strerror(err)).WithErrno(err); }

}  // namespace

using zx::Error;

std::string HomeFolder() {
  auto home = Env("HOME");
  if (home && !home->empty()) return *home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return ".";
}

std::string LogFolder(const std::string& identifier) {
#if defined(__APPLE__)
  return HomeFolder() + "/Library/Logs/" + identifier;
#else
  auto state = Env("XDG_STATE_HOME");
  if (state && !state->empty() && (*state)[0] == '/') return *state + "/" + identifier;
  return HomeFolder() + "/.local/state/" + identifier;
#endif
}

std::vector<Companion> Companions() {
#if defined(__APPLE__)
  const std::string root = "/Applications/Zephranox.app/Contents/Resources";
  const std::string_view os = "-apple-darwin";
#else
  auto dir = Env("ZEPHRANOX_RESOURCES_DIR");
  const std::string root = dir && !dir->empty() ? *dir : ExecutableFolder();
  const std::string_view os = "-unknown-linux-gnu";
#endif
  using std::chrono::milliseconds;
  std::vector<Companion> out;
  out.push_back({"orchestrator",
                 Join({root, "/bin/orchestrator/zephranox-orchestrator-", kArch, os}),
                 EnvMilliseconds("ZEPHRANOX_COMPANION_WAIT_MS", milliseconds(10000))});
  out.push_back({"operator", Join({root, "/bin/operator/zephranox-operator-", kArch, os}),
                 EnvMilliseconds("ZEPHRANOX_COMPANION_WAIT_MS", milliseconds(1000))});
  return out;
}

std::vector<std::string> ExtraPathFolders(const std::optional<std::string>& home) {
  std::vector<std::string> out = {
      "/usr/local/bin",  "/opt/homebrew/bin",  "/usr/bin",         "/bin", "/usr/sbin", "/sbin",
      "/usr/local/sbin", "/opt/homebrew/sbin", "/usr/local/go/bin"};
  if (home) {
    for (const char* suffix :
         {"/go/bin", "/.cargo/bin", "/.local/bin", "/bin", "/.npm-global/bin"}) {
      out.push_back(Join({*home, suffix}));
    }
  }
  return out;
}

std::string BuildChildPath(const std::optional<std::string>& own_path,
                           const std::vector<std::string>& extras,
                           const std::function<bool(const std::string&)>& exists) {
  std::vector<std::string> parts;
  if (own_path && !own_path->empty()) {
    size_t start = 0;
    while (start <= own_path->size()) {
      size_t end = own_path->find(':', start);
      if (end == std::string::npos) end = own_path->size();
      std::string part = own_path->substr(start, end - start);
      // An empty or relative entry would make the child run programs from its working folder.
      if (!part.empty() && part[0] == '/') parts.push_back(std::move(part));
      start = end + 1;
    }
  }
  for (const auto& extra : extras) {
    if (!exists(extra)) continue;
    bool listed = false;
    for (const auto& p : parts) listed = listed || p == extra;
    if (!listed) parts.push_back(extra);
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ':';
    out += parts[i];
  }
  return out;
}

zx::Result<pid_t> spawn_hidden_process(const std::string& path, const std::string& name,
                                       const std::string& log_folder) {
  std::error_code ec;
  std::filesystem::create_directories(log_folder, ec);
  if (ec) Log(Level::kWarn, kMainLogTarget, "Failed to create log directory: " + ec.message());
  ::chmod(log_folder.c_str(), 0700);

  std::string out_path = log_folder + "/" + name + ".log";
  std::string err_path = log_folder + "/" + name + "-error.log";
  // Emptied at every start; appending keeps the writes of a child still running from an
  // earlier start at the end of the file instead of at its old offset.
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC;
  int out_fd = ::open(out_path.c_str(), flags, 0600);
  if (out_fd < 0) return Os(errno);
  int err_fd = ::open(err_path.c_str(), flags, 0600);
  if (err_fd < 0) {
    int err = errno;
    ::close(out_fd);
    return Os(err);
  }
  ::fchmod(out_fd, 0600);
  ::fchmod(err_fd, 0600);

  auto home = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  std::string child_path =
      BuildChildPath(Env("PATH"), ExtraPathFolders(home), [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0;
      });
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("PATH=")) continue;
    env.emplace_back(kv);
  }
  env.push_back("PATH=" + child_path);
  // HOME, USER and SHELL pass through unchanged with the rest of the environment.

  Log(Level::kInfo, kMainLogTarget,
      "Binary logs will be written to: " + out_path + " and " + err_path);
  Log(Level::kInfo, kMainLogTarget, "Setting comprehensive PATH for " + name + ": " + child_path);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_fd);
  ::close(err_fd);
  if (rc != 0) return Os(rc);
  return pid;
}

namespace {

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

void SignalChild(pid_t pid, int sig) {
  if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

}  // namespace

void StopChildren(const std::vector<pid_t>& children, std::chrono::milliseconds grace) {
  std::vector<pid_t> ours;
  for (pid_t pid : children) {
    if (pid <= 0) continue;
    auto state = StateOf(pid);
    if (state == ChildState::kNotOurs) continue;
    ours.push_back(pid);
    if (state == ChildState::kRunning) SignalChild(pid, SIGTERM);
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  auto running = [&] {
    for (pid_t pid : ours) {
      if (StateOf(pid) == ChildState::kRunning) return true;
    }
    return false;
  };
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t pid : ours) {
    SignalChild(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::chrono::milliseconds StopGrace() {
  return EnvMilliseconds("ZEPHRANOX_STOP_WAIT_MS", std::chrono::milliseconds(5000));
}

}  // namespace app_lib
