/*
 * Finds, starts, watches and ends the app's companion processes, and checks that the ports and
 * connections it uses for them belong to the user's own account. ClaimPort deals with whoever
 * holds a port, spawn_hidden_process starts the program with its output piped into capped logs,
 * and AwaitHeadStart waits for its port. CompanionSupervisor polls for exits on its own thread and
 * repeats those three steps for the operator. StopChildren ends processes and then waits on a
 * counter shared with the threads that copy the logs.
 */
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
#include "zx/http/accepting_account.h"
#include "zx/http/client.h"
#include "zx/http/peer_account.h"

namespace app_lib {
namespace {

// A variable that is set but empty gives an empty string, not none, so callers that treat the two
// alike test for both.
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
  // The whole text has to be a number: "250" gives 250 ms, while "250ms" and "-1" give the
  // standard. "0" is accepted and means no wait.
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

// Takes the error number as an argument, so a caller that does cleanup first can save errno before
// another call changes it.
zx::Error Os(int err) { return zx::Error(std::strerror(err)).WithErrno(err); }

// The copies of the children's output into their capped log files: each runs until both of its
// child's pipes end (the child and all it started have closed them). StopChildren waits for them.
struct Pumps {
  std::mutex mu;
  std::condition_variable done;
  int running = 0;  // guarded by mu
};
// One counter for the whole process, made on first use, since the copying threads are detached and
// nothing else keeps track of them.
Pumps& LogPumps() {
  static Pumps pumps;
  return pumps;
}

// Takes over both read ends and both files. One thread serves the two pipes, so a child that fills
// its error pipe is not blocked while its output pipe is quiet.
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
      // Any event leads to a read, not only POLLIN: a closed pipe may report POLLHUP alone, and
      // the read returning 0 is what shows its end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        files[i]->Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        // poll ignores a negative descriptor, so the other pipe goes on being served until it ends
        // too.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  Pumps& pumps = LogPumps();
  std::lock_guard lock(pumps.mu);
  // Comes last, after the final bytes were written, so a waiter that sees zero finds the logs
  // complete.
  --pumps.running;
  pumps.done.notify_all();
}

}  // namespace

using zx::Error;

// An empty HOME counts as unset. The user database comes next, and the working folder is the last
// resort, so the result is never empty.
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
  // A relative value is passed over, as the XDG base directory specification asks; the default
  // under the home folder is used then.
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
  // getpwuid_r returns 0 also when there is no such account, so found must be tested as well. The
  // name points into buf and is copied by the return.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_name)
    return pw.pw_name;
  return std::to_string(uid);
}

// The executable of the process, without the mark of one deleted since it started.
std::string ProgramOf(pid_t pid) {
  // A link that cannot be read gives an empty text, which callers take as an unknown program. On
  // Linux the link of a replaced executable ends in " (deleted)"; without that mark its base name
  // still compares equal to the installed one.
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
  // Each open socket appears in a process's fd folder as a link such as "socket:[12345]". Folders
  // that may not be opened are passed over, which is why none can mean either no holder or one
  // that is hidden from this account.
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    // Only entries made of digits are processes; "self" or "net" are skipped, and std::stol below
    // relies on that.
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
  // The line reads "pid (name) state parent ...", and the name may itself hold spaces and
  // brackets. Counting from the last ")" copes with that: "812 (a) b) S 1 812" gives state "S" and
  // parent 1.
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(end + 1));
  std::string state;
  long parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return static_cast<pid_t>(parent);
}

// Compares device and inode, so two paths that reach one file through links are equal. A path that
// is empty or cannot be examined equals nothing, itself included.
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
  // Where the companion's path is a link, the running program shows the target's name, so that is
  // compared too. Without the test of ec below, a failed lookup would compare against an empty
  // name.
  const std::string real = BaseName(std::filesystem::canonical(c.path, ec).string());
  return name == BaseName(c.path) || (!ec && name == real) || name == "zephranox-" + c.name;
}

// Signal 0 only asks whether the process exists, and only ESRCH says that it does not; EPERM means
// it lives under another account. A zombie, state Z, counts as gone, because it has closed its
// sockets and merely waits for its parent to collect it.
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end = stat.rfind(')');
  return end == std::string::npos || stat.compare(end + 1, 3, " Z ") == 0;
}

