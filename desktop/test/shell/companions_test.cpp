#include "companions.h"
#include "capped_log_file.h"
#include "start_waits.h"
#include "zx/testing/other_user.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

namespace app_lib {
namespace {

namespace fs = std::filesystem;

TEST(CompanionsTest, ChildPathKeepsOwnOrderAndAddsExistingExtras) {
  std::set<std::string> existing = {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin"};
  auto exists = [&](const std::string& p) { return existing.count(p) > 0; };
  auto extras = ExtraPathFolders(std::nullopt);
  EXPECT_EQ(BuildChildPath(std::string("/usr/bin:/bin"), extras, exists),
            "/usr/bin:/bin:/usr/local/bin:/opt/homebrew/bin");
  EXPECT_EQ(
      BuildChildPath(std::string("/bin:/usr/bin:/opt/homebrew/bin:/usr/local/bin"), extras, exists),
      "/bin:/usr/bin:/opt/homebrew/bin:/usr/local/bin");
  // No normalisation: "/usr/bin/" is not "/usr/bin".
  EXPECT_EQ(BuildChildPath(std::string("/usr/bin/"), extras, exists),
            "/usr/bin/:/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin");
  // Empty and relative entries would run programs from the working folder.
  EXPECT_EQ(BuildChildPath(std::string(":.:bin:/bin"), extras, exists),
            "/bin:/usr/local/bin:/opt/homebrew/bin:/usr/bin");
  EXPECT_EQ(BuildChildPath(std::nullopt, extras, exists),
            "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin");

  auto with_home = ExtraPathFolders(std::string("/h"));
  ASSERT_EQ(with_home.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(with_home.begin() + 9, with_home.end()),
            (std::vector<std::string>{"/h/go/bin", "/h/.cargo/bin", "/h/.local/bin", "/h/bin",
                                      "/h/.npm-global/bin"}));
}

TEST(CompanionsTest, Layout) {
  ::setenv("ZEPHRANOX_RESOURCES_DIR", "/r", 1);
  ::setenv("ZEPHRANOX_COMPANION_WAIT_MS", "5", 1);
  auto cs = Companions();
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].name, "orchestrator");
  EXPECT_TRUE(cs[0].path.starts_with("/r/bin/orchestrator/zephranox-orchestrator-")) << cs[0].path;
  EXPECT_TRUE(cs[1].path.starts_with("/r/bin/operator/zephranox-operator-")) << cs[1].path;
  EXPECT_EQ(cs[0].head_start.count(), 5);
  ::unsetenv("ZEPHRANOX_COMPANION_WAIT_MS");
  EXPECT_EQ(Companions()[0].head_start.count(), 10000);
  EXPECT_EQ(Companions()[1].head_start.count(), 1000);
  EXPECT_EQ(Companions()[0].port, 4689);
  EXPECT_EQ(Companions()[1].port, 4688);
  ::unsetenv("ZEPHRANOX_RESOURCES_DIR");
  EXPECT_EQ(StopGrace().count(), 5000);
  ::setenv("ZEPHRANOX_STOP_WAIT_MS", "20", 1);
  EXPECT_EQ(StopGrace().count(), 20);
  ::unsetenv("ZEPHRANOX_STOP_WAIT_MS");
}

// Running: neither gone nor a zombie waiting for its new parent to reap it.
bool Alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// The id of a process that a script wrote to `file` (polled: the script writes it once running).
pid_t PidIn(const fs::path& file) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream f(file);
    pid_t pid = 0;
    if (f >> pid && pid > 0) return pid;
    ::usleep(5000);
  }
  return -1;
}

