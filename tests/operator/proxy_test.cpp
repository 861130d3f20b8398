// The Kubernetes API proxy route and the context listing, end to end: the service binary with
// a temporary HOME, in front of the fake API server over TLS with a bearer token.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "operator_process.h"
#include "zx/base/subprocess.h"
#include "zx/kube/kubeconfig.h"
#include "zx/testing/connect_proxy.h"
#include "zx/testing/fake_apiserver.h"

namespace zephranox::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using zx::testing::FakeApiServer;

constexpr const char* kToken = "s3cret-token";

// A loopback connection that reads as bytes arrive (for streamed answers).
class StreamClient {
 public:
  // Connects and sends the whole request in one write. If the connection fails there is nothing to
  // read, and the first ReadUntil() gives false.
  StreamClient(int port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      (void)!::write(fd_, request.data(), request.size());
  }
  // Closing the socket is also what ends a watch on the client's side.
  ~StreamClient() { ::close(fd_); }
  // Reads until the received bytes contain `text` (bounded by 15 s).
  bool ReadUntil(const std::string& text) {
    // One deadline covers the whole call, so a stream that keeps sending other text cannot stretch
    // the wait past 15 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The whole of received_ is searched each time: text split over two reads is found, and so is
    // text that an earlier call took in. Headers and chunk sizes are part of it, as the bytes are
    // kept raw.
    while (received_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[8192];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return received_.find(text) != std::string::npos;
      received_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

// A status of -1 means that the command was not started.
struct Run {
  int status = -1;
  std::string out;
};

// Runs a command with a private HOME, stdout and stderr together.
Run Command(const fs::path& home, const std::vector<std::string>& argv) {
  // One pipe takes both output streams, so messages and results come in the order they were
  // written. The child gets the test's HOME and no KUBECONFIG, which keeps kubectl away from the
  // settings of whoever runs the tests.
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("KUBECONFIG");
    // execvp() wants a null-terminated array of pointers. They point into argv's strings, which
    // stay alive until the program is replaced.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  // The write end is closed in the parent by now; otherwise the read loop would wait forever, as
  // end of file comes only when no writer is left. Reading comes before waitpid(), since a child
  // with more output than the pipe holds would block and not exit.
  Run r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // As a shell reports it: exit code 3 gives 3, death by SIGTERM (15) gives 128 + 15 = 143. A
  // program that cannot be run gives 127, from the _exit() in the child.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// The fake API server is shared by the whole suite, so objects seeded by one test stay for those
// after it; the home directory, the CONNECT proxy and the service belong to a single test. SetUp()
// only writes the configuration. Each test calls Start() itself, after any change to the files,
// and then talks to the service with Request(), kubectl or a raw socket and asks the fake what
// arrived.
class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zx::testing::FakeApiServerOptions options;
    options.transport = zx::testing::FakeTransport::kHttps;
    options.token = kToken;
    // Two pods with different labels, so that a label selector has something to leave out.
    options.seed_yaml =
        "apiVersion: v1\nkind: Pod\nmetadata: {name: web-1, namespace: default, labels: {app: "
        "web}}\n"
        "spec: {containers: [{name: c, image: nginx}]}\n---\n"
        "apiVersion: v1\nkind: Pod\nmetadata: {name: db-1, namespace: default, labels: {app: db}}\n"
        "spec: {containers: [{name: c, image: postgres}]}\n";
    auto fake = FakeApiServer::Start(options);
    ASSERT_TRUE(fake.ok()) << fake.error().what();
    // The static pointer owns the fake from here, and TearDownTestSuite() deletes it. It stays
    // null if the start failed, which SetUp() checks before using it.
    fake_ = std::move(*fake).release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(fake_, nullptr);
    zx::testing::KubeconfigOptions k;
    k.credentials = zx::testing::KubeconfigCredentials::kToken;
    auto text = fake_->KubeconfigYaml(k);
    ASSERT_TRUE(text.ok());
    auto parsed = zx::kube::ParseKubeconfig(*text);
    ASSERT_TRUE(parsed.ok());
    // More contexts next to "fake": one whose server is down, one behind a path prefix.
    zx::kube::Kubeconfig cfg = *parsed;
    // Each extra cluster starts as a copy of the working one and changes a single field, so a
    // different result comes from that field and not from the certificates or credentials.
    cfg.clusters["down"] = cfg.clusters["fake"];
    // Nothing listens on this port, so connecting is refused at once instead of running into a
    // time-out.
    cfg.clusters["down"].server = "https://127.0.0.1:" + std::to_string(ClosedPort());
    cfg.contexts["down"].cluster = "down";
    cfg.contexts["down"].user = "tester";
    cfg.clusters["prefixed"] = cfg.clusters["fake"];
    // The closing slash is deliberate input: joined with "/api/v1/pods" it has to give
    // "/k8s/clusters/c-1/api/v1/pods", with a single slash between, as ServerUrlWithAPathPrefix
    // checks.
    cfg.clusters["prefixed"].server = fake_->url() + "/k8s/clusters/c-1/";
    cfg.contexts["prefixed"].cluster = "prefixed";
    cfg.contexts["prefixed"].user = "tester";
    cfg.clusters["tunnelled"] = cfg.clusters["fake"];
    cfg.clusters["tunnelled"].proxy_url = connect_proxy_.url();
    cfg.contexts["tunnelled"].cluster = "tunnelled";
    cfg.contexts["tunnelled"].user = "tester";
    main_kubeconfig_ = home_.path() / "kubeconfig";
    ASSERT_TRUE(zx::kube::WriteKubeconfigFile(main_kubeconfig_.string(), cfg).ok());

    // An external path with a server URL that does not parse (accepted while loading from
    // any source but the main one) and a credential plugin that fails.
    external_ = home_.path() / "external.yaml";
    // The list of contexts has to stay last in this file, because ContextListing appends further
    // entries to its end.
    std::ofstream(external_)
        << "apiVersion: v1\nkind: Config\n"
           "clusters:\n- name: bad\n  cluster: {server: 'ftp://nowhere'}\n"
           "- name: ok\n  cluster: {server: '"
        << fake_->url()
        << "', insecure-skip-tls-verify: true}\n"
           "users:\n- name: u\n  user: {}\n"
           "- name: plugin\n  user:\n    exec: {apiVersion: client.authentication.k8s.io/v1, "
           "command: /bin/false, interactiveMode: Never}\n"
           "contexts:\n- name: badurl\n  context: {cluster: bad, user: u}\n"
           "- name: failing-plugin\n  context: {cluster: ok, user: plugin}\n";
    // The settings file is how the service learns of the external kubeconfig, so it has to be on
    // disk before Start().
    fs::create_directories(home_.path() / ".zephranox");
    std::ofstream(home_.path() / ".zephranox" / "settings.json")
        << "{\"kubeconfig\": {\"externalPaths\": [\"" << external_.string() << "\"]}}";
  }

  // Port 0 lets the system choose, so tests can run side by side; the number is then learned from
  // the running process. `extra` adds flags to the service, and `launcher` is a command that the
  // binary is run under, such as valgrind.
  void Start(std::vector<std::string> extra = {}, std::vector<std::string> launcher = {}) {
    std::vector<std::string> args = {"-port", "0", "-kubeconfig", main_kubeconfig_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<OperatorProcess>(
        home_.path(), args, std::map<std::string, std::string>{}, std::move(launcher));
    auto port = proc_->WaitForPort(std::chrono::seconds(60));
    ASSERT_TRUE(port.has_value()) << ::testing::PrintToString(proc_->StderrLines());
    port_ = *port;
  }

  // A request without any answer is recorded as a failure, and an empty reply is returned so that
  // the caller's own checks still run and report.
  HttpReply Request(const std::string& method, const std::string& target,
                    std::map<std::string, std::string> headers = {}, const std::string& body = {}) {
    auto r = HttpRequest(port_, method, target, std::move(headers), body);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(HttpReply{});
  }

  // The fake's record of the last request to `path`.
  std::optional<zx::testing::FakeRequest> LastRequest(const std::string& path) {
    auto all = fake_->Requests();
    if (!all.ok()) return std::nullopt;
    for (auto it = all->rbegin(); it != all->rend(); ++it)
      if (it->path == path) return *it;
    return std::nullopt;
  }

  // Everything the service wrote except its info lines, for the messages of failed checks.
  std::string ErrorLines() {
    std::string out;
    for (const auto& l : proc_->StderrLines())
      if (l.find("\"level\":\"info\"") == std::string::npos) out += l + "\n";
    return out;
  }

  // Binds to port 0 to have the system choose a number, reads it back and closes the socket.
  // listen() is never called on it.
  static int ClosedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  static FakeApiServer* fake_;
  // New for each test, so its count of tunnels starts from zero.
  zx::testing::ConnectProxy connect_proxy_;
  TempDir home_;
  fs::path main_kubeconfig_, external_;
  // Declared after home_ and connect_proxy_ and so destroyed before them: the process goes first,
  // then the directory and the proxy it uses.
  std::unique_ptr<OperatorProcess> proc_;
  int port_ = 0;
};

FakeApiServer* ProxyTest::fake_ = nullptr;

TEST_F(ProxyTest, PlainRequestsCarryTheContextsCredentialsAndNotTheServicesHeaders) {
  Start();
  // The four headers are meant for the service itself, and the checks below look for each of them
  // at the fake.
  auto r = Request("GET", "/api/v1/clusters/fake/api/v1/namespaces/default/pods",
                   {{"KUBECONFIG", "c2VjcmV0"},
                    {"X-USER-ID", "u1"},
                    {"Cookie", "zephranox_token_x=y"},
                    {"X-Auth-Token", "service-token"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"web-1\""), std::string::npos);
  EXPECT_NE(r.body.find("\"db-1\""), std::string::npos);
  auto seen = LastRequest("/api/v1/namespaces/default/pods");
  ASSERT_TRUE(seen.has_value());
  // The client sent no credentials for the cluster, so the user that the fake recognised can only
  // come from the context's token.
  EXPECT_FALSE(seen->user.empty()) << "the fake saw no credentials";
  // The Host header is the API server's own and not the address that the client called.
  EXPECT_EQ(seen->headers["host"], "127.0.0.1:" + std::to_string(fake_->port()));
  EXPECT_EQ(seen->headers.count("kubeconfig"), 0u);
  EXPECT_EQ(seen->headers.count("x-user-id"), 0u);
  EXPECT_EQ(seen->headers.count("cookie"), 0u);
  EXPECT_EQ(seen->headers.count("x-auth-token"), 0u);
  EXPECT_NE(seen->headers["x-forwarded-for"].find("127.0.0.1"), std::string::npos);

  // A label selector passes in the query string unchanged.
  r = Request("GET",
              "/api/v1/clusters/fake/api/v1/namespaces/default/pods?labelSelector=app%3Dweb");
  ASSERT_EQ(r.status, 200);
  // %3D is an escaped "=". A single item, although the namespace holds at least two pods, shows
  // that the selector reached the server and was understood there.
  auto items = json::parse(r.body).at("items").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("metadata").at("name").as_string(), "web-1");

  // The cluster's own errors come back as they are.
  r = Request("GET", "/api/v1/clusters/fake/api/v1/namespaces/default/pods/nosuch");
  EXPECT_EQ(r.status, 404);
  // A "Status" object is the API server's form of an error; the service's own failures look like
  // {"error": ...}. The kind therefore tells who answered.
  EXPECT_EQ(json::parse(r.body).at("kind").as_string(), "Status");
}

TEST_F(ProxyTest, PatchAndDeleteWithBodies) {
  Start();
  ASSERT_TRUE(
      fake_
          ->Seed("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: cm1, namespace: default}\n"
                 "data: {a: '1'}\n")
          .ok());
  auto r = Request("PATCH", "/api/v1/clusters/fake/api/v1/namespaces/default/configmaps/cm1",
                   {{"Content-Type", "application/merge-patch+json"}}, R"({"data":{"a":"2"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Read from the fake directly and not through the proxy, so this checks what was stored and not
  // what the answer claimed.
  auto stored = fake_->GetObject("/api/v1/namespaces/default/configmaps/cm1");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(json::parse(*stored).at("data").at("a").as_string(), "2");

  r = Request("DELETE", "/api/v1/clusters/fake/api/v1/namespaces/default/configmaps/cm1",
              {{"Content-Type", "application/json"}},
              R"({"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":"Background"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto seen = LastRequest("/api/v1/namespaces/default/configmaps/cm1");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->method, "DELETE");
  // A DELETE often has no body, and this one's options must not be dropped on the way.
  EXPECT_GT(seen->body_size, 0u);
  EXPECT_FALSE(fake_->GetObject("/api/v1/namespaces/default/configmaps/cm1").ok());
}

TEST_F(ProxyTest, ChunkedWatchStreamsEventsAsTheyArrive) {
  Start();
  // A watch has no end to wait for, so the answer is read while it is still open.
  StreamClient watch(
      port_,
      "GET /api/v1/clusters/fake/api/v1/namespaces/default/pods?watch=true HTTP/1.1\r\n"
      "Host: 127.0.0.1:" +
          std::to_string(port_) + "\r\n\r\n");
  // The first event proves that the watch is up before the next pod is made. Otherwise "late-1"
  // could come with the initial list and would say nothing about streaming.
  ASSERT_TRUE(watch.ReadUntil("web-1")) << watch.received();
  EXPECT_NE(watch.received().find("Transfer-Encoding: chunked"), std::string::npos);
  // An event that happens now reaches the open stream.
  ASSERT_TRUE(fake_
                  ->Seed("apiVersion: v1\nkind: Pod\nmetadata: {name: late-1, namespace: default}\n"
                         "spec: {containers: [{name: c, image: nginx}]}\n")
                  .ok());
  EXPECT_TRUE(watch.ReadUntil("late-1")) << watch.received();
}

// A WebSocket watch through the proxy; gives the handshake status and the first message.
std::pair<int, std::string> WebSocketWatch(int port, std::optional<std::string> origin,
                                           const std::string& cluster = "fake") {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  // All calls here are synchronous, so the I/O context is never run; the socket only needs one to
  // belong to.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock(ioc);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
  // The stream holds a reference to the socket, so it is declared after it and destroyed before
  // it.
  websocket::stream<boost::asio::ip::tcp::socket&> ws(sock);
  // The decorator runs on the handshake request before it is sent. With no origin given the header
  // is left out altogether, not sent empty.
  ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (origin) req.set(beast::http::field::origin, *origin);
  }));
  websocket::response_type res;
  beast::error_code ec;
  ws.handshake(res, "127.0.0.1:" + std::to_string(port),
               "/api/v1/clusters/" + cluster + "/api/v1/namespaces/default/pods?watch=true", ec);
  // A refused upgrade is an ordinary HTTP answer, which is handed back as such, for example {403,
  // body}.
  if (ec) return {static_cast<int>(res.result_int()), res.body()};
  beast::flat_buffer buf;
  // Reads one complete message, which for this watch is the first event.
  ws.read(buf, ec);
  std::string first = beast::buffers_to_string(buf.data());
  // The other direction: our close frame reaches the server, whose close comes back.
  // (close() completes once the server's close frame has come back.)
  ws.close(websocket::close_code::normal, ec);
  // The result joins the event and the outcome of the close, so a test can look for both:
  // "...|closed" after a proper closing handshake, otherwise the error's text.
  return {101, first + (!ec ? "|closed" : "|" + ec.message())};
}

TEST_F(ProxyTest, WebSocketWatchIsRelayedBothWays) {
  Start();
  auto [status, first] = WebSocketWatch(port_, std::string("zxapp://localhost"));
  ASSERT_EQ(status, 101) << first;
  EXPECT_NE(first.find("\"ADDED\""), std::string::npos) << first;
  EXPECT_NE(first.find("|closed"), std::string::npos) << first;

  // With no Origin the upgrade is passed on as it is, and the server refuses it.
  auto [refused, body] = WebSocketWatch(port_, std::nullopt);
  // This 403 comes from the cluster: the request is in the fake's records, without an Origin. The
  // 403 for the foreign origin further down is the service's own, and leaves no record there.
  EXPECT_EQ(refused, 403) << body << ErrorLines();
  auto seen = LastRequest("/api/v1/namespaces/default/pods");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->headers.count("origin"), 0u);

  // A foreign origin never reaches the cluster.
  ASSERT_TRUE(fake_->ClearRequests().ok());
  // The records were cleared just before, because the earlier upgrades used the same path and
  // LastRequest() would find them.
  auto foreign =
      WebSocketHandshake(port_, "/api/v1/clusters/fake/api/v1/namespaces/default/pods?watch=true",
                         {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->status, 403);
  EXPECT_FALSE(LastRequest("/api/v1/namespaces/default/pods").has_value());
}

TEST_F(ProxyTest, RequestsAndUpgradesTakeTheClustersProxy) {
  Start();
  auto list = Request("GET", "/api/v1/clusters/tunnelled/api/v1/namespaces/default/pods");
  EXPECT_EQ(list.status, 200) << list.body << ErrorLines();
  EXPECT_NE(list.body.find("web-1"), std::string::npos);
  // One list request makes one tunnel, and the proxy is asked for the API server's host and port,
  // not for the URL.
  EXPECT_EQ(connect_proxy_.tunnels(), 1);
  EXPECT_EQ(connect_proxy_.last_target(), "127.0.0.1:" + std::to_string(fake_->port()));

  auto [status, first] = WebSocketWatch(port_, std::string("zxapp://localhost"), "tunnelled");
  ASSERT_EQ(status, 101) << first << ErrorLines();
  EXPECT_NE(first.find("\"ADDED\""), std::string::npos) << first;
  EXPECT_NE(first.find("|closed"), std::string::npos) << first;
  EXPECT_EQ(connect_proxy_.tunnels(), 2);  // the upgraded connection has a tunnel of its own
}

// The contexts' cluster connections belong to the listeners' I/O contexts: a stop after
// proxied requests and watches (pooled and open connections) must not touch them after those
// are gone. Under a memory checker, which fails the exit on any invalid access.
TEST_F(ProxyTest, StopAfterProxyingIsClean) {
  const char* checker = "/usr/bin/valgrind";
  if (::access(checker, X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
  // valgrind turns any invalid access it reports into exit code 99, so the check for 0 at the end
  // covers the whole run including the shutdown. Leaks are not looked for.
  Start({}, {checker, "-q", "--error-exitcode=99", "--leak-check=no"});
  // Plain requests come first so that the service has connections to the cluster from finished
  // exchanges when it is told to stop.
  for (int i = 0; i < 3; ++i) {
    auto r = Request("GET", "/api/v1/clusters/fake/api/v1/namespaces/default/pods");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  auto ws =
      WebSocketHandshake(port_, "/api/v1/clusters/fake/api/v1/namespaces/default/pods?watch=true",
                         {{"Origin", "zxapp://localhost"}});
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(ws->status, 101);
  proc_->Signal(SIGTERM);
  // The wait is a generous 60 s, since the service runs far slower under valgrind.
  EXPECT_EQ(proc_->WaitForExit(std::chrono::seconds(60)), 0) << ErrorLines();
}

TEST_F(ProxyTest, FailureAnswers) {
  Start();
  struct Case {
    const char* target;
    int status;
    std::string body;
  };
  // One case for each way to fail: an unknown name, a server that is down, a server URL that
  // cannot be used and a credential plugin that exits with an error. The last two give the same
  // general answer, without the cause.
  const std::vector<Case> cases = {
      {"/api/v1/clusters/nosuch/api", 404, R"({"error":"Context not found"})"},
      {"/api/v1/clusters/down/api/v1/pods", 502, ""},  // the reason: below
      {"/api/v1/clusters/badurl/api/v1/pods", 500, R"({"error":"Failed to proxy request"})"},
      {"/api/v1/clusters/failing-plugin/api/v1/pods", 500,
       R"({"error":"Failed to proxy request"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Request("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    // The text for 502 holds details that change from run to run, so only its reason is looked
    // for; the other bodies are compared in full.
    if (c.status == 502) {
      // The proxy's own answer says why, as the routes' answers do.
      auto body = json::parse(r.body).as_object();
      EXPECT_NE(std::string(body.at("error").as_string()).find("connection refused"),
                std::string::npos)
          << r.body;
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The log names the context that was asked for, which the 404 answer does not.
  EXPECT_TRUE(proc_->WaitForStderr("\"contextKey\":\"nosuch\""));
}

// A cluster that is down fails every request the same way: the log holds the repeats back and
// counts them, and what it held back at the stop is counted too.
TEST_F(ProxyTest, RepeatedFailuresAreLoggedOnceInAWhileWithTheirCount) {
  Start();
  constexpr int kRequests = 60;
  for (int i = 0; i < kRequests; ++i)
    ASSERT_EQ(Request("GET", "/api/v1/clusters/down/api/v1/pods").status, 502);
  proc_->Signal(SIGTERM);
  // The log is read only after the exit, because the count still held back is written during the
  // stop.
  ASSERT_EQ(proc_->WaitForExit(), 0);
  int written = 0, left_out = 0;
  for (const auto& l : proc_->StderrLines()) {
    if (l.find("\"message\":\"http: proxy error\"") == std::string::npos) continue;
    ++written;
    auto line = boost::json::parse(l).as_object();
    // The count is carried as a string, and only by lines that follow held-back ones.
    if (auto* n = line.if_contains("suppressed"))
      left_out += std::stoi(std::string(n->as_string()));
  }
  EXPECT_GT(written, 0);
  // Fewer than 30 lines for 60 requests show that repeats are held back. Written lines and counts
  // together must cover every request: 3 lines that report 57 left out give 60.
  EXPECT_LT(written, kRequests / 2);
  EXPECT_GE(written + left_out, kRequests) << ErrorLines();
}

TEST_F(ProxyTest, ServerUrlWithAPathPrefix) {
  Start();
  (void)Request("GET", "/api/v1/clusters/prefixed/api/v1/pods?limit=1");
  // The answer itself is not looked at; what matters is the path and the query that the fake was
  // asked for.
  auto seen = LastRequest("/k8s/clusters/c-1/api/v1/pods");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->query, "limit=1");
}

TEST_F(ProxyTest, KubectlThroughTheProxy) {
  // Command() gives 127 when the program is missing, so this doubles as a search for kubectl.
  if (Command(home_.path(), {"kubectl", "version", "--client"}).status != 0)
    GTEST_SKIP() << "kubectl is not installed";
  Start();
  const std::string server =
      "--server=http://127.0.0.1:" + std::to_string(port_) + "/api/v1/clusters/fake";
  // A kubeconfig without clusters leaves --server as the only way to one, so whatever kubectl gets
  // came through the service.
  const fs::path empty = home_.path() / "empty-kubeconfig";
  std::ofstream(empty) << "apiVersion: v1\nkind: Config\n";
  // Puts the empty kubeconfig and the proxied server in front of each command's own arguments.
  auto kubectl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"kubectl", "--kubeconfig=" + empty.string(), server};
    argv.insert(argv.end(), args.begin(), args.end());
    return Command(home_.path(), argv);
  };
  auto pods = kubectl({"get", "pods", "-A", "-o", "name"});
  ASSERT_EQ(pods.status, 0) << pods.out;
  EXPECT_NE(pods.out.find("pod/web-1"), std::string::npos) << pods.out;

  const fs::path manifest = home_.path() / "cm.yaml";
  std::ofstream(manifest)
      << "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: applied, namespace: default}\n"
         "data: {k: v}\n";
  auto applied = kubectl({"apply", "-f", manifest.string()});
  ASSERT_EQ(applied.status, 0) << applied.out;
  // Asked of the fake itself, so kubectl's own report of success is not taken for proof.
  EXPECT_TRUE(fake_->GetObject("/api/v1/namespaces/default/configmaps/applied").ok());

  // exec upgrades the connection (WebSocket, or SPDY as the fallback) and relays its streams.
  auto exec = kubectl({"exec", "web-1", "-n", "default", "--", "echo", "hello-through-proxy"});
  EXPECT_EQ(exec.status, 0) << exec.out;
  EXPECT_NE(exec.out.find("hello-through-proxy"), std::string::npos) << exec.out;

  // A watch that the request time-out ends: the initial list streams through.
  auto watched = kubectl({"get", "pods", "-w", "-o", "name", "--request-timeout=3s"});
  // Only the output is checked, since the time-out that ends the watch may make kubectl exit with
  // an error.
  EXPECT_NE(watched.out.find("pod/web-1"), std::string::npos) << watched.out;
}

// A workload's redirect, relayed by the API server as written, leads the client on through the
// cluster's proxy route; one to another route of the service is refused with the reason.
TEST_F(ProxyTest, RelayedRedirectsStayInsideTheClustersProxy) {
  Start();
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  // Gives one YAML document, closed with "---" so that several can be joined. `only` limits the
  // redirect to one path of the workload: "inside" redirects from "/" alone, so "/landed" answers
  // and does not redirect to itself again.
  auto service = [](const std::string& name, const std::string& location,
                    const std::string& only = {}) {
    return "apiVersion: v1\nkind: Service\nmetadata: {name: " + name +
           ", namespace: default, annotations: {fake.zx/proxy-redirect: '" + location + "'" +
           (only.empty() ? "" : ", fake.zx/proxy-redirect-only: '" + only + "'") +
           "}}\nspec: {ports: [{port: 80}]}\n---\n";
  };
  ASSERT_TRUE(fake_
                  ->Seed(service("hop", "/api/v1/namespaces/default/configmaps") +
                         service("inside",
                                 "/api/v1/namespaces/default/services/inside:80/proxy/landed",
                                 "/") +
                         service("terminal", own + "/api/v1/terminal") +
                         service("other", "http://localhost:" + std::to_string(port_) +
                                              "/api/v1/clusters/prefixed/api/v1/secrets") +
                         "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: landed, namespace: "
                         "default}\n")
                  .ok());
  const std::string proxied = "/api/v1/clusters/fake/api/v1/namespaces/default/services/";
  auto inside = Request("GET", proxied + "inside:80/proxy/");
  EXPECT_EQ(inside.status, 302);
  // The fake sends a path that starts at its own root; the service puts "/api/v1/clusters/fake" in
  // front of it. Unchanged, it would lead the client to a path outside the cluster's route.
  EXPECT_EQ(inside.headers["location"], proxied + "inside:80/proxy/landed");
  for (const std::string name : {"terminal", "other"}) {
    auto refused = Request("GET", proxied + name + ":80/proxy/");
    EXPECT_EQ(refused.status, 502) << name;
    EXPECT_NE(refused.body.find("the upstream's redirect leads to another route of the service"),
              std::string::npos)
        << refused.body;
  }
  // A workload's page leads nowhere else in its cluster: not to its ConfigMaps.
  auto hop = Request("GET", proxied + "hop:80/proxy/login");
  // The target lies within the same cluster, but outside the path of the service that sent the
  // redirect, and that is enough to refuse it.
  EXPECT_EQ(hop.status, 502);
  EXPECT_NE(hop.body.find("the workload's redirect leaves the path it was served under"),
            std::string::npos)
      << hop.body;

  // kubectl follows the redirect inside the workload, and gets the refusal of the other.
  const fs::path empty = home_.path() / "empty-kubeconfig";
  std::ofstream(empty) << "apiVersion: v1\nkind: Config\n";
  // (--raw takes the path as it stands, without the server's.)
  auto raw = Command(home_.path(), {"kubectl", "--kubeconfig=" + empty.string(), "--server=" + own,
                                    "get", "--raw", proxied + "inside:80/proxy/"});
  ASSERT_EQ(raw.status, 0) << raw.out;
  auto echoed = json::parse(raw.out);
  // The echo tells which path the workload itself saw: kubectl followed the rewritten Location,
  // and the proxy prefix was taken off again on the way in.
  EXPECT_EQ(echoed.at("path").as_string(), "/landed") << raw.out;
  auto left = Command(home_.path(), {"kubectl", "--kubeconfig=" + empty.string(), "--server=" + own,
                                     "get", "--raw", proxied + "hop:80/proxy/login"});
  EXPECT_NE(left.status, 0) << left.out;
  // A failing exit code is not enough: nothing of the ConfigMaps may show in the output either.
  EXPECT_EQ(left.out.find("ConfigMapList"), std::string::npos) << left.out;
}

// kubectl's own time-out ends a request the cluster never answers, and Ctrl-C ends a watch of a
// quiet list: the upstream exchanges end with them, and no connection to the cluster is held
// after either.
TEST_F(ProxyTest, KubectlsTimeOutsAndInterruptsEndTheUpstreamExchange) {
  Start();
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  const fs::path empty = home_.path() / "empty-kubeconfig";
  std::ofstream(empty) << "apiVersion: v1\nkind: Config\n";
  // Polls the fake until the picked count is 0, for up to 200 times 50 ms, and gives the last
  // count otherwise. The start value 999 stands out in a failure as "the state could never be
  // read".
  auto held = [&](auto pick) {
    uint64_t n = 999;
    for (int i = 0; i < 200; ++i) {
      auto state = fake_->ConnectionState();
      if (state.ok() && (n = pick(*state)) == 0) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return n;
  };
  auto busy = [](const FakeApiServer::Connections& c) { return c.busy; };
  const std::string hung = "/api/v1/namespaces/default/configmaps";
  // The injected fault leaves matching requests without an answer, so only kubectl's own time-out
  // can end them.
  ASSERT_TRUE(fake_->InjectFault({.method = "GET", .path = "^" + hung, .hang = true}).ok());
  // The fake itself, judged by kubectl: the time-out closes the hung request.
  auto direct = Command(home_.path(), {"kubectl", "--kubeconfig=" + main_kubeconfig_.string(),
                                       "--context=fake", "get", "--raw", hung,
                                       "--request-timeout=2s"});
  EXPECT_NE(direct.status, 0) << direct.out;
  // The baseline comes first: once the fake is known to let go of a closed request, a count that
  // stays up later can be put down to the service.
  EXPECT_EQ(held(busy), 0u) << "the fake holds kubectl's own request";
  // Ten in a row, so that a connection held after each one would add up.
  for (int i = 0; i < 10; ++i) {
    auto r = Command(home_.path(), {"kubectl", "--kubeconfig=" + empty.string(), "--server=" + own,
                                    "get", "--raw", "/api/v1/clusters/fake" + hung,
                                    "--request-timeout=2s"});
    EXPECT_NE(r.status, 0) << r.out;
  }
  EXPECT_EQ(held(busy), 0u) << "the service holds the requests kubectl gave up";
  ASSERT_TRUE(fake_->ClearFaults().ok());

  // A watch of a quiet list, left with Ctrl-C.
  auto watch = zx::Subprocess({"kubectl", "--kubeconfig=" + empty.string(),
                               "--server=" + own + "/api/v1/clusters/fake", "get", "configmaps",
                               "-n", "kube-public", "-w"})
                   .SetEnv("HOME", home_.path().string())
                   .StdoutToFile((home_.path() / "watch.out").string())
                   .StderrToFile((home_.path() / "watch.err").string())
                   .Start();
  ASSERT_TRUE(watch.ok()) << watch.error().what();
  bool watching = false;
  // An interrupt sent before the watch has reached the cluster would prove nothing, so the test
  // waits until the fake counts one.
  for (int i = 0; i < 200 && !watching; ++i) {
    auto state = fake_->ConnectionState();
    watching = state.ok() && state->watches > 0;
    if (!watching) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(watching) << "kubectl's watch never reached the cluster";
  ::kill(-watch->pgid(), SIGINT);
  // The SIGINT went to the whole process group, as the negative number asks, much as a terminal's
  // Ctrl-C does. Terminate() then gets five seconds to see kubectl gone.
  watch->Terminate(std::chrono::seconds(5));
  EXPECT_EQ(held([](const FakeApiServer::Connections& c) { return c.watches; }), 0u)
      << "the service holds the watch kubectl left";
  EXPECT_EQ(held(busy), 0u);
}

TEST_F(ProxyTest, ContextListing) {
  // A custom-named context is listed, and reached, under its key.
  std::ofstream(external_, std::ios::app)
      << "- name: named\n  context:\n    cluster: ok\n    user: u\n    extensions:\n"
         "    - name: zephranox_info\n      extension: {customName: Team A}\n"
         "- name: broken\n  context: {cluster: missing, user: u}\n";
  // The entries were appended first, so they are there when the service first reads the external
  // file.
  Start();
  auto r = Request("GET", "/api/v1/contexts");
  ASSERT_EQ(r.status, 200);
  auto list = json::parse(r.body).as_array();
  std::vector<std::string> names;
  for (const auto& c : list) names.emplace_back(c.at("name").as_string());
  // The order is that of the bytes, so the capital in "Team A" puts it before the lower-case
  // names. "broken" is missing because its cluster does not exist. The indexes 0 and 4 used below
  // rest on this order.
  EXPECT_EQ(names, (std::vector<std::string>{"Team A", "badurl", "down", "failing-plugin", "fake",
                                             "prefixed", "tunnelled"}));
  const std::string main_file = fs::absolute(main_kubeconfig_).string();
  // The serialized text is compared, which fixes the order of the keys too. A context from the
  // main file has its absolute path, a "+" and its name as clusterID; one from an external file
  // has "dynamic+" and its name, as the next check shows.
  EXPECT_EQ(json::serialize(list[4]),
            R"({"name":"fake","server":")" + fake_->url() +
                R"(","auth_type":"","kubeContext":{"cluster":"fake","user":"tester"},)"
                R"("meta_data":{"clusterID":")" +
                main_file + R"(+fake","extensions":{},"namespace":"","origin":{"kubeconfig":")" +
                main_file + R"("},"originalName":"fake","source":"kubeconfig"}})");
  EXPECT_EQ(
      json::serialize(list[0].at("meta_data")),
      R"({"clusterID":"dynamic+Team A","extensions":{},"namespace":"","origin":{"kubeconfig":")" +
          external_.string() + R"("},"originalName":"named","source":"dynamic_cluster"})");
  auto one = Request("GET", "/api/v1/contexts/Team%20A");
  EXPECT_EQ(one.status, 200);
  // The custom name replaces the original as the key; "named" lives on only in originalName.
  EXPECT_EQ(Request("GET", "/api/v1/contexts/named").status, 404);
  EXPECT_TRUE(proc_->WaitForStderr("error in context broken"));
}