// Polls, because waitpid serves only one's own children and these processes were begun by another
// instance. The state is looked at before the clock, so even a limit of zero gives one honest
// check.
bool WaitGone(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Gone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The address that the listening socket `inode` holds, as /proc/net/tcp and tcp6 list it:
// "127.0.0.1:4688", "[::]:4688"; empty where it is not listed.
std::string ListenerAddressOf(uint64_t inode) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      uint64_t node = 0;
      // The inode is the tenth column of the table, so the nine before it are read only to reach
      // it.
      if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> node) ||
          node != inode)
        continue;
      const auto colon = local.find(':');
      if (colon == std::string::npos) continue;
      const std::string hex = local.substr(0, colon);
      const unsigned long port = std::stoul(local.substr(colon + 1), nullptr, 16);
      // The address is kept as 32-bit words in the machine's order.
      unsigned char bytes[16] = {};
      const size_t words = hex.size() / 8;
      // Eight hexadecimal digits make one word, an IPv4 address, and 32 make the four words of
      // IPv6. Other lengths are skipped, so the copy stays within the 16 bytes.
      if (words != 1 && words != 4) continue;
      for (size_t w = 0; w < words; ++w) {
        const uint32_t word = static_cast<uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
        std::memcpy(bytes + w * 4, &word, 4);
      }
      char text[INET6_ADDRSTRLEN] = {};
      if (!::inet_ntop(words == 1 ? AF_INET : AF_INET6, bytes, text, sizeof text)) continue;
      return words == 1 ? Join({text, ":", std::to_string(port)})
                        : Join({"[", text, "]:", std::to_string(port)});
    }
  }
  return "";
}

// Whether the program of this account on 127.0.0.1:`port` answers the service's ping as the
// service does (a service started by hand, a test's stand-in): the page may talk to it then.
bool AnswersAsService(int port) {
  // Blocks for about a second at most and reads a small body only. Both the status 200 and the
  // quoted word "pong" are needed; a failed request counts as no.
  zx::http::FetchOptions options;
  options.allow_http = true;
  options.timeout = std::chrono::milliseconds(1000);
  options.max_body = 4096;
  auto r = zx::http::FetchBlocking(
      Join({"http://", kCompanionAddress, ":", std::to_string(port), "/ping"}), options);
  return r && r->status == 200 && r->body.find("\"pong\"") != std::string::npos;
}

std::string PortText(const Companion& c) {
  return "port " + std::to_string(c.port) + " (" + c.name + ")";
}

}  // namespace

// Looks on IPv4 loopback and on ::1, because a page that asks for localhost may reach either. One
// socket can answer for both families and is then listed once, told apart by its inode.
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
    h.address = ListenerAddressOf(owner->inode);
    // The listener may be gone from the table by the time it is read; the address that was asked
    // for then stands in for it.
    if (h.address.empty())
      h.address =
          (at.address().is_v6() ? "[" + at.address().to_string() + "]" : at.address().to_string()) +
          ":" + std::to_string(port);
    h.uid = owner->uid;
    // The process is looked up only for the user's own sockets, since the fd folders of other
    // accounts cannot normally be read. For a foreign holder pid and program therefore stay empty.
    if (h.uid == ::geteuid()) {
      h.pid = SocketHolder(owner->inode);
      if (h.pid) h.program = ProgramOf(*h.pid);
    }
    out.push_back(std::move(h));
  }
  return out;
}

// A listener of another account counts as none, so AwaitHeadStart does not take a stranger's
// program for the companion it started. Only the IPv4 address is looked at.
bool AcceptsConnections(int port) {
  namespace ip = boost::asio::ip;
  auto owner = zx::http::ListenerAccount(
      ip::tcp::endpoint(ip::make_address_v4(kCompanionAddress), static_cast<uint16_t>(port)));
  return owner && owner->uid == ::geteuid();
}