fs::path Script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// The clean-up stops our own children, the one that ignores SIGTERM and what it started as
// well, and nothing else: neither a process that is no child of ours nor one left off the list.
TEST(CompanionsTest, StopChildrenEndsOnlyOurChildren) {
  fs::path dir = fs::temp_directory_path() / ("zx-stop-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string d = dir.string();
  auto polite = spawn_hidden_process(Script(dir, "polite",
                                            "trap 'echo term > " + d +
                                                "/polite.term; exit 0' TERM\n"
                                                "echo $$ > " +
                                                d + "/polite.pid\nwhile :; do sleep 0.05; done\n")
                                         .string(),
                                     "polite", d);
  // Ignores SIGTERM, and so does its own child (the disposition is inherited).
  auto stubborn = spawn_hidden_process(
      Script(dir, "stubborn",
             "trap '' TERM\nsleep 1000 &\necho $! > " + d + "/grandchild.pid\nwait\n")
          .string(),
      "stubborn", d);
  // Not on the list: a child of ours that the clean-up was not given.
  auto unlisted =
      spawn_hidden_process(Script(dir, "unlisted", "exec sleep 1000\n").string(), "unlisted", d);
  // No child of ours: started by a child that ended, so it belongs to another parent now.
  auto starter = spawn_hidden_process(
      Script(dir, "starter", "sleep 1000 &\necho $! > " + d + "/foreign.pid\n").string(), "starter",
      d);
  ASSERT_TRUE(polite && stubborn && unlisted && starter);
  ASSERT_EQ(::waitpid(*starter, nullptr, 0), *starter);
  const pid_t grandchild = PidIn(dir / "grandchild.pid");
  const pid_t foreign = PidIn(dir / "foreign.pid");
  ASSERT_GT(PidIn(dir / "polite.pid"), 0);
  ASSERT_GT(grandchild, 0);
  ASSERT_GT(foreign, 0);

  StopChildren({*polite, *stubborn, foreign}, std::chrono::milliseconds(200));

  for (pid_t ours : {*polite, *stubborn}) {
    errno = 0;
    EXPECT_EQ(::waitpid(ours, nullptr, WNOHANG), -1) << "not reaped: " << ours;
    EXPECT_EQ(errno, ECHILD);
  }
  std::stringstream term;
  term << std::ifstream(dir / "polite.term").rdbuf();
  EXPECT_EQ(term.str(), "term\n") << "asked with SIGTERM first";
  for (int i = 0; i < 2000 && Alive(grandchild); ++i) ::usleep(5000);
  EXPECT_FALSE(Alive(grandchild)) << "the child's group is killed";
  EXPECT_TRUE(Alive(*unlisted));
  EXPECT_TRUE(Alive(foreign));

  ::kill(*unlisted, SIGKILL);
  ::waitpid(*unlisted, nullptr, 0);
  ::kill(foreign, SIGKILL);
  fs::remove_all(dir);
}

// A loopback port that nothing listens on (at the time of asking).
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A head start ends as soon as the companion is up or gone; only one that stays up without
// listening waits out its limit. The limits of the first rows are far beyond what they take.
TEST(CompanionsTest, HeadStartEndsWhenTheCompanionListensOrIsGone) {
  fs::path dir = fs::temp_directory_path() / ("zx-head-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  using std::chrono::milliseconds;
  struct Row {
    const char* name;
    std::string script;  // empty: the start failed
    milliseconds limit;
    HeadStartEnd expected;
  };
  const int port = FreePort();
  const std::string listen =
      "sleep 0.2\nexec python3 -c 'import socket,time\ns=socket.socket()\n"
      "s.bind((\"127.0.0.1\", " +
      std::to_string(port) + "))\ns.listen(4)\ntime.sleep(1000)'\n";
  const Row rows[] = {
      {"exits at once", "exit 3\n", milliseconds(30000), HeadStartEnd::kExited},
      {"listens after a moment", listen, milliseconds(30000), HeadStartEnd::kListening},
      {"failed to start", "", milliseconds(30000), HeadStartEnd::kNotStarted},
      {"runs without listening", "exec sleep 1000\n", milliseconds(150), HeadStartEnd::kTimedOut},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<pid_t> child;
    if (!row.script.empty()) {
      auto pid = spawn_hidden_process(Script(dir, "c", row.script).string(), "c", dir.string());
      ASSERT_TRUE(pid.ok()) << pid.error().what();
      child = *pid;
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(AwaitHeadStart(child, row.expected == HeadStartEnd::kTimedOut ? FreePort() : port,
                             row.limit),
              row.expected);
    const auto took = std::chrono::steady_clock::now() - start;
    if (row.expected == HeadStartEnd::kTimedOut) {
      EXPECT_GE(took, row.limit);
    } else {
      EXPECT_LT(took, milliseconds(10000));
    }
    if (!child) continue;
    if (row.expected != HeadStartEnd::kExited) ::kill(*child, SIGKILL);
    // The wait leaves the child to its owner: it is reaped here, with its own status.
    int status = 0;
    ASSERT_EQ(::waitpid(*child, &status, 0), *child);
    if (row.expected == HeadStartEnd::kExited) {
      EXPECT_EQ(WEXITSTATUS(status), 3);
    }
  }
  fs::remove_all(dir);
}

// Listens on a loopback port (0: a free one) and accepts every connection and holds it, like a
// companion that is up, until it is destroyed.
class Listener {
 public:
  explicit Listener(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof(a);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) accepted_.push_back(c);
    });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    accepting_.join();
    ::close(fd_);
    for (int c : accepted_) ::close(c);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;  // the accepting thread's until it ends
  std::thread accepting_;
};

// A listener of this account is the companion's; one of another account on either loopback
// never is: no head start or wait ends on it (they look through AcceptsConnections), claiming the
// port is an error that says which port (the address the listener holds, "[::]" for one on all
// of IPv6), which account and what to do. Claiming never stops a program of ours that is no
// companion; on the service's port it is an error that names that program, as the page would
// take it for the service.
TEST(CompanionsTest, PortsOfAnotherAccountAreNeverTheCompanions) {
  Listener own;
  EXPECT_TRUE(AcceptsConnections(own.port()));
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const Companion backend{"orchestrator",
                          "/nowhere/zephranox-orchestrator-x86_64-unknown-linux-gnu",
                          std::chrono::milliseconds(0), own.port()};
  EXPECT_TRUE(ClaimPort(backend, std::chrono::milliseconds(100)).ok());
  const Companion mine{"operator", "/nowhere/zephranox-operator-x86_64-unknown-linux-gnu",
                       std::chrono::milliseconds(0), own.port()};
  auto held = ClaimPort(mine, std::chrono::milliseconds(100));
  ASSERT_FALSE(held.ok());
  for (const std::string& part :
       {"127.0.0.1:" + std::to_string(own.port()) + " is held by " + self + " (PID " +
            std::to_string(::getpid()) + "), a program of yours that is not Zephranox's service",
        std::string("Stop it (\"ss -ltnp 'sport = :") + std::to_string(own.port())}) {
    EXPECT_NE(held.error().what().find(part), std::string::npos)
        << part << " in " << held.error().what();
  }
  EXPECT_EQ(ForeignHolderText(mine), "");
  EXPECT_TRUE(AcceptsConnections(own.port()))
      << "a program of ours that is no companion was stopped";

  ZX_SKIP_UNLESS_OTHER_USER();
  for (const char* address : {"127.0.0.1", "::1", "::"}) {
    SCOPED_TRACE(address);
    auto child = zx::testing::OtherUserProcess::Start([address](int fd) {
      const bool v6 = std::string_view(address) != "127.0.0.1";
      int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
      sockaddr_storage at{};
      socklen_t len = 0;
      if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&at);
        a->sin6_family = AF_INET6;
        a->sin6_addr = std::string_view(address) == "::" ? in6addr_any : in6addr_loopback;
        int one = 1;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        len = sizeof(*a);
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&at);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(*a);
      }
      if (::bind(s, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(s, 4) != 0) {
        zx::testing::WriteLine(fd, "none");
        return 0;
      }
      ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &len);
      const int port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                                : reinterpret_cast<sockaddr_in*>(&at)->sin_port);
      zx::testing::WriteLine(fd, std::to_string(port));
      // Counts what reaches it until the parent is done.
      int accepted = 0;
      ::fcntl(s, F_SETFL, O_NONBLOCK);
      char byte;
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      while (::read(fd, &byte, 1) != 1) {
        int c = ::accept(s, nullptr, nullptr);
        if (c >= 0) {
          ++accepted;
          ::close(c);
        }
        ::usleep(2000);
      }
      zx::testing::WriteLine(fd, std::to_string(accepted));
      return 0;
    });
    ASSERT_TRUE(child.ok()) << child.error().what();
    auto port_line = (*child)->ReadLine();
    ASSERT_TRUE(port_line.has_value());
    if (*port_line == "none") {
      ASSERT_STRNE(address, "127.0.0.1");
      continue;  // a machine without IPv6
    }
    const int port = std::stoi(*port_line);
    const Companion c{"operator", "/nowhere/zephranox-operator-x86_64-unknown-linux-gnu",
                      std::chrono::milliseconds(0), port};
    if (std::string_view(address) == "127.0.0.1") {
      EXPECT_FALSE(AcceptsConnections(port));
    }
    auto claimed = ClaimPort(c, std::chrono::milliseconds(100));
    ASSERT_FALSE(claimed.ok());
    const std::string where = std::string_view(address) == "127.0.0.1"
                                  ? "127.0.0.1:" + std::to_string(port)
                                  : "[" + std::string(address) + "]:" + std::to_string(port);
    EXPECT_EQ(claimed.error().what(), ForeignHolderText(c));
    for (const std::string& part :
         {"cannot start its service (operator): " + where,
          std::string(" is held by the account \"nobody\" (uid 65534)"),
          std::string("Stop the program that listens on port " + std::to_string(port))}) {
      EXPECT_NE(claimed.error().what().find(part), std::string::npos)
          << part << " in " << claimed.error().what();
    }
    // With no backend installed, the text does not speak of starting one.
    const Companion absent{"orchestrator",
                           "/nowhere/zephranox-orchestrator-x86_64-unknown-linux-gnu",
                           std::chrono::milliseconds(0), port};
    const std::string text = ForeignHolderText(absent);
    EXPECT_NE(text.find("cannot use the port of the assistant's backend: " + where),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("start the assistant's backend"), std::string::npos) << text;
    (*child)->Send("done");
    EXPECT_EQ((*child)->ReadLine(), "0") << "the look at the port connected to the stranger";
    EXPECT_EQ((*child)->Wait(), 0);
  }
}

