// The reverse proxy in process: an HTTP server route in front of a loopback upstream that
// answers with fixed bytes.
#include "zx/http/proxy/reverse_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../test/test_client.h"
#include "zx/http/middleware.h"
#include "zx/http/server.h"
#include "zx/testing/scripted_upstream.h"

namespace zx::http::proxy {
namespace {

using zx::testing::AfterAnswer;
using zx::testing::ScriptedUpstream;

// An in-process server whose every route is the proxy to `upstream_port`, under `mount` when
// one is given (its requests' paths go upstream without it, as the service's proxy route sends
// them). Every answer of the server is marked "X-Answer-Mark: 1", as the service's middleware
// marks its own.
class ProxyServer {
 public:
  explicit ProxyServer(uint16_t upstream_port, std::string mount = {}, Options proxy_options = {}) {
    zx::kube::RestConfig config;
    config.host = "http://127.0.0.1:" + std::to_string(upstream_port);
    config.qps = 0;  // no client-side rate limit, as in the service
    auto proxy = ReverseProxy::Create(config, std::move(proxy_options));
    if (!proxy.ok()) throw std::runtime_error(proxy.error().what());
    std::shared_ptr<ReverseProxy> p = *proxy;
    Router router;
    router.Use(AnswerHeaders([](const Exchange&, Headers& h) { h.Set("X-Answer-Mark", "1"); }));
    router.Any(mount + "/*path", [p, mount](Exchange& ex) -> Task<void> {
      ex.request().path = std::string(ex.params().GetRaw("path"));
      ex.request().target = ex.request().path;
      auto st = co_await p->Serve(ex, mount);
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

// What the server adds to every answer reaches the client on each of the proxy's answers,
// relayed or its own, beside the upstream's own fields.
TEST(ReverseProxyTest, EveryAnswerCarriesWhatTheServerAddsToEveryAnswer) {
  struct Case {
    const char* name;
    std::string answer;  // empty: the upstream is down
    int status;
  };
  const std::vector<Case> cases = {
      {"a page",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Security-Policy: default-src "
       "'self'\r\nContent-Length: 26\r\n\r\n<script>alert(1)</script>\n",
       200},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", 204},
      {"an error", "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\n{}", 403},
      {"a redirect it refuses",
       "HTTP/1.1 302 Found\r\nLocation: /a\\b\r\nContent-Length: 0\r\n\r\n", 502},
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
    EXPECT_EQ(r.headers["x-answer-mark"], "1") << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r.headers["content-security-policy"], "default-src 'self'");
    }
  }
}

// Where an upstream's redirect may lead the client: into the mount, onto another site, but
// never onto another route of the service, by whatever spelling of its address a browser reads
// as the service; and a workload's redirect only inside the path it was served under.
TEST(ReverseProxyTest, RelayedLocations) {
  const std::string mount = "/api/v1/clusters/dev";
  const std::string workload = "/api/v1/namespaces/default/services/web:80/proxy";
  const std::string api = "/api/v1/namespaces/default/pods";
  struct Row {
    std::string location;
    std::optional<std::string> relayed;  // nullopt: refused
    std::string request;                 // the path sent upstream, without the server's
    std::string_view upstream = "https://10.0.0.1:6443";
  };
  const std::string secrets = "/api/v1/clusters/prod/api/v1/namespaces/kube-system/secrets";
  std::vector<Row> rows = {
      // A request of the API itself: anywhere in the cluster, under the mount.
      {"/api/v1/terminal", mount + "/api/v1/terminal", api},
      {"../../../../../../../../../api/v1/externalUrl?url=x", mount + "/api/v1/externalUrl?url=x",
       api},
      {"/x/%2e%2E/.%2e/%2e./a/./%2e/b", mount + "/a/b", api},
      {"/a/b/..", mount + "/a/", api},
      {"/a\\..\\..\\terminal", mount + "/terminal", api},
      {" /api\n", mount + "/api", api},
      {"/a\tb c", mount + "/ab%20c", api},
      {"https://10.0.0.1:6443/api/v1/namespaces/default/secrets?watch=1",
       mount + "/api/v1/namespaces/default/secrets?watch=1", api},
      {"HTTPS://10.0.0.1:6443/", mount + "/", api},
      {"https://0xa.0.0.1:6443/x", mount + "/x", api},
      {"//10.0.0.1:6443/healthz", mount + "/healthz", api},
      {"http://127.0.0.1:4688" + mount + "/api/v1/pods",
       "http://127.0.0.1:4688" + mount + "/api/v1/pods", api},
      {"?page=2", "?page=2", api},
      // A server behind a path: its own paths lose it, and paths outside it are none of its.
      {"/k8s/clusters/c-1/api/v1/pods", mount + "/api/v1/pods", api,
       "https://rancher.example/k8s/clusters/c-1/"},
      {"/k8s/clusters/c-1", mount + "/", api, "https://rancher.example/k8s/clusters/c-1"},
      {"/k8s/clusters/c-2/api/v1/secrets", std::nullopt, api,
       "https://rancher.example/k8s/clusters/c-1"},
      {"/k8s/clusters/c-1x", std::nullopt, api, "https://rancher.example/k8s/clusters/c-1"},
      {"../../../../../../../../../../v3/tokens", std::nullopt, api,
       "https://rancher.example/k8s/clusters/c-1"},

      // A workload's page: inside the path it was served under, wherever else it points.
      {"login?next=%2F#top", mount + workload + "/a/login?next=%2F#top", workload + "/a/b"},
      {workload + "/", mount + workload + "/", workload + "/a/b"},
      {workload, mount + workload, workload + "/a/b"},
      {"https://10.0.0.1:6443" + workload + "/x", mount + workload + "/x", workload + "/a/b"},
      {"http://127.0.0.1:4688" + mount + workload + "/x",
       "http://127.0.0.1:4688" + mount + workload + "/x", workload + "/a/b"},
      {"http://2130706433:4688" + mount + workload + "/x",
       "http://127.0.0.1:4688" + mount + workload + "/x", workload + "/a/b"},
      {"/api/v1/namespaces/kube-system/secrets", std::nullopt, workload + "/a/b"},
      {"https://10.0.0.1:6443/api/v1/namespaces/kube-system/secrets", std::nullopt,
       workload + "/a/b"},
      {"../../../../../../../../secrets", std::nullopt, workload + "/a/b"},
      {workload + "x/", std::nullopt, workload + "/a/b"},
      {workload + "/../../web2:80/proxy/", std::nullopt, workload + "/a/b"},
      {"http://127.0.0.1:4688" + mount + "/api/v1/namespaces/kube-system/secrets", std::nullopt,
       workload + "/a/b"},
      {"/api/v1/namespaces/default/pods/web-1/proxy/", std::nullopt,
       "/api/v1/namespaces/default/pods/web-0/proxy/"},
      {"/api/v1/nodes/n1/proxy/metrics", mount + "/api/v1/nodes/n1/proxy/metrics",
       "/api/v1/nodes/n1/proxy/"},
      {"/api/v1/nodes/n2/proxy/metrics", std::nullopt, "/api/v1/nodes/n1/proxy/"},

      // Other sites, as the browser will read them.
      {"https://10.0.0.1/other", "https://10.0.0.1/other", workload + "/a/b"},
      {"https://login.example/auth?to=/api/v1/terminal",
       "https://login.example/auth?to=/api/v1/terminal", workload + "/a/b"},
      {"HTTPS://Login.Example:443/a b", "https://login.example/a%20b", workload + "/a/b"},
      {"https://user:pw@login.example/", "https://login.example/", workload + "/a/b"},
      {"http://127.0.0.1:4689/x", "http://127.0.0.1:4689/x", workload + "/a/b"},
      {"//127.0.0.1:4688/api/v1/terminal", "https://127.0.0.1:4688/api/v1/terminal",
       workload + "/a/b"},  // https: not the service
      // Hosts no browser can read, or that this reader cannot follow.
      {"http://127.0.0.1:99999/", std::nullopt, api},
      {"http://[::1/", std::nullopt, api},
      {"http://256.0.0.1:4688/", std::nullopt, api},
      {"http://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd"
       "\x8f\xef\xbd\x93\xef\xbd\x94:4688/api/v1/terminal",
       std::nullopt, api},
      {"http://", std::nullopt, api},
      {"http://127.0.0.1,:4688/api/v1/terminal", std::nullopt, api},
      {"http://127.0.0.1%3A4688/api/v1/terminal", std::nullopt, api},
  };
  // The service's other routes by every spelling of its address: as text none of them is
  // "127.0.0.1:4688", and each one reaches it.
  for (const std::string host :
       {"127.0.0.1:4688", "LOCALHOST:4688", "localhost.:4688", "foo.localhost:4688",
        "%6c%6fcalhost:4688", "loc\talhost:4688", "[::1]:4688", "[0:0:0:0:0:0:0:1]:4688",
        "[::ffff:127.0.0.1]:4688", "[::ffff:7f00:1]:4688", "[::127.0.0.1]:4688", "[::]:4688",
        "127.0.0.2:4688", "127.0.0.1.:4688", "2130706433:4688", "0x7f000001:4688", "0x7f.1:4688",
        "017700000001:4688", "0177.0.0.1:4688", "127.1:4688", "127.0.1:4688", "0:4688",
        "0.0.0.0:4688", "user:pw@127.0.0.1:4688", "evil.example@127.0.0.1:4688",
        "127.0.0.1:04688"}) {
    for (const std::string& target : {std::string("/api/v1/terminal"), secrets}) {
      for (const std::string scheme :
           {"http://", "http:///", "http:\\\\", "http:/\\/", "HTTP://", "http:"}) {
        rows.push_back({scheme + host + target, std::nullopt, api});
        rows.push_back({scheme + host + target, std::nullopt, workload + "/a/b"});
      }
    }
    rows.push_back({"//" + host + "/api/v1/terminal", std::nullopt, api, "http://10.0.0.1"});
    rows.push_back({"///" + host + "/api/v1/terminal", std::nullopt, api, "http://10.0.0.1"});
  }
  for (const auto& row : rows) {
    std::string request_path(row.request);
    if (auto u = boost::urls::parse_absolute_uri(row.upstream)) {
      std::string server(u->encoded_path());
      if (!server.empty() && server.back() == '/') server.pop_back();
      request_path = server + row.request;
    }
    const LocationScope scope{.upstream = row.upstream,
                              .request_path = request_path,
                              .mount = mount,
                              .client_host = "127.0.0.1:4688",
                              .local_port = 4688};
    auto got = RelayedLocation(row.location, scope);
    if (row.relayed) {
      EXPECT_TRUE(got.ok()) << row.location << " for " << row.request << ": "
                            << (got.ok() ? "" : got.error().what());
      if (got.ok()) {
        EXPECT_EQ(*got, *row.relayed) << row.location;
      }
    } else {
      EXPECT_FALSE(got.ok()) << row.location << " for " << row.request << " became "
                             << (got.ok() ? *got : "");
    }
  }
}

// Through the proxy: a redirect is relayed into the mount, and the one it refuses is a 502 that
// says why.
TEST(ReverseProxyTest, RedirectsLeadIntoTheMount) {
  const std::string proxied = "/api/v1/namespaces/default/services/web/proxy";
  ScriptedUpstream inside("HTTP/1.1 302 Found\r\nLocation: " + proxied +
                          "/login\r\nContent-Length: 0\r\n\r\n");
  ProxyServer server(inside.port(), "/api/v1/clusters/dev");
  auto r = testing::Fetch(server.port(), "GET", "/api/v1/clusters/dev" + proxied + "/");
  EXPECT_EQ(r.status, 302) << r.error;
  EXPECT_EQ(r.headers["location"], "/api/v1/clusters/dev" + proxied + "/login");

  ScriptedUpstream outside(
      "HTTP/1.1 302 Found\r\nLocation: /api/v1/namespaces/kube-system/secrets\r\n"
      "Content-Length: 0\r\n\r\n");
  ProxyServer leaving(outside.port(), "/api/v1/clusters/dev");
  r = testing::Fetch(leaving.port(), "GET", "/api/v1/clusters/dev" + proxied + "/");
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("leaves the path it was served under"), std::string::npos) << r.body;

  ScriptedUpstream two(
      "HTTP/1.1 302 Found\r\nLocation: /a\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n");
  ProxyServer second(two.port(), "/api/v1/clusters/dev");
  r = testing::Fetch(second.port(), "GET", "/api/v1/clusters/dev/x");
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("more than one Location"), std::string::npos) << r.body;
}

// The proxy's own failures are answered with the reason, as the service's routes answer theirs.
TEST(ReverseProxyTest, AnUnreachableUpstreamIsA502ThatSaysWhy) {
  uint16_t closed_port = 0;
  {
    ScriptedUpstream gone("");
    closed_port = gone.port();
  }
  ProxyServer server(closed_port);
  auto r = testing::Fetch(server.port(), "GET", "/api/v1/pods");
  EXPECT_EQ(r.status, 502) << r.error;
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_NE(r.body.find("{\"error\":\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("refused"), std::string::npos) << r.body;
}

// A client that goes away ends its upstream exchange at once: while the upstream has sent no
// answer yet, and while a watch it left sends nothing.
TEST(ReverseProxyTest, AClientThatLeavesEndsTheUpstreamExchange) {
  struct Row {
    const char* name;
    std::string answer;
    std::string target;
  };
  const std::vector<Row> rows = {
      {"no answer", "", "/api/v1/pods"},
      {"a quiet watch",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
       "/api/v1/pods?watch=true"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedUpstream upstream(row.answer);
    ProxyServer server(upstream.port());
    {
      testing::TestClient client(server.port());
      client.WriteRaw("GET " + row.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      if (!row.answer.empty()) {
        EXPECT_NE(client.ReadUntil("\r\n\r\n").find("200 OK"), std::string::npos);
      }
      ASSERT_TRUE(upstream.Await([](ScriptedUpstream& u) { return u.requests().size() == 1; }));
    }
    EXPECT_TRUE(upstream.Await([](ScriptedUpstream& u) { return u.closed_by_client() == 1; }))
        << "the upstream connection is still held";
  }
}

// A request that is no watch waits a bounded time for the answer's head, then is answered 504
// with the reason; a watch beside it waits on.
TEST(ReverseProxyTest, TheAnswerOfARequestThatIsNoWatchIsAwaitedForABoundedTime) {
  ScriptedUpstream upstream("");
  Options options;
  options.answer_head_timeout = std::chrono::milliseconds(300);
  ProxyServer server(upstream.port(), {}, options);
  testing::TestClient watch(server.port());
  watch.WriteRaw("GET /api/v1/pods?watch=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(upstream.Await([](ScriptedUpstream& u) { return u.requests().size() == 1; }));
  auto r = testing::Fetch(server.port(), "GET", "/api/v1/pods");
  EXPECT_EQ(r.status, 504) << r.error;
  EXPECT_NE(r.body.find("awaiting headers"), std::string::npos) << r.body;
  ASSERT_TRUE(upstream.Await([](ScriptedUpstream& u) { return u.closed_by_client() >= 1; }));
  EXPECT_EQ(upstream.closed_by_client(), 1u) << "the watch was cut too";
}

// On the upgrade road (exec, attach, port-forward) interim heads before the switch are read
// past: the client gets the 101 and the bytes after it.
TEST(ReverseProxyTest, InterimHeadsBeforeTheSwitchAreReadPast) {
  ScriptedUpstream upstream(
      "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
      "after the switch");
  ProxyServer server(upstream.port());
  testing::TestClient client(server.port());
  client.WriteRaw(
      "GET /api/v1/namespaces/default/pods/web/exec?command=sh HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  const std::string got = client.ReadUntil("after the switch");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got;
  EXPECT_NE(got.find("after the switch"), std::string::npos) << got;
}

// An upstream that sends interim heads without end: the proxy gives up after a few and answers
// 502 at once, instead of holding the client's request for good.
TEST(ReverseProxyTest, EndlessInterimHeadsAreCutShort) {
  std::string interim;
  for (int i = 0; i < 2000; ++i) interim += "HTTP/1.1 100 Continue\r\n\r\n";
  ScriptedUpstream upstream(interim);
  ProxyServer server(upstream.port());
  // A bounded wait for the answer: before any cap, none came.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "GET /api/v1/pods HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 502 ")) << (got.empty() ? "(no answer)" : got);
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
