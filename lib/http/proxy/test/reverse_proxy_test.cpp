// The reverse proxy in process: an HTTP server route in front of a loopback upstream that
// answers with fixed bytes.
#include "zx/http/proxy/reverse_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../test/test_client.h"
#include "zx/http/server.h"

namespace zx::http::proxy {
namespace {

// Answers every request on every connection with `answer`.
class FixedUpstream {
 public:
  explicit FixedUpstream(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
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
      }
    }
  }
  const std::string answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;            // guarded by mu_
  std::vector<std::thread> serving_;  // guarded by mu_
};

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
  zx::kube::RestConfig config;
  config.host = "http://127.0.0.1:" + std::to_string(upstream.port());
  auto proxy = ReverseProxy::Create(config);
  ASSERT_TRUE(proxy.ok()) << proxy.error().what();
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
  ASSERT_TRUE(server.ok()) << server.error().what();
  (*server)->Start();

  testing::TestClient client((*server)->port());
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