int ConnectTo(const char* address, int port) {
  const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
  int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage at{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&at);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &a->sin6_addr);
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&at);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a->sin_addr);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*a);
  }
  if (::connect(s, reinterpret_cast<sockaddr*>(&at), len) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// The proof of a connection: one to a companion's port passes when this account accepted it,
// in either spelling of the loopback (an IPv4-mapped one too); one that another
// account accepted never does, and the text says which companion does not run and who holds
// its port; other ports pass unasked.
// The web views' requests follow the environment's proxy settings, which would send the page's
// WebSockets to the service through whoever holds the proxy's port: the loopback is kept off
// every proxy, and what the user listed stays.
TEST(CompanionsTest, TheLoopbackIsKeptOffTheEnvironmentsProxy) {
  ::setenv("http_proxy", "http://127.0.0.1:3128", 1);
  ::setenv("no_proxy", "corp.example", 1);
  ::unsetenv("NO_PROXY");
  KeepLoopbackOffProxies();
  KeepLoopbackOffProxies();  // once more changes nothing
  EXPECT_EQ(std::string(::getenv("no_proxy")),
            "corp.example,localhost,.localhost,127.0.0.0/8,::1,[::1]");
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  const std::pair<const char*, const char*> rows[] = {
      {"ws://127.0.0.1:4688/api/v1/clusters/dev/pods?watch=1", "direct://"},
      {"http://127.0.0.1:4689/orchestrator/api/config", "direct://"},
      {"http://localhost:4688/", "direct://"},
      {"http://[::1]:4688/", "direct://"},
      {"http://corp.example/", "direct://"},
      {"http://cluster.example.invalid/", "http://127.0.0.1:3128"},
  };
  for (const auto& [url, through] : rows) {
    SCOPED_TRACE(url);
    GError* error = nullptr;
    gchar** proxies = g_proxy_resolver_lookup(resolver, url, nullptr, &error);
    ASSERT_TRUE(proxies) << error->message;
    EXPECT_STREQ(proxies[0], through);
    g_strfreev(proxies);
  }
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
}

TEST(CompanionsTest, ConnectionsToACompanionsPortAreProvenOurs) {
  Listener own;
  Listener other;
  const std::vector<Companion> companions = {
      {"orchestrator", "/nowhere/o", std::chrono::milliseconds(0), own.port()}};
  for (const char* address : {"127.0.0.1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(address);
    const int fd = ConnectTo(address, own.port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ProveCompanionConnection(fd, companions).ok());
    ::close(fd);
  }
  const int unrelated = ConnectTo("127.0.0.1", other.port());
  ASSERT_GE(unrelated, 0);
  EXPECT_TRUE(ProveCompanionConnection(unrelated, companions).ok());
  ::close(unrelated);

  ZX_SKIP_UNLESS_OTHER_USER();
  // On 127.0.0.1, and on "::" taking both families (the connection to 127.0.0.1 is then
  // accepted by an IPv6 socket).
  for (const bool dual : {false, true}) {
    SCOPED_TRACE(dual ? "[::]" : "127.0.0.1");
    auto child = zx::testing::OtherUserProcess::Start([dual](int fd) {
      int s = ::socket(dual ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
      sockaddr_storage at{};
      socklen_t len = 0;
      if (dual) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&at);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        int zero = 0;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        len = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&at);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
      }
      if (::bind(s, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(s, 4) != 0) return 1;
      ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &len);
      const int port = ntohs(dual ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&at)->sin_port);
      zx::testing::WriteLine(fd, std::to_string(port));
      // Reads all that comes on the connections it accepts until the parent is done.
      long bytes = 0;
      ::fcntl(s, F_SETFL, O_NONBLOCK);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      std::vector<int> open;
      char byte;
      while (::read(fd, &byte, 1) != 1) {
        if (int c = ::accept(s, nullptr, nullptr); c >= 0) {
          ::fcntl(c, F_SETFL, O_NONBLOCK);
          open.push_back(c);
        }
        char buf[512];
        for (int c : open)
          for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) bytes += n;
        ::usleep(2000);
      }
      zx::testing::WriteLine(fd, std::to_string(bytes));
      return 0;
    });
    ASSERT_TRUE(child.ok()) << child.error().what();
    auto port_line = (*child)->ReadLine();
    ASSERT_TRUE(port_line.has_value());
    const int port = std::stoi(*port_line);
    const std::vector<Companion> held = {
        {"orchestrator", "/nowhere/o", std::chrono::milliseconds(0), port},
        {"operator", "/nowhere/s", std::chrono::milliseconds(0), port + 1}};
    const int fd = ConnectTo("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    auto proof = ProveCompanionConnection(fd, held);
    ASSERT_FALSE(proof.ok());
    EXPECT_EQ(proof.error().what().rfind(
                  "The assistant's backend is not running: 127.0.0.1:" + std::to_string(port) +
                      " is held by the account \"nobody\" (uid 65534)",
                  0),
              0u)
        << proof.error().what();
    ::close(fd);
    (*child)->Send("done");
    EXPECT_EQ((*child)->ReadLine(), "0");
    EXPECT_EQ((*child)->Wait(), 0);
  }
}