TEST_F(ProxyTest, TheMainKubeconfigIsWatched) {
  Start();
  auto has = [&](const std::string& name) {
    return Request("GET", "/api/v1/contexts/" + name).status == 200;
  };
  // The service notices a changed file in its own time, so the conditions are polled, 300 times
  // with 20 ms between.
  auto eventually = [&](auto pred) {
    for (int i = 0; i < 300; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  // "down" has to be there to begin with, or its absence later would say nothing about the
  // watcher.
  ASSERT_TRUE(has("down"));
  auto cfg = zx::kube::LoadKubeconfigFile(main_kubeconfig_.string());
  ASSERT_TRUE(cfg.ok());
  cfg->contexts["added"] = cfg->contexts["fake"];
  cfg->contexts.erase("down");
  // Written in place, as editors without a rename do.
  std::ofstream(main_kubeconfig_, std::ios::trunc) << zx::kube::KubeconfigToYaml(*cfg);
  // Truncating empties the file before the new text is written, so the watcher may meet it half
  // done; polling leaves it time to read the final state.
  EXPECT_TRUE(eventually([&] { return has("added"); }));
  EXPECT_TRUE(eventually([&] { return !has("down"); }));
  // A deleted file keeps its contexts; the external file's contexts are never touched.
  fs::remove(main_kubeconfig_);
  // Waiting for this message puts the next two checks after the watcher has dealt with the
  // deletion, not before it.
  EXPECT_TRUE(proc_->WaitForStderr("watcher: error synchronizing contexts"));
  EXPECT_TRUE(has("added"));
  EXPECT_TRUE(has("badurl"));
}

TEST_F(ProxyTest, HeaderSuppliedClusters) {
  Start({"-enable-dynamic-clusters"});
  zx::testing::KubeconfigOptions k;
  k.credentials = zx::testing::KubeconfigCredentials::kToken;
  k.context = "hdr";
  auto text = fake_->KubeconfigYaml(k);
  ASSERT_TRUE(text.ok());
  // The header carries a complete kubeconfig in Base64, server and token included.
  const std::string header = zx::kube::Base64Encode(*text);
  // The URL names "hdr" in both requests, but the context is filed under the name and the user id
  // together: "hdr" and "u1" give "hdru1". Without the id it is plain "hdr", so the listing
  // afterwards shows both.
  auto r = Request("GET", "/api/v1/clusters/hdr/api/v1/namespaces",
                   {{"KUBECONFIG", header}, {"X-USER-ID", "u1"}});
  EXPECT_EQ(r.status, 200) << r.body;
  r = Request("GET", "/api/v1/clusters/hdr/api/v1/namespaces", {{"KUBECONFIG", header}});
  EXPECT_EQ(r.status, 200) << r.body;
  auto listed = Request("GET", "/api/v1/contexts");
  EXPECT_NE(listed.body.find(R"("name":"hdru1")"), std::string::npos);
  EXPECT_NE(listed.body.find(R"("name":"hdr")"), std::string::npos);

  // A header kubeconfig never takes over a context from the files.
  k.context = "fake";
  auto same_name = Request("GET", "/api/v1/clusters/fake/api/v1/namespaces",
                           {{"KUBECONFIG", zx::kube::Base64Encode(*fake_->KubeconfigYaml(k))}});
  // "fake" exists in the main file, and a sender who could replace it would decide where other
  // users' requests go.
  EXPECT_EQ(same_name.status, 400);
  // Exec plugins and file paths are refused.
  const std::string with_plugin =
      "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster: {server: 'https://h'}\n"
      "users:\n- name: u\n  user:\n    exec: {apiVersion: client.authentication.k8s.io/v1, "
      "command: touch}\n"
      "contexts:\n- name: p\n  context: {cluster: c, user: u}\n";
  auto refused = Request("GET", "/api/v1/clusters/p/api",
                         {{"KUBECONFIG", zx::kube::Base64Encode(with_plugin)}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("inline credentials"), std::string::npos) << refused.body;
}

TEST_F(ProxyTest, HeaderSuppliedClustersAreOffByDefault) {
  Start();
  zx::testing::KubeconfigOptions k;
  k.context = "hdr";
  auto r = Request("GET", "/api/v1/clusters/hdr/api",
                   {{"KUBECONFIG", zx::kube::Base64Encode(*fake_->KubeconfigYaml(k))}});
  // With the feature off the header does not make a context, so "hdr" is simply unknown.
  EXPECT_EQ(r.status, 404);

  // Describing sent kubeconfigs files nothing.
  auto parsed = Request("POST", "/api/v1/parse-kubeconfig", {{"Content-Type", "application/json"}},
                        R"({"kubeconfigs": []})");
  EXPECT_EQ(parsed.status, 200);
  // An empty list of kubeconfigs gives null for the clusters and not an empty array.
  EXPECT_EQ(parsed.body, R"({"clusters":null,"dynamicClustersEnabled":false})");
  parsed = Request(
      "POST", "/api/v1/parse-kubeconfig", {{"Content-Type", "application/json"}},
      R"({"kubeconfigs": [")" + zx::kube::Base64Encode(*fake_->KubeconfigYaml(k)) + R"("]})");
  EXPECT_EQ(parsed.status, 200);
  EXPECT_EQ(
      parsed.body,
      R"({"clusters":[{"name":"hdr","server":")" + fake_->url() +
          R"(","auth_type":"","meta_data":{"extensions":{},"namespace":"","source":"dynamic_cluster"}}],"dynamicClustersEnabled":false})");
  // The description just returned named "hdr", yet no context of that name can be fetched
  // afterwards.
  EXPECT_EQ(Request("GET", "/api/v1/contexts/hdr").status, 404);
  EXPECT_EQ(Request("POST", "/api/v1/parse-kubeconfig", {}, "not json").status, 400);
}

}  // namespace
}  // namespace zephranox::testing