bool Installed(const Companion& c) {
  struct stat st {};
  return ::stat(c.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Empty text means that no other account holds the port, and callers use it as that test. Only the
// first foreign holder is described.
std::string ForeignHolderText(const Companion& c) {
  const bool orchestrator = c.name == "orchestrator";
  // The package may ship no backend: its port is then only the one the page would ask.
  const std::string what = !orchestrator  ? "start its service (" + c.name + ")"
                           : Installed(c) ? "start the assistant's backend (" + c.name + ")"
                                          : "use the port of the assistant's backend";
  for (const auto& h : PortHolders(c.port)) {
    if (h.uid == ::geteuid()) continue;
    const std::string port = std::to_string(c.port);
    return "Zephranox cannot " + what + ": " + h.address + " is held by the account \"" +
           AccountName(h.uid) + "\" (uid " + std::to_string(h.uid) + "), not by you (\"" +
           AccountName(::geteuid()) +
           "\"), and Zephranox talks to no program of another account. Stop the program that "
           "listens on port " +
           port + " (ask the administrator if it is not yours; \"ss -ltnp 'sport = :" + port +
           "'\" shows it), then start Zephranox again.";
  }
  return "";
}

// Decides for each holder whether to refuse, to leave it or to stop it. Only a companion left over
// from an instance that is gone is stopped; one that belongs to another running instance is left
// alone with a warning. Ok means that the start may go ahead, not that the port is free.
zx::Status ClaimPort(const Companion& c, std::chrono::milliseconds grace) {
  if (auto text = ForeignHolderText(c); !text.empty()) return zx::Error(text);
  const std::string self = ProgramOf(::getpid());
  std::vector<pid_t> stopped;
  for (const auto& h : PortHolders(c.port)) {
    // One process on both families is stopped once.
    if (h.pid && std::find(stopped.begin(), stopped.end(), *h.pid) != stopped.end()) continue;
    const std::string port = std::to_string(c.port);
    const std::string what_to_do =
        "Stop it (\"ss -ltnp 'sport = :" + port + "'\" shows it), then start Zephranox again.";
    if (!h.pid) {
      // An unnamed holder is let through if it answers the ping, or if the port is not the
      // operator's; it cannot be stopped, as its process is unknown.
      if (c.name == "operator" && !AnswersAsService(c.port))
        return zx::Error("Zephranox cannot start its service (" + c.name + "): " + h.address +
                         " is held by a program of yours that could not be named, and the "
                         "window would talk to it as to Zephranox's service. " +
                         what_to_do);
      Log(Level::kWarn, kMainLogTarget,
          PortText(c) + " on " + h.address + " is held by a program of this account");
      continue;
    }
    const auto parent = ParentOf(*h.pid);
    // A process whose parent has died is handed to another one, often PID 1. If the present parent
    // does not run this same executable, or cannot be examined, the instance that started the
    // companion is taken to be gone.
    const bool orphan = !parent || !SameFile(ProgramOf(*parent), self);
    const bool ours = IsCompanionProgram(h.program, c);
    if (!ours && c.name == "operator" && !AnswersAsService(c.port))
      return zx::Error("Zephranox cannot start its service (" + c.name + "): " + h.address +
                       " is held by " + (h.program.empty() ? "a program" : h.program) + " (PID " +
                       std::to_string(*h.pid) +
                       "), a program of yours that is not Zephranox's service, and the window "
                       "would talk to it as to that service. " +
                       what_to_do);
    // Two reasons not to stop a holder: it is another program, or another running instance still
    // uses it. Stopping it in the second case would break that instance.
    if (!ours || !orphan) {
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
    // SIGTERM leaves it the grace to finish by itself; SIGKILL follows only if it is still there,
    // with a further two seconds for the port to come free.
    if (!WaitGone(*h.pid, grace)) {
      ::kill(*h.pid, SIGKILL);
      WaitGone(*h.pid, std::chrono::seconds(2));
    }
  }
  return zx::Ok();
}

// WNOWAIT leaves the ended child uncollected, so that Restart can still read how it ended. With
// WNOHANG, a child that still runs gives success and a si_pid of 0, hence the comparison at the
// end.
bool HasExited(pid_t child) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // not (or no longer) ours: nothing to wait for
  }
  return info.si_pid == child;
}

// The order matters: the supervisor pairs this list with the started processes by index. One
// environment variable overrides the wait of both entries, whose standards differ: 10000 ms for
// the orchestrator and 1000 ms for the operator.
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

// Listening is tested before exit and both before the deadline, so a limit of zero still notices a
// companion that is ready. The child is not collected here, whatever the outcome.
HeadStartEnd AwaitHeadStart(std::optional<pid_t> child, int port, std::chrono::milliseconds limit) {
  if (!child) return HeadStartEnd::kNotStarted;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (AcceptsConnections(port)) return HeadStartEnd::kListening;
    if (HasExited(*child)) return HeadStartEnd::kExited;
    const auto now = std::chrono::steady_clock::now();
    // The sleep below is cut to what is left of the limit: with 4 ms to go it lasts 4 ms and not
    // 10.
    if (now >= deadline) return HeadStartEnd::kTimedOut;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(10), deadline - now));
  }
}

