// The service binary, started on a free port with its own HOME.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "operator_process.h"
#include "test_files.h"

namespace zephranox::testing {
namespace {

namespace fs = std::filesystem;
using zephranox::testing::ModeOf;
using zephranox::testing::ReadAll;
namespace json = boost::json;

// Plain substring search on the raw log line, so callers pass JSON fragments with their quotes,
// such as "level":"error" in full. An empty list gives false, which an EXPECT_FALSE on this result
// would accept.
bool AnyLine(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// One running service per test, on port 0, with a fresh HOME.
class OperatorTest : public ::testing::Test {
 protected:
  // Puts a minimal kubeconfig in HOME unless the test wrote one first, launches the service and
  // returns once it has named its port. It has to return void for the ASSERT inside; a failed
  // ASSERT leaves only this helper, with port_ still 0.
  void Start(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
    // A main kubeconfig without contexts: a missing one is (rightly) logged as an error.
    if (!fs::exists(home_.path() / "kubeconfig"))
      std::ofstream(home_.path() / "kubeconfig") << "apiVersion: v1\nkind: Config\ncontexts: []\n";
    // The defaults go in front of the test's own flags: {"--dev"} becomes -port 0 -kubeconfig
    // <path> --dev.
    args.insert(args.begin(),
                {"-port", "0", "-kubeconfig", (home_.path() / "kubeconfig").string()});
    proc_ = std::make_unique<OperatorProcess>(home_.path(), args, env);
    // With -port 0 the system picks the port, so the real number is known only from the service's
    // own log line. Waiting for it also keeps the first request from racing the startup.
    auto port = proc_->WaitForPort();
    ASSERT_TRUE(port.has_value()) << ::testing::PrintToString(proc_->StderrLines());
    port_ = *port;
  }
  // A missing reply is recorded as a failure that names the target, and an empty reply is
  // returned, so callers can read status and body without a check of their own.
  HttpReply Get(const std::string& target, std::map<std::string, std::string> headers = {}) {
    auto r = HttpRequest(port_, "GET", target, std::move(headers));
    EXPECT_TRUE(r.has_value()) << target;
    return r.value_or(HttpReply{});
  }

  // Declared before proc_ on purpose of order: members are destroyed in reverse, so the process
  // object goes first and its HOME is removed after it.
  TempDir home_;
  std::unique_ptr<OperatorProcess> proc_;
  int port_ = 0;
};

TEST_F(OperatorTest, StartsCreatesFilesAndStopsOnSigterm) {
  Start();
  const fs::path dir = home_.path() / ".zephranox";
  EXPECT_EQ(ModeOf(dir), 0755u);
  EXPECT_EQ(ModeOf(dir / "watcher.yaml"), 0600u);
  EXPECT_EQ(fs::file_size(dir / "watcher.yaml"), 0u);
  // Compared byte for byte, the blank after the colon included; an equivalent JSON text with other
  // spacing would fail.
  EXPECT_EQ(ReadAll(dir / "workspace.json"), "{\"workspaces\": []}");

  // A copy of the lines captured so far. It does not grow, which is why it is fetched again after
  // the stop.
  auto lines = proc_->StderrLines();
  EXPECT_TRUE(AnyLine(lines, "\"config_file\":\"" + (dir / "watcher.yaml").string() + "\""));
  EXPECT_TRUE(AnyLine(lines, "\"message\":\"Watcher is disabled in configuration\""));
  EXPECT_FALSE(AnyLine(lines, "Initializing vulnerability scanner"));
  EXPECT_FALSE(AnyLine(lines, "\"level\":\"error\""));
  EXPECT_FALSE(AnyLine(lines, "\"level\":\"warn\""));

  proc_->Signal(SIGTERM);
  proc_->Signal(SIGINT);  // a further signal during the stop does not interrupt it
  // A process killed by a signal would give 128 plus its number, 143 for SIGTERM or 130 for
  // SIGINT. So 0 shows that the service ended by its own shutdown path.
  EXPECT_EQ(proc_->WaitForExit(), 0);
  lines = proc_->StderrLines();
  EXPECT_TRUE(AnyLine(lines, "\"message\":\"Shutting down server...\""));
  EXPECT_TRUE(AnyLine(lines, "\"message\":\"Server gracefully stopped\""));
}

// "Max open files  <soft>  <hard>  files" of a running process.
std::optional<std::pair<std::string, std::string>> OpenFileLimits(pid_t pid) {
  // If the process is gone the file does not open, the loop body never runs and the result is
  // nullopt.
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // The label itself contains blanks, so it is cut off before the split: "Max open files  512
    // 4096  files" gives "512" and "4096". Both stay strings because either may read "unlimited".
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return std::make_pair(soft, hard);
  }
  return std::nullopt;
}

TEST_F(OperatorTest, RaisesTheSoftOpenFileLimitToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // The hard limit must lie above the 512 set below; at 512 a raised soft limit could not be told
  // from an untouched one.
  ASSERT_GT(own.rlim_max, 512u);
  // The usual desktop session: a low soft limit under a higher hard one.
  const std::string hard =
      own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  // Start takes no launcher, so this test builds the process itself and repeats the kubeconfig
  // step.
  if (!fs::exists(home_.path() / "kubeconfig"))
    std::ofstream(home_.path() / "kubeconfig") << "apiVersion: v1\nkind: Config\ncontexts: []\n";
  // prlimit sets the soft limit to 512, keeps the hard one, and then execs the service in its own
  // place. The pid stays the same, so the limits read below are those of the service.
  proc_ = std::make_unique<OperatorProcess>(
      home_.path(),
      std::vector<std::string>{"-port", "0", "-kubeconfig", (home_.path() / "kubeconfig").string()},
      std::map<std::string, std::string>{},
      std::vector<std::string>{"/usr/bin/prlimit", "--nofile=512:" + hard, "--"});
  // The limits are read only once the service listens; read earlier, they could still be the
  // launcher's.
  ASSERT_TRUE(proc_->WaitForPort().has_value()) << ::testing::PrintToString(proc_->StderrLines());

  auto limits = OpenFileLimits(proc_->pid());
  ASSERT_TRUE(limits.has_value());
  EXPECT_EQ(limits->second, hard);
  // An unlimited hard limit gives the kernel's ceiling.
  std::string ceiling;
  std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
  // With a hard limit of 4096 the soft one must read "4096" too; with "unlimited" it must equal
  // the number in nr_open.
  EXPECT_EQ(limits->first, own.rlim_max == RLIM_INFINITY ? ceiling : hard);
  // The logged starting value proves that the launcher's 512 was in force, so the equality above
  // is not just an inherited limit.
  EXPECT_TRUE(AnyLine(proc_->StderrLines(), "\"from\":\"512\""))
      << ::testing::PrintToString(proc_->StderrLines());
  EXPECT_FALSE(AnyLine(proc_->StderrLines(), "\"level\":\"warn\""));
}

// A body over the limit is refused before it is read, in the error shape of every route; the
// guard still comes first.
TEST_F(OperatorTest, AnOversizedBodyGetsTheJsonErrorShape) {
  Start();
  // The head announces 16777300 bytes but a single body byte follows. The 413 can therefore rest
  // only on the announced length; a server waiting for the rest would not answer.
  const std::string big = "Content-Type: application/json\r\nContent-Length: 16777300\r\n\r\n{";
  auto r = RawHttpRequest(port_,
                          "POST /api/v1/kubeconfig/upload-content HTTP/1.1\r\nHost: "
                          "127.0.0.1\r\n" +
                              big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(r->body, R"({"error":"http: request body too large"})");
  // This request is wrong in three ways: foreign host, unknown route and oversized body. The 403
  // shows that the host check wins over both the 404 and the 413.
  r = RawHttpRequest(port_, "POST /api/v1/nothing HTTP/1.1\r\nHost: evil.example\r\n" + big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, R"({"error":"host not allowed"})");
}

// A page that sends refused requests in a loop: they are counted, not logged one by one. Each
// cause gets at most a line a second, carrying the count held back since, and the stop writes
// what is still held back, so that every refusal is accounted for.
TEST_F(OperatorTest, AFloodOfRefusedRequestsKeepsTheLogsSmall) {
  Start();
  // Each key is also the "reason" text looked up in the log later, so it must match the service's
  // wording exactly. The second entry carries a cross-site fetch header as well, yet is expected
  // under the origin reason: the origin is judged first.
  const std::map<std::string, std::map<std::string, std::string>> causes = {
      {"host not allowed", {{"Host", "evil.example"}}},
      {"origin not allowed", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}},
  };
  // For a little over two seconds, two senders per cause.
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::milliseconds(2200);
  std::map<std::string, std::atomic<size_t>> sent;
  std::vector<std::thread> senders;
  for (const auto& [cause, headers] : causes) {
    // Creates the counter before its senders start. Later insertions into a std::map do not move
    // existing elements, so the references held by running threads stay valid.
    sent[cause] = 0;
    for (int t = 0; t < 2; ++t) {
      // Each thread gets its own copy of the headers, while both senders of a cause share one
      // atomic counter by reference. The init-captures are needed because headers is a structured
      // binding.
      senders.emplace_back([this, &count = sent[cause], headers = headers, until] {
        while (std::chrono::steady_clock::now() < until) {
          auto r = HttpRequest(port_, "GET", "/api/v1/workspaces", headers);
          if (!r || r->status != 403) ADD_FAILURE() << "not refused";
          ++count;
        }
      });
    }
  }
  // Joined before the clock is read, so the measured time covers every request sent, and the
  // counters are final.
  for (auto& t : senders) t.join();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  // The only request the guard lets through, and so the only one the request log may show.
  EXPECT_EQ(Get("/ping").status, 200);
  // The stop comes before the logs are read, because it writes the counts still held back; without
  // it the totals below could fall short.
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitForExit(), 0);

