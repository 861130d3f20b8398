#include "companions.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "capped_log_file.h"
#include "logging.h"
#include "zx/base/left_behind.h"
#include "zx/base/runtime_folder.h"
#include "zx/base/subprocess.h"
#include "zx/http/peer_account.h"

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

// The copies of the children's output into their capped log files: each runs until both of its
// child's pipes end (the child and all it started have closed them). StopChildren waits for them.
struct Pumps {
  std::mutex mu;
  std::condition_variable done;
  int running = 0;  // guarded by mu
};
Pumps& LogPumps() {
  static Pumps pumps;
  return pumps;
}

void PumpOutput(int out_fd, int err_fd, std::unique_ptr<CappedLogFile> out,
                std::unique_ptr<CappedLogFile> err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  CappedLogFile* files[2] = {out.get(), err.get()};
  std::vector<char> buf(64 * 1024);
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        files[i]->Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  Pumps& pumps = LogPumps();
  std::lock_guard lock(pumps.mu);
  --pumps.running;
  pumps.done.notify_all();
}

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

namespace {

// The name of the account `uid`, or its number where the user database has none.
std::string AccountName(uint32_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_name)
    return pw.pw_name;
  return std::to_string(uid);
}

// The executable of the process, without the mark of one deleted since it started.
std::string ProgramOf(pid_t pid) {
  std::error_code ec;
  std::string exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() &&
      exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    exe.resize(exe.size() - kDeleted.size());
  return exe;
}

// The process of this account's that holds the socket `inode`, found through /proc/*/fd.
std::optional<pid_t> SocketHolder(uint64_t inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec).string() == want)
        return static_cast<pid_t>(std::stol(name));
    }
  }
  return std::nullopt;
}

std::optional<pid_t> ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(end + 1));
  std::string state;
  long parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return static_cast<pid_t>(parent);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return !a.empty() && !b.empty() && ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string BaseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Whether `program` is the companion's executable: the same file, or one of its name (an
// earlier install of it, replaced since), or of its name without the platform's suffix
// ("zephranox-operator" for "zephranox-operator-x86_64-unknown-linux-gnu").
bool IsCompanionProgram(const std::string& program, const Companion& c) {
  if (program.empty()) return false;
  if (SameFile(program, c.path)) return true;
  const std::string name = BaseName(program);
  std::error_code ec;
  const std::string real = BaseName(std::filesystem::canonical(c.path, ec).string());
  return name == BaseName(c.path) || (!ec && name == real) || name == "zephranox-" + c.name;
}

bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end = stat.rfind(')');
  return end == std::string::npos || stat.compare(end + 1, 3, " Z ") == 0;
}

bool WaitGone(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Gone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string PortText(const Companion& c) {
  return "port " + std::to_string(c.port) + " (" + c.name + ")";
}

}  // namespace

std::vector<PortHolder> PortHolders(int port) {
  namespace ip = boost::asio::ip;
  std::vector<PortHolder> out;
  std::vector<uint64_t> seen;
  const ip::tcp::endpoint asks[] = {
      {ip::make_address_v4(kCompanionAddress), static_cast<uint16_t>(port)},
      {ip::address_v6::loopback(), static_cast<uint16_t>(port)}};
  for (const auto& at : asks) {
    auto owner = zx::http::ListenerAccount(at);
    if (!owner) continue;
    if (std::find(seen.begin(), seen.end(), owner->inode) != seen.end()) continue;
    seen.push_back(owner->inode);
    PortHolder h;
    h.address =
        (at.address().is_v6() ? "[" + at.address().to_string() + "]" : at.address().to_string()) +
        ":" + std::to_string(port);
    h.uid = owner->uid;
    if (h.uid == ::geteuid()) {
      h.pid = SocketHolder(owner->inode);
      if (h.pid) h.program = ProgramOf(*h.pid);
    }
    out.push_back(std::move(h));
  }
  return out;
}

bool AcceptsConnections(int port) {
  namespace ip = boost::asio::ip;
  auto owner = zx::http::ListenerAccount(
      ip::tcp::endpoint(ip::make_address_v4(kCompanionAddress), static_cast<uint16_t>(port)));
  return owner && owner->uid == ::geteuid();
}

std::string ForeignHolderText(const Companion& c) {
  const std::string what = c.name == "orchestrator" ? "the assistant's backend" : "its service";
  for (const auto& h : PortHolders(c.port)) {
    if (h.uid == ::geteuid()) continue;
    const std::string port = std::to_string(c.port);
    return "Zephranox cannot start " + what + " (" + c.name + "): " + h.address +
           " is held by the account \"" + AccountName(h.uid) + "\" (uid " + std::to_string(h.uid) +
           "), not by you (\"" + AccountName(::geteuid()) +
           "\"), and Zephranox talks to no program of another account. Stop the program that "
           "listens on port " +
           port + " (ask the administrator if it is not yours; \"ss -ltnp 'sport = :" + port +
           "'\" shows it), then start Zephranox again.";
  }
  return "";
}