// The order is the order of search in the child. The folders below the home are left out where it
// is unknown; BuildChildPath drops those that do not exist.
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

// The user's own entries come first and keep their order, so they win over the added ones. From
// "/usr/bin::bin:/opt/x" and the existing extras "/usr/bin" and "/bin" comes
// "/usr/bin:/opt/x:/bin": the empty and the relative entry are dropped and the extra already
// listed is not repeated.
std::string BuildChildPath(const std::optional<std::string>& own_path,
                           const std::vector<std::string>& extras,
                           const std::function<bool(const std::string&)>& exists) {
  std::vector<std::string> parts;
  if (own_path && !own_path->empty()) {
    size_t start = 0;
    // The loop includes the end of the text, so an entry after the last colon is handled too; the
    // step past that end then stops it.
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

// Starts the program and returns its process id, with a detached thread copying its output.
// Failure to open a log, make a pipe or start the program is returned as an error; trouble with
// the folder or with the record is only logged. With append, the lines of the earlier run are
// kept.
zx::Result<pid_t> spawn_hidden_process(const std::string& path, const std::string& name,
                                       const std::string& log_folder, bool append) {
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
  auto out_file = CappedLogFile::Open(out_path, !append);
  if (!out_file) return out_file.error();
  auto err_file = CappedLogFile::Open(err_path, !append);
  if (!err_file) return err_file.error();
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps other children from inheriting these ends. A copy held elsewhere would keep
  // the pipe from ending, and PumpOutput would wait on after the companion is gone.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Os(errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return Os(err);
  }
  // Our copies of the write ends are closed right after the start, whether it worked or not, for
  // the same reason: while this process held one, the reader would never see the end.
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
    // An error that carries a system number is given back as the system's plain text, any other as
    // it came.
    const int err = child.error().sys_errno();
    return err != 0 ? Os(err) : child.error();
  }
  {
    // Counted before the thread begins. Counted inside it, StopChildren could see zero and return
    // while the copying had yet to start.
    std::lock_guard lock(LogPumps().mu);
    ++LogPumps().running;
  }
  std::thread(PumpOutput, out_pipe[0], err_pipe[0], std::move(*out_file), std::move(*err_file))
      .detach();
  // The record is what lets a later start find this process if the app is killed before it can end
  // its children.
  if (auto st = zx::RecordLeader(LeftBehindRecords(), child->pid()); !st)
    Log(Level::kWarn, kMainLogTarget, "Failed to record " + name + ": " + st.error().what());
  return child->Release();
}

// Recording, forgetting and ending all take the place from here, so they agree on it. Where the
// private folder cannot be had, its expected place is still named.
std::string LeftBehindRecords() {
  auto runtime = zx::PrivateRuntimeFolder();
  return (runtime ? *runtime : zx::RuntimeFolderPlace()) + "/companions";
}

size_t EndLeftBehindCompanions(std::chrono::milliseconds grace) {
  const size_t n = zx::EndLeftBehind(LeftBehindRecords(), grace);
  if (n > 0)
    Log(Level::kInfo, kMainLogTarget,
        "Ended what " + std::to_string(n) +
            " companions of an instance that was killed left running");
  return n;
}

// Must come after the supervisor has stopped, or its watch would take the ending for a crash and
// start the operator again. The grace is spent up to twice: once for the processes and once for
// the logs.
void StopChildren(const std::vector<pid_t>& children, std::chrono::milliseconds grace) {
  zx::TerminateChildren(children, grace);
  // Their last lines reach the log files (bounded: a process that left the group may still
  // hold a pipe).
  Pumps& pumps = LogPumps();
  std::unique_lock lock(pumps.mu);
  pumps.done.wait_for(lock, grace, [&] { return pumps.running == 0; });
}