// The supervisor sees a service end, starts it again through the one start with the port proven,
// and says so; the start's log keeps what the ended one wrote. A service that cannot start again
// is reported failed, with the reason, once its attempts are spent; nothing is left running.
TEST(CompanionsTest, ASupervisedServiceThatEndsIsStartedAgainOrReportedFailed) {
  fs::path dir = fs::temp_directory_path() / ("zx-supervise-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const int port = FreePort();
  const fs::path script =
      Script(dir, "zephranox-operator-x86_64-unknown-linux-gnu",
             "echo started\n[ -e '" + (dir / "broken").string() +
                 "' ] && exit 3\nsleep 1000 &\necho $! > '" + (dir / "job").string() +
                 "'\nexec python3 -c 'import socket,time\ns=socket.socket()\n"
                 "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                 "s.bind((\"127.0.0.1\", " +
                 std::to_string(port) + "))\ns.listen(4)\ntime.sleep(1000)'\n");
  const Companion c{"operator", script.string(), std::chrono::milliseconds(5000), port};
  auto first = spawn_hidden_process(c.path, c.name, dir.string());
  ASSERT_TRUE(first.ok()) << first.error().what();
  ASSERT_EQ(AwaitHeadStart(*first, port, std::chrono::seconds(10)), HeadStartEnd::kListening);

  CompanionSupervisor::Limits limits;
  limits.first_pause = std::chrono::milliseconds(20);
  CompanionSupervisor supervisor({c}, {{c.name, *first, port}}, dir.string(), limits);
  std::mutex mu;
  std::vector<CompanionReport> reports;  // guarded by mu
  supervisor.Start([&](const CompanionReport& r) {
    std::lock_guard lock(mu);
    reports.push_back(r);
  });
  auto last_state = [&] {
    std::lock_guard lock(mu);
    return reports.empty() ? std::string() : reports.back().state;
  };
  auto wait_for = [&](const std::string& state) {
    for (int i = 0; i < 4000 && last_state() != state; ++i) ::usleep(5000);
    return last_state() == state;
  };

  const pid_t job = PidIn(dir / "job");
  ASSERT_GT(job, 0);
  ::kill(*first, SIGKILL);
  ASSERT_TRUE(wait_for("restarted"));
  EXPECT_FALSE(Alive(job)) << "what the ended service started was left running";
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].companion, "operator");
    EXPECT_EQ(reports[0].state, "ended");
    EXPECT_NE(reports[0].reason.find("was killed by signal 9"), std::string::npos)
        << reports[0].reason;
  }
  auto running = supervisor.Running();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_NE(running[0], *first);
  EXPECT_TRUE(Alive(running[0]));
  EXPECT_TRUE(AcceptsConnections(port));
  // Its output reaches the file through the app's copy, a moment later.
  std::string text;
  for (int i = 0; i < 1000 && text != "started\nstarted\n"; ++i, ::usleep(5000)) {
    std::ifstream log(dir / "operator.log");
    text.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(text, "started\nstarted\n") << "the start again emptied the log";

  std::ofstream(dir / "broken") << "x";
  ::kill(running[0], SIGKILL);
  ASSERT_TRUE(wait_for("failed"));
  {
    std::lock_guard lock(mu);
    EXPECT_NE(reports.back().reason.find("could not be started again: it exited with status 3"),
              std::string::npos)
        << reports.back().reason;
  }
  EXPECT_TRUE(supervisor.Stop().empty()) << "a start that failed was left running";
  fs::remove_all(dir);
}

TEST(CompanionsTest, ARequestToACompanionThatDoesNotRunSaysWhichOne) {
  const std::vector<Companion> companions = {
      {"orchestrator", "/nowhere/o", std::chrono::milliseconds(0), 4689},
      {"operator", "/nowhere/s", std::chrono::milliseconds(0), 4688}};
  struct Row {
    const char* host;
    int port;
    std::string said;
  };
  const std::string refused = "Could not connect: Connection refused";
  const Row rows[] = {
      {"127.0.0.1", 4688, "Zephranox's service is not running: " + refused},
      {"::1", 4689, "The assistant's backend is not running: " + refused},
      {"localhost", 4688, "Zephranox's service is not running: " + refused},
      {"127.0.0.1", 8080, ""},
      {"example.com", 4688, ""},
      {"192.0.2.1", 4689, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.host) + ":" + std::to_string(row.port));
    EXPECT_EQ(CompanionDownText(companions, row.host, row.port, refused), row.said);
  }
}