  // The request log holds the one request that was let through.
  const std::string requests = proc_->Stdout();
  EXPECT_LT(requests.size(), 1024u) << requests.substr(0, 2048);
  EXPECT_NE(requests.find("\"/ping\""), std::string::npos) << requests;
  EXPECT_EQ(requests.find("/api/v1/workspaces"), std::string::npos);

  for (const auto& [cause, headers] : causes) {
    SCOPED_TRACE(cause);
    size_t lines = 0, counted = 0, bytes = 0;
    for (const auto& l : proc_->StderrLines()) {
      if (l.find("\"request refused\"") == std::string::npos ||
          l.find("\"reason\":\"" + cause + "\"") == std::string::npos)
        continue;
      ++lines;
      bytes += l.size();
      auto v = json::parse(l).as_object();
      // The count is logged as a JSON string, hence stoul. A line without it stands for one
      // refusal; for a line with it, only the held-back number is added here.
      counted +=
          v.contains("suppressed") ? std::stoul(std::string(v.at("suppressed").as_string())) : 1;
    }
    // The senders run past two full seconds, so a limit of one line a second must still let at
    // least two through.
    EXPECT_GE(lines, 2u);
    // (A run held back may be reported by a line of its own when another line comes first.)
    EXPECT_LE(lines, static_cast<size_t>(2 * (seconds + 1)));
    EXPECT_LT(bytes, 8192u);
    // A line that passes after a held-back run counts that run and itself; the one written at
    // the stop counts the run alone.
    EXPECT_GT(sent[cause].load(), 100u);
    // Example with 101 refusals: a first line alone (1), a line after 59 held back (59), and a
    // stop line for the other 40. counted is 100 and lines is 3, so 100 <= 101 <= 103. The two
    // bounds enclose the true number without telling the kinds of line apart.
    EXPECT_LE(counted, sent[cause].load());
    EXPECT_GE(counted + lines, sent[cause].load());
  }
}

// The resident memory of a process in kB ("VmRSS" of /proc/<pid>/status).
long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // The six characters of "VmRSS:" are skipped; stol passes over the blanks and stops before the
  // unit, so "VmRSS:   18432 kB" gives 18432. Without such a line, or without the process, the
  // result is -1.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Large bodies are held only while their request runs: after 8 routes each took two 8 MiB
// bodies, at once and one after another, the memory goes back.
TEST_F(OperatorTest, MemoryOfLargeBodiesIsReturnedWhenTheRequestsEnd) {
  Start();
  const std::vector<std::string> routes = {"/api/v1/workspaces",
                                           "/api/v1/kubeconfig/upload-content",
                                           "/api/v1/kubeconfig/validate",
                                           "/api/v1/vulnerability/scan",
                                           "/api/v1/cluster/none/kubectl",
                                           "/api/v1/cluster/none/metrics/opencost/install",
                                           "/api/v1/cluster/none/helm/repositories",
                                           "/api/v1/workspaces/none/clusters"};
  // 8 << 20 is 8388608 letters, about 8 MiB. Eight of these at once make 64 MiB, well over the 40
  // MiB bound below, so bodies that stayed in memory would show.
  const std::string body = R"({"name":")" + std::string(8 << 20, 'a') + R"("})";
  std::vector<std::thread> senders;
  for (const auto& route : routes) {
    // route and body are captured by reference; both outlive the threads, which are joined in this
    // scope.
    senders.emplace_back([this, &route, &body] {
      for (int i = 0; i < 2; ++i) {
        auto r = HttpRequest(port_, "POST", route, {{"Content-Type", "application/json"}}, body);
        // Only an answer is required. The status is left open, since a route may well refuse such
        // a body.
        EXPECT_TRUE(r.has_value()) << route;
      }
    });
  }
  for (auto& t : senders) t.join();
  long rss = 0;
  // Memory may go back a little after the last reply, so it is polled up to 200 times, 10 ms
  // apart, for about two seconds. The test rss > 0 keeps a failed reading of -1 from ending the
  // loop as a small value.
  for (int i = 0; i < 200; ++i) {
    rss = ResidentKb(proc_->pid());
    if (rss > 0 && rss < 40 * 1024) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Needed beside the upper bound, which -1 would satisfy.
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, 40 * 1024) << "kB resident after the large bodies";
  RecordProperty("resident_kb", std::to_string(rss));
  EXPECT_EQ(Get("/ping").status, 200);
}

TEST_F(OperatorTest, CoreRoutesRedirectAndNotFound) {
  Start();
  HttpReply ping = Get("/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"message":"pong"})");
  EXPECT_EQ(ping.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(Get("/").body, R"({"message":"Welcome to the API server"})");
  HttpReply status = Get("/api/v1/status");
  EXPECT_EQ(status.status, 200);
  // The port shown is the configured 0, not the one in port_ that the system picked.
  EXPECT_EQ(status.body, R"({"in_cluster":false,"port":0,"status":"running","version":"1.0.0"})");

  EXPECT_EQ(Get("/api/v1/nothing").status, 404);
  EXPECT_EQ(Get("/api/v1/status/x").status, 404);
  // A trailing slash is redirected to the path without it, and the query must survive the
  // redirect.
  HttpReply redirect = Get("/api/v1/status/?a=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers["location"], "/api/v1/status?a=1");
  auto post = HttpRequest(port_, "POST", "/ping/");
  ASSERT_TRUE(post);
  // Either answer is accepted: 307, which unlike 301 makes a client repeat the POST as a POST, or
  // no redirect at all.
  EXPECT_TRUE(post->status == 307 || post->status == 404) << post->status;

  // Each request is logged on standard output.
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitForExit(), 0);
  EXPECT_NE(proc_->Stdout().find("| 200 |"), std::string::npos);
  // The method is padded to a fixed column, so the number of blanks matters.
  EXPECT_NE(proc_->Stdout().find("GET     \"/api/v1/status\""), std::string::npos);
}

TEST_F(OperatorTest, BaseUrlMovesOnlyTheApiGroup) {
  // The prefix comes from a flag and in_cluster from the environment, so this start covers both
  // sources of settings.
  Start({"-base-url", "/operator"}, {{"ZEPHRANOX_CONFIG_IN_CLUSTER", "true"}});
  EXPECT_EQ(Get("/operator/api/v1/status").body,
            R"({"in_cluster":true,"port":0,"status":"running","version":"1.0.0"})");
  // The API group has moved, not been doubled: its old path is gone, while /ping, outside the
  // group, stays where it was.
  EXPECT_EQ(Get("/api/v1/status").status, 404);
  EXPECT_EQ(Get("/ping").status, 200);
  EXPECT_TRUE(AnyLine(proc_->StderrLines(), "\"in_cluster\":\"true\""));
}

TEST_F(OperatorTest, GuardRefusesForeignOriginHostAndCrossSiteFetch) {
  Start();
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
  };
  // Pairs worth noting: cross-site is refused alone but accepted together with the app's origin,
  // so an admitted origin outweighs the fetch header. The origin on port 5422 is refused here and
  // admitted only under --dev.
  const std::vector<Case> cases = {
      {"no origin", {}, 200, R"({"message":"pong"})"},
      {"app origin", {{"Origin", "zxapp://localhost"}, {"Sec-Fetch-Site", "cross-site"}}, 200, ""},
      {"localhost host", {{"Host", "localhost:" + std::to_string(port_)}}, 200, ""},
      {"foreign origin",
       {{"Origin", "https://evil.example"}},
       403,
       R"({"error":"origin not allowed"})"},
      {"dev origin outside dev mode", {{"Origin", "http://localhost:5422"}}, 403, ""},
      {"foreign host",
       {{"Host", "evil.example:" + std::to_string(port_)}},
       403,
       R"({"error":"host not allowed"})"},
      {"cross-site fetch",
       {{"Sec-Fetch-Site", "cross-site"}},
       403,
       R"({"error":"cross-site request not allowed"})"},
      {"same-site fetch from another port",
       {{"Sec-Fetch-Site", "same-site"}},
       403,
       R"({"error":"same-site request not allowed"})"},
      {"browser navigation", {{"Sec-Fetch-Site", "none"}}, 200, ""},
  };
  for (const auto& c : cases) {
    HttpReply r = Get("/ping", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    // An empty body in the table means that only the status is checked.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
  // Unknown paths are refused the same way: the guard runs before routing.
  EXPECT_EQ(Get("/nothing", {{"Origin", "https://evil.example"}}).status, 403);

  // WebSocket upgrades follow the same origin rule before any handler.
  auto ws = WebSocketHandshake(port_, "/ws", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->status, 403);
  ws = WebSocketHandshake(port_, "/ws", {{"Origin", "zxapp://localhost"}});
  ASSERT_TRUE(ws);
  // Only the guard is under test: any status but 403 shows that it let the app's upgrade pass.
  EXPECT_NE(ws->status, 403);
}

// Sent byte for byte, so that the server's parser and not a client library decides what a
// repeated field or an absolute-form target becomes.
TEST_F(OperatorTest, GuardRefusesRepeatedHostOrOriginAndForeignAbsoluteTargets) {
  Start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string app = "Origin: zxapp://localhost\r\n";
  const std::string upgrade =
      "Connection: Upgrade, close\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* name;
    std::string head;  // request line and fields, without the blank line that ends them
    int status;
    std::string body;
  };
  // A repeated field is refused with 400 even when both values are equal and allowed, and also
  // when one is foreign, which alone would give 403. For an absolute target, the host in the
  // target counts: a foreign one gives 403 despite a loopback Host field.
  const std::vector<Case> cases = {
      {"one host", "GET /ping HTTP/1.1\r\n" + host, 200, R"({"message":"pong"})"},
      {"two equal hosts", "GET /ping HTTP/1.1\r\n" + host + host, 400,
       R"({"error":"multiple Host headers"})"},
      {"loopback then foreign host", "GET /ping HTTP/1.1\r\n" + host + "Host: evil.example\r\n",
       400, ""},
      {"foreign then loopback host", "GET /ping HTTP/1.1\r\nHost: evil.example\r\n" + host, 400,
       ""},
      {"two app origins", "GET /ping HTTP/1.1\r\n" + host + app + app, 400,
       R"({"error":"multiple Origin headers"})"},
      {"app then foreign origin",
       "GET /ping HTTP/1.1\r\n" + host + app + "Origin: https://evil.example\r\n", 400, ""},
      {"absolute loopback target",
       "GET http://127.0.0.1:" + std::to_string(port_) + "/ping HTTP/1.1\r\n" + host, 200, ""},
      {"absolute foreign target", "GET http://evil.example/ping HTTP/1.1\r\n" + host, 403,
       R"({"error":"host not allowed"})"},
      {"upgrade with two origins", "GET /ws HTTP/1.1\r\n" + host + upgrade + app + app, 400, ""},
      {"upgrade with two hosts",
       "GET /api/v1/clusters/x/api/v1/pods?watch=1 HTTP/1.1\r\n" + host + "Host: evil.example\r\n" +
           upgrade + app,
       400, ""},
      {"upgrade to a foreign absolute target",
       "GET http://evil.example/ws HTTP/1.1\r\n" + host + upgrade + app, 403, ""},
  };
  for (const auto& c : cases) {
    // The upgrade block already has a Connection field with close in it. The other heads get one
    // here, so that no request carries two and each asks for the connection to end after its
    // reply.
    const bool closes = c.head.find("Connection:") != std::string::npos;
    auto r = RawHttpRequest(port_, c.head + (closes ? "" : "Connection: close\r\n") + "\r\n");
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << c.name;
    }
  }
}

TEST_F(OperatorTest, DevModeAdmitsTheDevelopmentServer) {
  Start({"--dev"});
  EXPECT_EQ(Get("/ping", {{"Origin", "http://localhost:5422"}}).status, 200);
  // Dev mode admits that one origin, port included, and not localhost at large.
  EXPECT_EQ(Get("/ping", {{"Origin", "http://localhost:5423"}}).status, 403);
}

TEST_F(OperatorTest, ListensOnTheIpv6LoopbackToo) {
  Start();
  auto lines = proc_->StderrLines();
  // The service logs the addresses it listens on; without an IPv6 one, the machine has no ::1 to
  // test and the test is skipped rather than failed.
  if (!AnyLine(lines, "[::1]:")) GTEST_SKIP() << "no IPv6 loopback here";
  // The same port number must answer on both loopback addresses.
  auto r = HttpRequest(port_, "GET", "/ping", {}, {}, "::1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(OperatorTest, BusyPortEndsWithServerError) {
  Start();
  // Built directly, not through Start, which would replace the first service and insist on a port.
  // It is given the port the first one still holds.
  OperatorProcess second(home_.path(), {"-port", std::to_string(port_), "-kubeconfig", "/k"});
  EXPECT_EQ(second.WaitForExit(), 1);
  auto lines = second.StderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(AnyLine(lines, "Server error: ")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(AnyLine(lines, "address already in use"));
  EXPECT_EQ(Get("/ping").status, 200);  // the first one is unaffected
}

TEST_F(OperatorTest, BadSettingEndsWithParseError) {
  // Start would fail here, as a process that ends on a bad setting never names a port.
  OperatorProcess p(home_.path(), {"-base-url", "api"});
  EXPECT_EQ(p.WaitForExit(), 1);
  auto lines = p.StderrLines();
  ASSERT_FALSE(lines.empty());
  const std::string& last = lines.back();
  // "YYYY/MM/DD hh:mm:ss Failed to parse config: ..."
  ASSERT_GT(last.size(), 20u);
  // The stamp is 10 characters of date, a blank, 8 of time and a blank, 20 in all. Index 4 is
  // therefore the slash after the year and the message starts at 20.
  EXPECT_EQ(last[4], '/');
  EXPECT_EQ(last.substr(20),
            "Failed to parse config: base-url needs to start with a '/' or be empty");
}

TEST_F(OperatorTest, HelpPrintsTheFlagsAndSucceeds) {
  for (const char* flag : {"--help", "-h", "-help"}) {
    OperatorProcess p(home_.path(), {flag});
    EXPECT_EQ(p.WaitForExit(), 0) << flag;
    const std::string out = p.Stdout();
    for (const char* name : {"-kubeconfig string", "-listen-addr string", "-port uint"})
      EXPECT_NE(out.find(name), std::string::npos) << flag << ": " << out;
    // Help belongs on standard output alone; even one log line on standard error fails this.
    EXPECT_TRUE(p.StderrLines().empty()) << flag << ": " << ::testing::PrintToString(p.StderrLines());
  }
}

TEST_F(OperatorTest, WatcherAndSettingsFilesAreRead) {
  const fs::path dir = home_.path() / ".zephranox";
  fs::create_directories(dir);
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the service starts and reads it.
  std::ofstream(dir / "watcher.yaml") << "enabled: true\nskipClusters: [a, b]\n";
  std::ofstream(dir / "settings.json") << R"({"imagescans":{"enable":true},"other":{"x":1}})";
  Start({}, {{"KW_WEBHOOK_CERT", (home_.path() / "absent.pem").string()}});
  auto lines = proc_->StderrLines();
  // The missing certificate fails the webhook: the watcher gets the sink that does nothing.
  EXPECT_TRUE(AnyLine(lines, "\"message\":\"initializing webhook handler\""));
  // The list is logged with blanks between its items, so [a, b] in the file becomes [a b].
  EXPECT_TRUE(AnyLine(lines, "\"skipped_clusters\":\"[a b]\""));
  EXPECT_TRUE(AnyLine(lines, "\"message\":\"Initializing vulnerability scanner\""));
}

TEST_F(OperatorTest, WatcherWebhookDefaultsToTheOrchestrator) {
  const fs::path dir = home_.path() / ".zephranox";
  fs::create_directories(dir);
  std::ofstream(dir / "watcher.yaml") << "enabled: true\n";
  // Broken settings are meant to be reported and passed over: the watcher still starts and the
  // scanner stays off, as the checks below require.
  std::ofstream(dir / "settings.json") << "{not json";
  Start();
  auto lines = proc_->StderrLines();
  EXPECT_TRUE(AnyLine(lines, "\"webhook_url\":\"http://127.0.0.1:4689/orchestrator/api/handle\""));
  EXPECT_TRUE(AnyLine(lines, "\"message\":\"Webhook handler initialized\""));
  EXPECT_FALSE(AnyLine(lines, "Initializing vulnerability scanner"));
  EXPECT_TRUE(AnyLine(lines, "ignoring unreadable settings file"));
}

TEST_F(OperatorTest, UnusableWatcherFileKeepsTheServiceRunning) {
  const fs::path dir = home_.path() / ".zephranox";
  fs::create_directories(dir);
  // The list is never closed, so the file is not valid YAML.
  std::ofstream(dir / "watcher.yaml") << "enabled: [\n";
  Start();
  EXPECT_TRUE(AnyLine(proc_->StderrLines(), "loading watcher config from current directory"));
  EXPECT_EQ(Get("/ping").status, 200);
}

}  // namespace
}  // namespace zephranox::testing