namespace {

namespace ip = boost::asio::ip;

// The port is turned from network to machine order, while the address bytes stay as they are,
// since the Asio types take them in network order. Other families, such as a Unix socket, give
// none.
std::optional<ip::tcp::endpoint> Endpoint(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in.sin_addr, b.size());
    return ip::tcp::endpoint(ip::address_v4(b), ntohs(in.sin_port));
  }
  if (a.ss_family == AF_INET6) {
    const auto& in = reinterpret_cast<const sockaddr_in6&>(a);
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in.sin6_addr, b.size());
    return ip::tcp::endpoint(ip::address_v6(b), ntohs(in.sin6_port));
  }
  return std::nullopt;
}

// The longest a connection's proof waits for its server to accept it.
constexpr std::chrono::milliseconds kAcceptWait{3000};

bool IsLoopback(const ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

std::string EndpointText(const ip::tcp::endpoint& e) {
  const auto a = e.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

}  // namespace

void KeepLoopbackOffProxies() {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    std::string list = Env(name).value_or("");
    std::vector<std::string> listed;
    std::istringstream in(list);
    for (std::string entry; std::getline(in, entry, ',');) listed.push_back(entry);
    for (const char* host : {"localhost", ".localhost", "127.0.0.0/8", "::1", "[::1]"}) {
      if (std::find(listed.begin(), listed.end(), host) != listed.end()) continue;
      if (!list.empty() && list.back() != ',') list += ',';
      list += host;
    }
    ::setenv(name, list.c_str(), 1);
  }
}

// Checks a connected socket before anything is sent on it. Ok covers two cases: the peer's port is
// no companion's, or the accepting program runs under this account. An error says that nothing may
// be sent.
zx::Status ProveCompanionConnection(int fd, const std::vector<Companion>& companions) {
  sockaddr_storage peer{}, self{};
  socklen_t peer_len = sizeof peer, self_len = sizeof self;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0)
    return zx::Error(std::string("the connection could not be checked: ") + std::strerror(errno));
  const auto remote = Endpoint(peer);
  const auto local = Endpoint(self);
  if (!remote || !local) return zx::Ok();  // not TCP over IP: no companion listens there
  std::string what;
  for (const auto& c : companions) {
    if (remote->port() == c.port)
      what = c.name == "orchestrator" ? "The assistant's backend is not running"
                                      : "Zephranox's service is not running";
  }
  if (what.empty()) return zx::Ok();
  const std::string at = EndpointText(*remote);
  // Asks about this one connection, named by both its ends, and not merely about the port, whose
  // listener could have changed meanwhile. It may wait until the server accepts, so the caller can
  // block for up to three seconds.
  auto owner = zx::http::AcceptingAccount(*local, *remote, kAcceptWait);
  if (owner && *owner == ::geteuid()) return zx::Ok();
  if (owner)
    return zx::Error(what + ": " + at + " is held by the account \"" + AccountName(*owner) +
                     "\" (uid " + std::to_string(*owner) + "), not by you (\"" +
                     AccountName(::geteuid()) +
                     "\"), and Zephranox sends nothing to a program of another account.");
  // A peer on another machine holds no port of this one's companions.
  if (owner.error().code() == zx::ErrorCode::kNotFound && !IsLoopback(remote->address()))
    return zx::Ok();
  // An owner that cannot be found is treated like a foreign one: the connection is refused.
  return zx::Error(what + ": the owner of the program that answered on " + at +
                   " could not be found (" + owner.error().what() +
                   "), and Zephranox sends nothing to a program it cannot prove is yours.");
}

// Puts a failed connection into words for the user. Empty text means that the address is not a
// companion's, and the caller's own message stands.
std::string CompanionDownText(const std::vector<Companion>& companions, const std::string& host,
                              int port, const std::string& error) {
  boost::system::error_code ec;
  const auto address = ip::make_address(host, ec);
  // The name "localhost" is no address literal and sets ec, so it is let through by name before ec
  // is judged.
  if (host != "localhost" && (ec || !IsLoopback(address))) return "";
  for (const auto& c : companions) {
    if (c.port != port) continue;
    return (c.name == "orchestrator" ? "The assistant's backend is not running: "
                                     : "Zephranox's service is not running: ") +
           error;
  }
  return "";
}

