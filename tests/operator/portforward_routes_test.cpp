// The port-forward routes against the fake API server's echo pods, through real sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <boost/json.hpp>

#include <chrono>
#include <mutex>
#include <thread>

#include "pkg/logger/logger.h"
#include "zx/kube/kubeconfig.h"
#include "zx/testing/other_user.h"
#include "zx/testing/service_fixture.h"

namespace zephranox::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// A TCP connection to a local port (IPv4 or IPv6 loopback); -1 when refused.
int Connect(int port, bool v6 = false) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Any connect() error ends here, a refusal among them. The descriptor is closed first because
  // the caller gets no handle to it; a result of 0 or more belongs to the caller, who has to close
  // it.
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes `text` and reads until as many bytes came back (10 s at most).
std::string Echo(int fd, const std::string& text) {
  // A short or failed write gives "", which cannot equal the non-empty text the tests compare
  // with.
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The count of bytes ends the loop, since TCP keeps no message boundaries: the 21 bytes of
  // "hello through the pod" may arrive as 5 and then 16.
  while (got.size() < text.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in steps of 200 ms lets the loop look at its deadline again; a time-out and an
    // interrupted poll are both just tried again.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of stream or a read error stops early and returns what came so far, so a failed
    // comparison shows the partial echo.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Polls (15 s at most) until a connection to the port is refused.
bool Refuses(int port) {
  for (int i = 0; i < 150; ++i) {
    int fd = Connect(port);
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Each test gets its own service and fake cluster with one echo pod. The usual path is Start() to
// post a forward, Connect() and Echo() to use its port, then Status(), LastError() or StatusWhen()
// to read its row from the list route. LogHas() is for effects that show only in the service's
// log.
class PortForwardRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto text = service_.fake()->KubeconfigYaml();
    ASSERT_TRUE(text.ok());
    auto cfg = zx::kube::ParseKubeconfig(*text);
    ASSERT_TRUE(cfg.ok());
    // Both names are copies of the "fake" context and so lead to the same server as the same user.
    // Where a test sees "dev" and "dev2" differ, the context name alone makes the difference.
    cfg->contexts["dev"] = cfg->contexts["fake"];
    cfg->contexts["dev2"] = cfg->contexts["fake"];
    ASSERT_TRUE(
        zx::kube::WriteKubeconfigFile((service_.home() / ".kube/config").string(), *cfg).ok());
    // The hook is set before the service starts so that its first lines are caught too. It
    // captures `this`, so it must be taken out again before the fixture is destroyed, which
    // TearDown() does.
    logger::SetLogFunc([this](unsigned, const logger::Fields&, const logger::LogError&,
                              std::string_view msg, const logger::SourceLocation&) {
      // The service may log from its own threads while the test thread searches in LogHas(), so
      // both take the lock around logs_.
      std::lock_guard lk(mu_);
      logs_ += std::string(msg) + "\n";
    });
    service_.Start();
    // A forward needs a running pod, so no test body starts before the fake reports one. The wait
    // is up to 200 times 50 ms, 10 s; returning from inside the loop is the success path, and
    // running out of rounds fails the test.
    for (int i = 0; i < 200; ++i) {
      auto pod = service_.fake()->GetObject("/api/v1/namespaces/default/pods/echo-1");
      if (pod.ok() && pod->find("\"Running\"") != std::string::npos) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the echo pod never ran";
  }
  void TearDown() override {
    // The service stops first, so nothing it logs on its way down meets a hook that is already
    // gone or a fixture that is being destroyed.
    service_.Stop();
    logger::SetLogFunc(nullptr);
  }
  // Searches all that was logged since SetUp(), so a line written before the call counts as well.
  // It polls for up to 300 times 100 ms, 30 s.
  bool LogHas(const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      {
        // The lock is held for the search only; holding it through the sleep would block every
        // thread that wants to log.
        std::lock_guard lk(mu_);
        if (logs_.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Posts a forward and checks the answer's status. Errors of this route are plain text and not
  // JSON, so any answer but 200 is wrapped as {"text": body}, and callers that expect a failure
  // read "text". After an unexpected failure there is no "id", and reading it as a string throws,
  // which ends the test.
  json::object Start(const std::string& body, int status = 200) {
    auto r = service_.Call("POST", "/api/v1/portforward/start", body);
    EXPECT_EQ(r.status, status) << r.body;
    if (r.status != 200) return json::object{{"text", r.body}};
    return json::parse(r.body).as_object();
  }
  // Looks the forward up in the cluster's list by id. The result is "" when the cluster has no
  // such row, which is how a test sees that a record was deleted.
  std::string Status(const std::string& cluster, const std::string& id) {
    auto r = service_.Call("GET", "/api/v1/portforward/?cluster=" + cluster);
    const json::value all = json::parse(r.body);
    for (const auto& v : all.as_array())
      if (v.at("id").as_string() == id) return std::string(v.at("status").as_string());
    return "";
  }
  // Gives "" for a row without an error and also for a missing row, so callers check Status()
  // where the difference matters.
  std::string LastError(const std::string& cluster, const std::string& id) {
    auto r = service_.Call("GET", "/api/v1/portforward/?cluster=" + cluster);
    const json::value all = json::parse(r.body);
    for (const auto& v : all.as_array())
      if (v.at("id").as_string() == id) return std::string(v.at("lastError").as_string());
    return "";
  }
  // Gives the last status read and not a bool, so a failed comparison tells where the forward got
  // stuck. The status is read before each sleep: one that already matches returns at once, and
  // another is waited for through 150 rounds of 100 ms.
  std::string StatusWhen(const std::string& cluster, const std::string& id,
                         const std::string& want) {
    std::string s;
    for (int i = 0; i < 150 && (s = Status(cluster, id)) != want; ++i)
      std::this_thread::sleep_for(100ms);
    return s;
  }

  zx::testing::ServiceFixture service_{{.fake = zx::testing::FakeApiServerOptions{
                                            .seed_yaml = "apiVersion: v1\nkind: Pod\nmetadata: "
                                                         "{name: echo-1, namespace: default}\n"
                                                         "spec: {containers: [{name: c, image: "
                                                         "echo}]}\n"}}};
  // Guards logs_. Both are declared after service_ and so are destroyed before it, which is one
  // more reason for TearDown() to stop the service and remove the hook while they still exist.
  std::mutex mu_;
  std::string logs_;
};

// It names no local port, so the service picks one and tells it in the answer, and no id, so one
// is made. Ports travel as JSON strings in both directions.
constexpr const char* kStart =
    R"({"namespace":"default","pod":"echo-1","targetPort":"8080","cluster":"dev","service":"svc","serviceNamespace":"default"})";

TEST_F(PortForwardRoutesTest, BytesGoBothWaysAndRecordsAreKeptPerCluster) {
  auto started = Start(kStart);
  const std::string id(started["id"].as_string());
  // A UUID's text has 32 hex digits and 4 dashes, 36 characters. The groups are 8-4-4-4-12 long,
  // so the third starts at index 8 + 1 + 4 + 1 = 14, and its first digit is the version: 4, a
  // random one.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  const int port = std::stoi(std::string(started["port"].as_string()));
  // One forward has to listen on both loopback addresses under the same port number, and each
  // connection gets a stream of its own to the pod.
  for (bool v6 : {false, true}) {
    int fd = Connect(port, v6);
    ASSERT_GE(fd, 0) << (v6 ? "[::1]" : "127.0.0.1");
    EXPECT_EQ(Echo(fd, "hello through the pod"), "hello through the pod");
    ::close(fd);
  }
  auto list = service_.Call("GET", "/api/v1/portforward/?cluster=dev");
  EXPECT_EQ(list.headers["content-type"], "application/json");
  // Compared as text and not parsed, so the order of the fields, the port as a string, the empty
  // error fields and the closing newline are all held fixed.
  EXPECT_EQ(list.body,
            "[{\"id\":\"" + id +
                "\",\"pod\":\"echo-1\",\"service\":\"svc\",\"serviceNamespace\":\"default\","
                "\"namespace\":\"default\",\"cluster\":\"dev\",\"port\":\"" +
                std::to_string(port) +
                "\",\"targetPort\":\"8080\",\"status\":\"Running\",\"error\":\"\",\"lastError\":"
                "\"\"}]\n");
  // "dev2" reaches the same server, yet lists nothing: records belong to the context name. The
  // empty list is an array, not null.
  EXPECT_EQ(service_.Call("GET", "/api/v1/portforward/?cluster=dev2").body, "[]\n");
  // The id stands in the path and in the query. The query one is required: FailuresAnswerPlainText
  // shows the path alone answered with 400.
  auto byId = service_.Call("GET", "/api/v1/portforward/" + id + "?cluster=dev&id=" + id);
  EXPECT_EQ(byId.body, "{\"id\":\"" + id +
                           "\",\"pod\":\"echo-1\",\"service\":\"svc\",\"cluster\":\"dev\","
                           "\"namespace\":\"default\"}\n");

  // The same id: 409 under "dev", accepted under "dev2".
  json::object again = json::parse(kStart).as_object();
  // Only the id is added to the first request, and no port is asked for, so the 409 can come from
  // the id alone and not from a port in use.
  again["id"] = id;
  auto dup = Start(json::serialize(again), 409);
  EXPECT_EQ(std::string(dup["text"].as_string()),
            "portforward with id " + id + " already exists\n");
  again["cluster"] = "dev2";
  Start(json::serialize(again));
  EXPECT_EQ(Status("dev2", id), "Running");

  // Stop: the port closes and the record stays "Stopped".
  auto stop = service_.Call("POST", "/api/v1/portforward/stop",
                            R"({"id":")" + id + R"(","cluster":"dev","stopOrDelete":true})");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "stopped");
  // The port is polled, since the listener may close a moment after the answer. With stopOrDelete
  // true the record outlives the forward.
  EXPECT_TRUE(Refuses(port));
  EXPECT_EQ(Status("dev", id), "Stopped");
  // A delete of a running forward closes its port too.
  auto other = Start(R"({"namespace":"default","pod":"echo-1","targetPort":"80","cluster":"dev"})");
  const int other_port = std::stoi(std::string(other["port"].as_string()));
  // Connecting first shows that the port was open, so the refusal after the delete means it was
  // closed and not that it never listened.
  int fd = Connect(other_port);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Without stopOrDelete the record goes as well, so Status() finds no row and gives "". The
  // answer reads "stopped" in both cases.
  auto del =
      service_.Call("POST", "/api/v1/portforward/stop",
                    R"({"id":")" + std::string(other["id"].as_string()) + R"(","cluster":"dev"})");
  EXPECT_EQ(del.body, "stopped");
  EXPECT_TRUE(Refuses(other_port));
  EXPECT_EQ(Status("dev", std::string(other["id"].as_string())), "");
}

// The forward's link names "localhost", which a browser may reach on either loopback family: a
// port another account holds on one of them is refused, naming the holder, and nothing is left
// listening on the other.
TEST_F(PortForwardRoutesTest, APortAnotherAccountHoldsOnEitherFamilyIsRefused) {
  ZX_SKIP_UNLESS_OTHER_USER();
  for (const char* family : {"::1", "127.0.0.1"}) {
    SCOPED_TRACE(family);
    // The stranger's port is free on the other family when it is picked, but a test running
    // beside this one may take it there first: that attempt says so, and another port is tried.
    for (int attempt = 0;; ++attempt) {
      // The child runs as the other user, takes a free port on one loopback family, writes the
      // number as a line and keeps listening until it is told to go. If any step fails it writes
      // "none" instead, which the test turns into a failure.
      auto child = zx::testing::OtherUserProcess::Start([family](int fd) {
        namespace asio = boost::asio;
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io);
        boost::system::error_code ec;
        const asio::ip::tcp::endpoint at(asio::ip::make_address(family), 0);
        acceptor.open(at.protocol(), ec);
        // The holder is to occupy a single family whatever the system's default is, and the option
        // has to be set after open() and before bind().
        if (!ec && at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
        if (!ec) acceptor.bind(at, ec);
        if (!ec) acceptor.listen(8, ec);
        zx::testing::WriteLine(fd, ec ? "none" : std::to_string(acceptor.local_endpoint().port()));
        char byte;
        // Blocks until a byte arrives or the other end is closed; only an interrupted read is
        // repeated. The acceptor lives in this function, so the port stays taken exactly as long
        // as this wait lasts.
        while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
        }
        return 0;
      });
      ASSERT_TRUE(child.ok()) << child.error().what();
      auto port = (*child)->ReadLine();
      ASSERT_TRUE(port.has_value());
      ASSERT_NE(*port, "none");
      auto refused = Start(
          R"({"namespace":"default","pod":"echo-1","targetPort":"8080","cluster":"dev","port":")" +
              *port + R"("})",
          500);
      const std::string text(refused["text"].as_string());
      const std::string where =
          std::string(family) == "::1" ? "[::1]:" + *port : "127.0.0.1:" + *port;
      const std::string elsewhere =
          std::string(family) == "::1" ? "127.0.0.1:" + *port : "[::1]:" + *port;
      // Another port is tried only when the message blames the family the child does not hold.
      // Attempts 0 to 4 may go round again; the sixth has to stand up to the checks below whatever
      // it says.
      if (attempt < 5 && text.find("unable to listen on " + elsewhere) != std::string::npos &&
          text.find("held by another program") != std::string::npos) {
        (*child)->Send("done");
        (*child)->Wait();
        continue;
      }
      EXPECT_NE(text.find("unable to listen on " + where), std::string::npos) << text;
      EXPECT_NE(text.find("held by another account of this machine, uid 65534"), std::string::npos)
          << text;
      const bool v6 = std::string(family) == "127.0.0.1";
      const int fd = Connect(std::stoi(*port), v6);
      EXPECT_LT(fd, 0) << "the forward listens on the other family";
      if (fd >= 0) ::close(fd);
      (*child)->Send("done");
      EXPECT_EQ((*child)->Wait(), 0);
      break;
    }
  }
}

TEST_F(PortForwardRoutesTest, ADeletedPodEndsTheForwardWithError) {
  auto started = Start(kStart);
  const std::string id(started["id"].as_string());
  // The pod is deleted through the "fake" context while the forward runs under "dev"; both lead to
  // the same server. A grace period of 0 removes the pod at once.
  auto del = service_.Call("DELETE",
                           "/api/v1/clusters/fake/api/v1/namespaces/default/pods/"
                           "echo-1?gracePeriodSeconds=0");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(StatusWhen("dev", id, "Error"), "Error");
  auto list = json::parse(service_.Call("GET", "/api/v1/portforward/?cluster=dev").body);
  EXPECT_NE(std::string(list.at(0).at("error").as_string()).find("not found"), std::string::npos);
}

TEST_F(PortForwardRoutesTest, RefusedConnectionsLeaveTheForwardRunning) {
  auto started = Start(kStart);
  const std::string id(started["id"].as_string());
  const int port = std::stoi(std::string(started["port"].as_string()));
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(Echo(fd, "before"), "before");
  // From here the fake refuses new connections, while the stream opened above stays up. That is
  // why "during" still comes back on the old socket.
  ASSERT_TRUE(service_.fake()->Control("POST", "/__fake/connections", R"({"refuse":true})").ok());
  // Waiting for this line proves that the pod check has met the refusal. Without it "Running"
  // might only be the state from before the check.
  EXPECT_TRUE(LogHas("pod check: the API server refused"));
  EXPECT_EQ(Status("dev", id), "Running");
  EXPECT_EQ(Echo(fd, "during"), "during");
  ::close(fd);
  // A new connection cannot reach the pod: the row tells why, and stays "Running".
  int refused = Connect(port);
  // The local listener still accepts, so connecting succeeds; only the way on to the pod fails.
  // The failure therefore shows in the row's lastError and not here.
  ASSERT_GE(refused, 0);
  std::string why;
  for (int i = 0; i < 150 && (why = LastError("dev", id)).find("refused") == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_NE(why.find("refused"), std::string::npos) << why;
  EXPECT_EQ(Status("dev", id), "Running");
  ::close(refused);
  ASSERT_TRUE(service_.fake()->Control("POST", "/__fake/connections", R"({"refuse":false})").ok());
  // Once a connection goes through again, the error is gone.
  fd = Connect(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Echo(fd, "after"), "after");
  ::close(fd);
  // Read once, without polling: the error has to be gone by the time the pod's bytes have come
  // back.
  EXPECT_EQ(LastError("dev", id), "");
}

TEST_F(PortForwardRoutesTest, FailuresAnswerPlainText) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;  // a prefix of the body
  };
  // The order of the checks can be read off the first three: namespace, then targetPort, then
  // cluster. A port given as a number and not a string fails while the payload is read. The
  // "ghost" pod has an empty prefix, which matches any text, so only its status, newline and
  // headers are checked.
  const Case cases[] = {
      {"POST", "/portforward/start", R"({"cluster":"dev"})", 400, "namespace is required\n"},
      {"POST", "/portforward/start", R"({"namespace":"d","pod":"p","cluster":"dev"})", 400,
       "targetPort is required\n"},
      {"POST", "/portforward/start", R"({"namespace":"d","pod":"p","targetPort":"1"})", 400,
       "cluster name is required\n"},
      {"POST", "/portforward/start", R"({"port":8080})", 400,
       "failed to marshal port forward payload "},
      {"POST", "/portforward/start",
       R"({"namespace":"default","pod":"echo-1","targetPort":"80","cluster":"nope"})", 404,
       "Context not found\n"},
      {"POST", "/portforward/start",
       R"({"namespace":"default","pod":"echo-1","targetPort":"x","cluster":"dev"})", 400,
       "invalid targetPort \"x\": a port is a number from 1 to 65535\n"},
      {"POST", "/portforward/start",
       R"({"namespace":"default","pod":"echo-1","targetPort":"70000","cluster":"dev"})", 400,
       "invalid targetPort \"70000\""},
      {"POST", "/portforward/start",
       R"({"namespace":"default","pod":"echo-1","targetPort":"80","port":"abc","cluster":"dev"})",
       400, "invalid port \"abc\": a port is a number from 1 to 65535\n"},
      {"POST", "/portforward/start",
       R"({"namespace":"default","pod":"echo-1","targetPort":"80","port":"-1","cluster":"dev"})",
       400, "invalid port \"-1\""},
      {"POST", "/portforward/start",
       R"({"namespace":"default","pod":"echo-1","targetPort":"80","port":"0","cluster":"dev"})",
       400, "invalid port \"0\""},
      {"POST", "/portforward/start",
       R"({"namespace":"default","pod":"echo-1","targetPort":"80","port":"70000","cluster":"dev"})",
       400, "invalid port \"70000\""},
      // Bad ports are told before the cluster is looked up.
      {"POST", "/portforward/start",
       R"({"namespace":"default","pod":"echo-1","targetPort":"80","port":"0","cluster":"nope"})",
       400, "invalid port \"0\""},
      {"POST", "/portforward/start",
       R"({"namespace":"default","pod":"ghost","targetPort":"80","cluster":"dev"})", 500, ""},
      {"POST", "/portforward/stop", R"({"cluster":"dev"})", 400,
       "invalid request, id is required\n"},
      {"POST", "/portforward/stop", R"({"id":"x"})", 400, "invalid request, cluster is required\n"},
      {"POST", "/portforward/stop", R"({"id":"x","cluster":"dev"})", 500,
       "failed to delete port forward failed to get portforward from cache: key not found\n"},
      {"GET", "/portforward/", "", 400, "cluster is required\n"},
      {"GET", "/portforward/abc?cluster=dev", "", 400, "id is required\n"},
      {"GET", "/portforward/abc?cluster=dev&id=abc", "", 404,
       "no portforward running with id abc\n"},
  };
  for (const auto& c : cases) {
    auto r = service_.Call(c.method, "/api/v1" + c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << ": " << r.body;
    // rfind() with position 0 can match only at the very start, so this is a "starts with" test;
    // messages that go on with details still pass.
    EXPECT_EQ(r.body.rfind(c.text, 0), 0u) << c.body << ": " << r.body;
    EXPECT_EQ(r.body.back(), '\n') << c.body;
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8") << c.body;
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << c.body;
  }
  // Without the closing slash the list route redirects and keeps the query string, so the cluster
  // is not lost on the way.
  auto redirect = service_.Call("GET", "/api/v1/portforward?cluster=dev");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers["location"], "/api/v1/portforward/?cluster=dev");
  // Nothing failed to start is listed.
  EXPECT_EQ(service_.Call("GET", "/api/v1/portforward/?cluster=dev").body, "[]\n");
}

}  // namespace
}  // namespace zephranox::testing