zx::Status ClaimPort(const Companion& c, std::chrono::milliseconds grace) {
  if (auto text = ForeignHolderText(c); !text.empty()) return zx::Error(text);
  const std::string self = ProgramOf(::getpid());
  std::vector<pid_t> stopped;
  for (const auto& h : PortHolders(c.port)) {
    // One process on both families is stopped once.
    if (h.pid && std::find(stopped.begin(), stopped.end(), *h.pid) != stopped.end()) continue;
    if (!h.pid) {
      Log(Level::kWarn, kMainLogTarget,
          PortText(c) + " on " + h.address + " is held by a program of this account");
      continue;
    }
    const auto parent = ParentOf(*h.pid);
    const bool orphan = !parent || !SameFile(ProgramOf(*parent), self);
    if (!IsCompanionProgram(h.program, c) || !orphan) {
      Log(Level::kWarn, kMainLogTarget,
          PortText(c) + " on " + h.address + " is held by " + h.program + " (PID " +
              std::to_string(*h.pid) + ")" +
              (orphan ? "" : ", started by another running Zephranox") + ": the " + c.name +
              " started now cannot listen there");
      continue;
    }
    Log(Level::kWarn, kMainLogTarget,
        "Stopping an earlier " + c.name + " (PID " + std::to_string(*h.pid) + ", " + h.program +
            ") left behind on " + h.address);
    stopped.push_back(*h.pid);
    ::kill(*h.pid, SIGTERM);
    if (!WaitGone(*h.pid, grace)) {
      ::kill(*h.pid, SIGKILL);
      WaitGone(*h.pid, std::chrono::seconds(2));
    }
  }
  return zx::Ok();
}

bool HasExited(pid_t child) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // not (or no longer) ours: nothing to wait for
  }
  return info.si_pid == child;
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
                 EnvMilliseconds("ZEPHRANOX_COMPANION_WAIT_MS", milliseconds(10000)), 4689});
  out.push_back({"operator", Join({root, "/bin/operator/zephranox-operator-", kArch, os}),
                 EnvMilliseconds("ZEPHRANOX_COMPANION_WAIT_MS", milliseconds(1000)), 4688});
  return out;
}

HeadStartEnd AwaitHeadStart(std::optional<pid_t> child, int port, std::chrono::milliseconds limit) {
  if (!child) return HeadStartEnd::kNotStarted;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (AcceptsConnections(port)) return HeadStartEnd::kListening;
    if (HasExited(*child)) return HeadStartEnd::kExited;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return HeadStartEnd::kTimedOut;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(10), deadline - now));
  }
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
  auto home = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  std::string child_path =
      BuildChildPath(Env("PATH"), ExtraPathFolders(home), [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0;
      });

  Log(Level::kInfo, kMainLogTarget,
      "Binary logs will be written to: " + out_path + " and " + err_path);
  Log(Level::kInfo, kMainLogTarget, "Setting comprehensive PATH for " + name + ": " + child_path);

  // The logs are emptied at every start and capped (kLogFileCap, one old file kept): the child
  // writes into pipes, and a thread of ours into the files. HOME, USER and SHELL pass through
  // unchanged with the rest of the environment.
  auto out_file = CappedLogFile::Open(out_path, true);
  if (!out_file) return out_file.error();
  auto err_file = CappedLogFile::Open(err_path, true);
  if (!err_file) return err_file.error();
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Os(errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return Os(err);
  }
  auto child = zx::Subprocess({path})
                   .SetEnv("PATH", child_path)
                   .StdoutToFd(out_pipe[1])
                   .StderrToFd(err_pipe[1])
                   .EndWithParent(SIGKILL)
                   .Start();
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!child) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    const int err = child.error().sys_errno();
    return err != 0 ? Os(err) : child.error();
  }
  {
    std::lock_guard lock(LogPumps().mu);
    ++LogPumps().running;
  }
  std::thread(PumpOutput, out_pipe[0], err_pipe[0], std::move(*out_file), std::move(*err_file))
      .detach();
  if (auto st = zx::RecordLeader(LeftBehindRecords(), child->pid()); !st)
    Log(Level::kWarn, kMainLogTarget, "Failed to record " + name + ": " + st.error().what());
  return child->Release();
}

std::string LeftBehindRecords() {
  auto runtime = zx::PrivateRuntimeFolder();
  return (runtime ? *runtime : zx::RuntimeFolderPlace()) + "/companions";
}

size_t EndLeftBehindCompanions(std::chrono::milliseconds grace) {
  const size_t n = zx::EndLeftBehind(LeftBehindRecords(), grace);
  if (n > 0)
    Log(Level::kInfo, kMainLogTarget,
        "Ended what " + std::to_string(n) + " companions of an instance that was killed left running");
  return n;
}

void StopChildren(const std::vector<pid_t>& children, std::chrono::milliseconds grace) {
  zx::TerminateChildren(children, grace);
  // Their last lines reach the log files (bounded: a process that left the group may still
  // hold a pipe).
  Pumps& pumps = LogPumps();
  std::unique_lock lock(pumps.mu);
  pumps.done.wait_for(lock, grace, [&] { return pumps.running == 0; });
}

std::chrono::milliseconds StopGrace() {
  return EnvMilliseconds("ZEPHRANOX_STOP_WAIT_MS", std::chrono::milliseconds(5000));
}

}  // namespace app_lib