// The meaning of status hangs on code: CLD_EXITED with 1 gives "exited with status 1", while
// CLD_KILLED with 9 gives "was killed by signal 9" and the signal's name. The plain "ended" serves
// where no status could be read.
std::string EndText(int code, int status) {
  if (code == CLD_EXITED) return "exited with status " + std::to_string(status);
  if (code == CLD_KILLED || code == CLD_DUMPED) {
    const char* name = ::strsignal(status);
    return "was killed by signal " + std::to_string(status) +
           (name ? std::string(" (") + name + ")" : "") +
           (code == CLD_DUMPED ? ", leaving a core dump" : "");
  }
  return "ended";
}

CompanionSupervisor::CompanionSupervisor(std::vector<Companion> companions,
                                         std::vector<StartedCompanion> started,
                                         std::string log_folder, Limits limits)
    : companions_(std::move(companions)),
      log_folder_(std::move(log_folder)),
      limits_(limits),
      started_(std::move(started)) {}

// The thread uses the members and has to be joined before they go; destroying a joinable
// std::thread would also end the program.
CompanionSupervisor::~CompanionSupervisor() { Stop(); }

// The reporter is set before the thread exists, so the thread reads it without a lock. An
// exception that left the thread function would end the whole program, hence the catch; the
// watching is over then.
void CompanionSupervisor::Start(Reporter reporter) {
  reporter_ = std::move(reporter);
  thread_ = std::thread([this] {
    try {
      Watch();
    } catch (const std::exception& e) {
      Log(Level::kError, kMainLogTarget, std::string("The companions' watch ended: ") + e.what());
    }
  });
}

// Ends the watch and not the companions: the processes still running are returned for the caller
// to stop. Because the thread is joined first, none can be started or collected after the list is
// made. A second call does no harm. Calling it from the reporter would make the thread wait for
// itself.
std::vector<pid_t> CompanionSupervisor::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  return Running();
}

std::vector<pid_t> CompanionSupervisor::Running() {
  std::lock_guard lock(mu_);
  std::vector<pid_t> out;
  for (const auto& s : started_)
    if (s.pid) out.push_back(*s.pid);
  return out;
}

// Returns true when the time has passed and false as soon as Stop is called. The flag is tested
// under the lock, so a Stop that came before the wait is not missed.
bool CompanionSupervisor::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

// Runs on the watch thread with mu_ free, so the reporter may call Running; a slow reporter delays
// the watch.
void CompanionSupervisor::Report(const CompanionReport& r) {
  if (reporter_) reporter_(r);
}

// Looks every 50 ms at each companion by its own process id. Waiting for any child instead would
// take the exit status of processes that other parts of the app have started.
void CompanionSupervisor::Watch() {
  while (Pause(std::chrono::milliseconds(50))) {
    for (size_t i = 0; i < companions_.size(); ++i) {
      std::optional<pid_t> pid;
      {
        std::lock_guard lock(mu_);
        if (i < started_.size()) pid = started_[i].pid;
      }
      if (!pid) continue;
      siginfo_t info{};
      // Without WNOWAIT this collects the child, so its end is seen exactly once. A si_pid of 0
      // means that it still runs.
      if (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG) != 0 ||
          info.si_pid != *pid)
        continue;
      {
        std::lock_guard lock(mu_);
        // Cleared as soon as the child is collected, so Running does not hand out an id that the
        // system may give to another process.
        started_[i].pid.reset();
      }
      // What it started is ended with it: its group keeps the leader's id while one of them
      // lives, so the id names no other process.
      ::kill(-*pid, SIGKILL);
      zx::ForgetLeader(LeftBehindRecords(), *pid);
      const Companion& c = companions_[i];
      const std::string why = EndText(info.si_code, info.si_status);
      Log(Level::kError, kMainLogTarget,
          "The " + c.name + " (PID " + std::to_string(*pid) + ") " + why + " while Zephranox ran");
      // Only the operator is started again; the end of the other companion is reported and left at
      // that.
      if (c.name == "operator") {
        Restart(i, why);
      } else {
        Report({c.name, "ended", "The assistant's backend " + why + "; it is not running now."});
      }
    }
  }
}

