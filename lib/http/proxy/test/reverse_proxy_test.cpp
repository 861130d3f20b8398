// The reverse proxy in process: an HTTP server route in front of a loopback upstream that
// answers with fixed bytes.
#include "zx/http/proxy/reverse_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../test/test_client.h"
#include "zx/http/server.h"
#include "zx/testing/scripted_upstream.h"

namespace zx::http::proxy {
namespace {

using zx::testing::AfterAnswer;
using zx::testing::ScriptedUpstream;

// An in-process server whose every route is the proxy to `upstream_port`.
class ProxyServer {
 public:
  explicit ProxyServer(uint16_t upstream_port) {
    zx::kube::RestConfig config;
    config.host = "http://127.0.0.1:" + std::to_string(upstream_port);
    config.qps = 0;  // no client-side rate limit, as in the service
    auto proxy = ReverseProxy::Create(config);
    if (!proxy.ok()) throw std::runtime_error(proxy.error().what());
    std::shared_ptr<ReverseProxy> p = *proxy;
    Router router;
    router.Any("/*path", [p](Exchange& ex) -> Task<void> {
      auto st = co_await p->Serve(ex);
      if (!st) ex.Reply(EmptyReply(500));
    });
    ServerOptions options;
    options.port = 0;
    options.io_threads = 2;
    auto server = Server::Listen(std::move(options), std::move(router));
    if (!server.ok()) throw std::runtime_error(server.error().what());
    server_ = std::move(*server);
    server_->Start();
  }
  uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<Server> server_;
};

// The SIGPIPE disposition for one test: bodies of known length go through a kernel pipe only
// while the process ignores it (as the service does), and are copied otherwise.
class SigpipeAs {
 public:
  explicit SigpipeAs(void (*handler)(int)) { previous_ = ::signal(SIGPIPE, handler); }
  ~SigpipeAs() { ::signal(SIGPIPE, previous_); }

 private:
  void (*previous_)(int);
};

std::string Patterned(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return out;
}

std::string Answer(const std::string& body, size_t declared) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(declared) + "\r\n\r\n" + body;
}

struct Mode {
  const char* name;
  void (*sigpipe)(int);
};
const Mode kModes[] = {{"through a pipe", SIG_IGN}, {"copied", SIG_DFL}};

// Large bodies of known length arrive whole and in order, request after request on one client
// connection (and so on reused upstream connections), whichever way they are moved.
TEST(ReverseProxyTest, LargeBodiesOfKnownLengthArriveWhole) {
  const std::string body = Patterned((3 << 20) + 17);
  ScriptedUpstream upstream(Answer(body, body.size()));
  ProxyServer server(upstream.port());
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    SigpipeAs sigpipe(mode.sigpipe);
    testing::TestClient client(server.port());
    for (int i = 0; i < 3; ++i) {
      auto r = client.Send("GET", "/api/v1/pods");
      ASSERT_EQ(r.status, 200) << r.error;
      EXPECT_EQ(r.headers["content-length"], std::to_string(body.size()));
      ASSERT_EQ(r.body.size(), body.size());
      EXPECT_TRUE(r.body == body);
      EXPECT_TRUE(r.keep_alive);
    }
  }
}

// Many clients at once on the server's threads: every answer arrives whole, and the upstream
// connections are kept and reused, never one opened per request.
TEST(ReverseProxyTest, ConcurrentClientsReuseUpstreamConnections) {
  const std::string body = Patterned(300);
  ScriptedUpstream upstream(Answer(body, body.size()));
  ProxyServer server(upstream.port());
  constexpr int kClients = 24;
  constexpr int kRequests = 40;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      testing::TestClient client(server.port());
      for (int i = 0; i < kRequests; ++i) {
        auto r = client.Send("GET", "/api/v1/namespaces/default/pods/p" + std::to_string(i));
        if (r.status == 200 && r.body == body && r.keep_alive) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
  EXPECT_LE(upstream.accepted(), static_cast<size_t>(kClients));
}

// An upstream that closes before its body's end (short of its length, or without the last
// chunk) cuts the reply: the client sees the cut, never a complete answer, and the proxy goes on
// serving.
TEST(ReverseProxyTest, AnUpstreamThatStopsShortCutsTheReply) {
  const std::string body = Patterned(1 << 20);
  const std::string answers[] = {
      Answer(body, 2 * body.size()),
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + body + "\r\n"};
  for (const std::string& answer : answers) {
    ScriptedUpstream upstream(answer, AfterAnswer::kClose);
    ProxyServer server(upstream.port());
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(mode.name);
      SigpipeAs sigpipe(mode.sigpipe);
      for (int i = 0; i < 2; ++i) {
        auto r = testing::Fetch(server.port(), "GET", "/api/v1/pods");
        EXPECT_FALSE(r.error.empty());
        EXPECT_EQ(r.status, 0);
      }
    }
  }
}