// The splash page's pauses end once what they wait for holds, else at their limit. The long
// limits are far beyond what the rows take; the short ones are waited out.
TEST(CompanionsTest, StartWaitsEndOnTheirPurposeOrTheirLimit) {
  fs::path dir = fs::temp_directory_path() / ("zx-waits-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  using std::chrono::milliseconds;
  auto run = [&](const char* name, const std::string& body) {
    auto pid = spawn_hidden_process(Script(dir, name, body).string(), name, dir.string());
    EXPECT_TRUE(pid.ok()) << pid.error().what();
    return pid.ok() ? std::optional<pid_t>(*pid) : std::nullopt;
  };
  Listener up;
  const int up_port = up.port();
  const int down_port = FreePort();
  auto exited = run("exited", "exit 3\n");
  auto running = run("running", "exec sleep 1000\n");
  ASSERT_TRUE(exited && running);
  for (int i = 0; i < 2000 && !HasExited(*exited); ++i) ::usleep(5000);
  const int late_port = FreePort();
  StartWaits waits({{"gone", std::nullopt, down_port},
                    {"exited", exited, down_port},
                    {"up", running, up_port},
                    {"down", running, down_port},
                    {"late", running, late_port}});
  struct Row {
    const char* until;
    milliseconds limit;
    bool held;
  };
  const Row rows[] = {
      {"gone", milliseconds(30000), true},    // its start failed
      {"exited", milliseconds(30000), true},  // its process ended
      {"up", milliseconds(150), false},       // it answered before the pause: no sooner
      {"down", milliseconds(150), false},     // still coming up
      {"main", milliseconds(150), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.until);
    const auto start = std::chrono::steady_clock::now();
    auto held = waits.Wait(row.until, row.limit);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(held.ok()) << held.error().what();
    EXPECT_EQ(*held, row.held);
    if (row.held) {
      EXPECT_LT(took, milliseconds(10000));
    } else {
      EXPECT_GE(took, row.limit);
    }
  }
  // "companions" needs every one of them up or gone: "down" keeps it waiting.
  EXPECT_FALSE(*waits.Wait("companions", milliseconds(150)));
  StartWaits settled({{"gone", std::nullopt, down_port}, {"up", running, up_port}});
  EXPECT_TRUE(*settled.Wait("companions", milliseconds(30000)));

  // A companion that starts listening during the pause ends it, and so does "main" loading.
  std::unique_ptr<Listener> late;
  std::thread later([&] {
    ::usleep(200000);
    late = std::make_unique<Listener>(late_port);
    waits.MainLoaded();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(*waits.Wait("late", milliseconds(30000)));
  EXPECT_TRUE(*waits.Wait("main", milliseconds(30000)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(10000));
  later.join();
  EXPECT_TRUE(*waits.Wait("main", milliseconds(0))) << "loaded stays loaded";

  auto unknown = waits.Wait("service", milliseconds(0));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().what(), "unknown wait: service");

  // The waits never reap: the exited companion keeps its status for its owner.
  int status = 0;
  ASSERT_EQ(::waitpid(*exited, &status, 0), *exited);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  ::kill(*running, SIGKILL);
  ::waitpid(*running, nullptr, 0);
  fs::remove_all(dir);
}

TEST(CompanionsTest, SpawnWritesFreshLogsAndWidensPath) {
  fs::path dir = fs::temp_directory_path() / ("zx-comp-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path script = dir / "standin.sh";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\necho \"args:$#\"\necho \"path:$PATH\"\necho oops >&2\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  fs::path logs = dir / "logs" / "deep";
  // An earlier, longer log is emptied, not overwritten in place.
  fs::create_directories(logs);
  { std::ofstream(logs / "x.log") << std::string(5000, 'z'); }
  ::setenv("PATH", "/bin", 1);
  auto pid = spawn_hidden_process(script.string(), "x", logs.string());
  ASSERT_TRUE(pid.ok()) << pid.error().what();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  StopChildren({}, std::chrono::milliseconds(5000));  // waits for the copies to end
  std::stringstream out, err;
  out << std::ifstream(logs / "x.log").rdbuf();
  err << std::ifstream(logs / "x-error.log").rdbuf();
  EXPECT_TRUE(out.str().starts_with("args:0\npath:/bin:")) << out.str();
  EXPECT_NE(out.str().find(":/usr/bin"), std::string::npos);
  EXPECT_EQ(out.str().find('z'), std::string::npos);
  EXPECT_EQ(err.str(), "oops\n");
  EXPECT_EQ(fs::status(logs / "x.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto missing = spawn_hidden_process((dir / "nope").string(), "y", logs.string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().what(), "No such file or directory");
  fs::remove_all(dir);
}

// A companion that writes without end: each of its log files stays within the cap, with one
// old file beside it, and the newest lines are in the current file.
TEST(CompanionsTest, CompanionLogsAreCappedWithOneOldFile) {
  fs::path dir = fs::temp_directory_path() / ("zx-logcap-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string d = dir.string();
  // 25 MiB of lines on standard output, then a last line; one line on standard error.
  auto chatty =
      spawn_hidden_process(Script(dir, "chatty",
                                  "head -c 26214400 /dev/zero | tr '\\0' 'x' | fold -w 1023\n"
                                  "echo last-line\necho oops >&2\n")
                               .string(),
                           "chatty", d);
  ASSERT_TRUE(chatty);
  ASSERT_EQ(::waitpid(*chatty, nullptr, 0), *chatty);
  StopChildren({}, std::chrono::milliseconds(5000));  // waits for the copies to end

  const fs::path log = dir / "chatty.log", old = dir / "chatty.log.1";
  ASSERT_TRUE(fs::exists(old));
  EXPECT_LE(fs::file_size(log), kLogFileCap);
  EXPECT_LE(fs::file_size(old), kLogFileCap);
  EXPECT_GT(fs::file_size(old), kLogFileCap - 64 * 1024);
  EXPECT_FALSE(fs::exists(dir / "chatty.log.2"));
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.ends_with("xlast-line\n"))
      << text.substr(text.size() - std::min<size_t>(text.size(), 80));
  std::ifstream err(dir / "chatty-error.log");
  std::string err_text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_EQ(err_text, "oops\n");
  EXPECT_EQ((fs::status(log).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace app_lib