// Tries until the operator listens or the attempts are used up, and runs on the watch thread, so
// other companions are not looked at meanwhile. The variable last keeps the newest cause for the
// final report.
void CompanionSupervisor::Restart(size_t index, const std::string& why) {
  const Companion& c = companions_[index];
  Report({c.name, "ended", "It " + why + "; Zephranox is starting it again."});
  std::string last = why;
  // A service that ends again soon after a restart goes on with the attempts left.
  if (std::chrono::steady_clock::now() - restarted_at_ > limits_.steady) used_ = 0;
  while (used_ < limits_.attempts) {
    const int attempt = ++used_;
    // The pause doubles with each attempt: a first pause of 500 ms is followed by 1000 and 2000.
    // When Stop interrupts it, the restart is given up without a "failed" report.
    if (!Pause(limits_.first_pause * (1 << (attempt - 1)))) return;
    const std::string count =
        " (attempt " + std::to_string(attempt) + " of " + std::to_string(limits_.attempts) + ")";
    Log(Level::kInfo, kMainLogTarget, "Starting the " + c.name + " again" + count);
    // Asked anew for each attempt, since another program may have taken the port after the old
    // process ended.
    if (auto claimed = ClaimPort(c, StopGrace()); !claimed) {
      last = claimed.error().what();
      Log(Level::kError, kMainLogTarget,
          "The " + c.name + " cannot start again" + count + ": " + last);
      continue;
    }
    // Appends to the logs, so the last lines of the run that ended are still there to explain it.
    auto pid = spawn_hidden_process(c.path, c.name, log_folder_, true);
    if (!pid) {
      last = "it could not be started: " + pid.error().what();
      Log(Level::kError, kMainLogTarget,
          "The " + c.name + " cannot start again" + count + ": " + last);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // Entered before the wait, so Running already names the new process while it is starting.
      started_[index].pid = *pid;
    }
    // A restart gets at least five seconds, even where the head start at launch is shorter, as the
    // operator's standard of one second is.
    const auto end =
        AwaitHeadStart(*pid, c.port, std::max(c.head_start, std::chrono::milliseconds(5000)));
    // Listening on IPv4 is not enough: this also looks at ::1, where another account could hold
    // the same port and be reached instead.
    std::string foreign = ForeignHolderText(c);
    if (end == HeadStartEnd::kListening && foreign.empty()) {
      Log(Level::kInfo, kMainLogTarget,
          "The " + c.name + " started again with PID " + std::to_string(*pid) + count);
      restarted_at_ = std::chrono::steady_clock::now();
      Report({c.name, "restarted", "It " + why + " and was started again; it runs now."});
      return;
    }
    if (!foreign.empty()) {
      last = foreign;
    } else if (end == HeadStartEnd::kExited) {
      // AwaitHeadStart saw the exit without collecting it; this call reads the status and collects
      // the child.
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG);
      last = "it " + EndText(info.si_code, info.si_status) + " as it started";
    } else {
      last = "it did not accept connections on port " + std::to_string(c.port) + " in time";
    }
    // A start that does not hold its port is ended, with what it started: it is not the service
    // the page would reach.
    if (end == HeadStartEnd::kExited) ::kill(-*pid, SIGKILL);
    StopChildren({*pid}, std::chrono::milliseconds(1000));
    zx::ForgetLeader(LeftBehindRecords(), *pid);
    {
      // Emptied after every failed attempt, so that the watch does not wait for a process that is
      // gone and Stop does not return it.
      std::lock_guard lock(mu_);
      started_[index].pid.reset();
    }
    Log(Level::kError, kMainLogTarget,
        "The " + c.name + " cannot start again" + count + ": " + last);
  }
  // Reached with the attempts spent. The pid is empty by now, so Watch passes this companion over
  // from here on. If no attempt was left at the outset, last is still the reason of the latest
  // end.
  Log(Level::kError, kMainLogTarget,
      "The " + c.name +
          " could not be started again; Zephranox works without it until it is "
          "started anew: " +
          last);
  Report({c.name, "failed",
          "It " + why + " and could not be started again: " + last +
              " Close Zephranox and start it again once this is mended."});
}

// Only the first pause can be set from the environment, and the later pauses grow from it; the
// other limits keep their defaults.
CompanionSupervisor::Limits SupervisorLimits() {
  CompanionSupervisor::Limits limits;
  limits.first_pause = EnvMilliseconds("ZEPHRANOX_RESTART_PAUSE_MS", limits.first_pause);
  return limits;
}

// Read from the environment at each call, so a changed value takes effect at the next stop.
std::chrono::milliseconds StopGrace() {
  return EnvMilliseconds("ZEPHRANOX_STOP_WAIT_MS", std::chrono::milliseconds(5000));
}

}  // namespace app_lib