// A client that goes away in the middle of a large body ends the upstream exchange; the proxy
// (and the process: no SIGPIPE) go on serving.
TEST(ReverseProxyTest, AClientThatGoesAwayMidBodyEndsTheExchange) {
  const std::string body = Patterned(48 << 20);
  ScriptedUpstream upstream(Answer(body, body.size()));
  ProxyServer server(upstream.port());
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    SigpipeAs sigpipe(mode.sigpipe);
    for (int i = 0; i < 3; ++i) {
      testing::TestClient client(server.port());
      client.WriteRaw("GET /api/v1/pods HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(client.ReadUntil("\r\n\r\n").find("200 OK"), std::string::npos);
    }  // closed with most of the body unread
    testing::TestClient client(server.port());
    client.WriteRaw("GET /api/v1/pods HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(client.ReadUntil("\r\n\r\n").find("200 OK"), std::string::npos);
  }
}

// Hop-by-hop answer headers, and those the answer's Connection header names, stay behind; the
// others and the body come through, on one connection request after request.
TEST(ReverseProxyTest, AnswerHopByHopHeadersAreDropped) {
  ScriptedUpstream upstream(
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: application/json\r\n"
      "Connection: keep-alive, X-Private\r\n"
      "Keep-Alive: timeout=5\r\n"
      "X-Private: secret\r\n"
      "X-Kept: yes\r\n"
      "Content-Length: 11\r\n"
      "\r\n"
      "{\"a\":\"bcd\"}");
  ProxyServer server(upstream.port());
  testing::TestClient client(server.port());
  for (int i = 0; i < 3; ++i) {
    auto r = client.Send("GET", "/api/v1/namespaces/default/pods/x");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "{\"a\":\"bcd\"}");
    EXPECT_EQ(r.headers["x-kept"], "yes");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.headers.count("x-private"), 0u);
    EXPECT_EQ(r.headers.count("keep-alive"), 0u);
    EXPECT_TRUE(r.keep_alive);
  }
}

// A page a cluster serves must not run with the service's origin, and no answer may be sniffed
// into a type it does not declare: every answer says so, relayed or the proxy's own, whatever
// the upstream said.
TEST(ReverseProxyTest, EveryAnswerIsSandboxedAndNotSniffed) {
  struct Case {
    const char* name;
    std::string answer;  // empty: the upstream is down
    int status;
  };
  const std::vector<Case> cases = {
      {"a page",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Security-Policy: default-src "
       "'self'\r\nX-Content-Type-Options: sniff\r\nContent-Length: 26\r\n\r\n"
       "<script>alert(1)</script>\n",
       200},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", 204},
      {"an error", "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\n{}", 403},
      {"the upstream down", "", 502},
  };
  for (const auto& c : cases) {
    std::unique_ptr<ScriptedUpstream> upstream;
    uint16_t port = 0;
    if (!c.answer.empty()) {
      upstream = std::make_unique<ScriptedUpstream>(c.answer);
      port = upstream->port();
    } else {
      // A port that was free a moment ago and has no listener now.
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
      ::close(fd);
    }
    ProxyServer server(port);
    auto r = testing::Fetch(server.port(), "GET", "/api/v1/namespaces/default/services/web/proxy/");
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.error;
    EXPECT_EQ(r.headers["content-security-policy"], kAnswerContentSecurityPolicy) << c.name;
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << c.name;
  }
}

// The upstream closes a kept connection as the next request arrives, before answering it: an
// idempotent request is sent again on a new connection and answered; a POST, which the
// upstream may have acted on, is not sent twice and gets the proxy's 502.
TEST(ReverseProxyTest, RequestsOnAnUpstreamConnectionClosedUnderThem) {
  const std::string body = "{\"a\":\"bcd\"}";
  struct Row {
    const char* method;
    int status;
    size_t upstream_requests;
  };
  for (const Row row : {Row{"GET", 200, 3}, Row{"DELETE", 200, 3}, Row{"POST", 502, 2}}) {
    SCOPED_TRACE(row.method);
    ScriptedUpstream upstream(Answer(body, body.size()), AfterAnswer::kCloseOnNextRequest);
    ProxyServer server(upstream.port());
    testing::TestClient client(server.port());
    const std::string payload = row.method == std::string("POST") ? "{\"kind\":\"Pod\"}" : "";
    auto first = client.Send(row.method, "/api/v1/namespaces/default/pods", {}, payload);
    ASSERT_EQ(first.status, 200) << first.error;
    auto second = client.Send(row.method, "/api/v1/namespaces/default/pods", {}, payload);
    EXPECT_EQ(second.status, row.status) << second.error;
    if (row.status == 200) {
      EXPECT_EQ(second.body, body);
    }
    const auto got = upstream.requests();
    ASSERT_EQ(got.size(), row.upstream_requests);
    EXPECT_EQ(got.back().body, payload);
  }
}

}  // namespace
}  // namespace zx::http::proxy
