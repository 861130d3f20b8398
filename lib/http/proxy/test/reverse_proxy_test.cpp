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

namespace zx::http::proxy {
namespace {

// Answers every request on every connection with `answer`; with `then_close`, closes the
// connection after the first answer.
class FixedUpstream {
 public:
  explicit FixedUpstream(std::string answer, bool then_close = false)
      : answer_(std::move(answer)), then_close_(then_close) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 128);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~FixedUpstream() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : serving_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // The connections accepted so far.
  size_t accepted() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      serving_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
      size_t end;
      while ((end = got.find("\r\n\r\n")) != std::string::npos) {
        got.erase(0, end + 4);
        (void)!::write(c, answer_.data(), answer_.size());
        if (then_close_) {
          ::shutdown(c, SHUT_RDWR);
          return;
        }
      }
    }
  }
  const std::string answer_;
  const bool then_close_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;            // guarded by mu_
  std::vector<std::thread> serving_;  // guarded by mu_
};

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
  FixedUpstream upstream(Answer(body, body.size()));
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
  FixedUpstream upstream(Answer(body, body.size()));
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
    FixedUpstream upstream(answer, /*then_close=*/true);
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
  FixedUpstream upstream(Answer(body, body.size()));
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
  FixedUpstream upstream(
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

}  // namespace
}  // namespace zx::http::proxy
