// With the descriptor table full, the two ends of a proxied request say so: the dial to the
// upstream and the accept of a client. Each test fills this process's own table, so these
// tests have a binary of their own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "zx/http/response.h"
#include "zx/http/server.h"
#include "zx/kube/transport.h"

namespace zx::http {
namespace {

// Takes every free descriptor under a lowered soft limit until Release, then gives the limit
// back.
class DescriptorFill {
 public:
  DescriptorFill() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highest) + 64);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) fds_.push_back(fd);
    errno_ = errno;
  }
  ~DescriptorFill() { Release(); }
  int errno_after_fill() const { return errno_; }
  void Release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
  int errno_ = 0;
};

// A port with nothing listening on it.
uint16_t ClosedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool Poll(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(OutOfDescriptors, TheDialSaysSo) {
  kube::IoThread io;
  kube::RestConfig config;
  config.host = "http://127.0.0.1:" + std::to_string(ClosedPort());
  auto transport = kube::Transport::Create(io.executor(), config);
  ASSERT_TRUE(transport.ok()) << transport.error().what();
  kube::Request request;
  request.target = "/api";
  // The first dial sets up what a dial needs (the resolver's thread among it).
  auto refused = io.Run((*transport)->Send(request));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().what().find("connection refused"), std::string::npos)
      << refused.error().what();

  std::string text;
  {
    DescriptorFill fill;
    ASSERT_EQ(fill.errno_after_fill(), EMFILE);
    auto failed = io.Run((*transport)->Send(request));
    ASSERT_FALSE(failed.ok());
    text = failed.error().what();
  }
  EXPECT_NE(text.find("socket: too many open files (EMFILE)"), std::string::npos) << text;
  EXPECT_EQ(text.find("Operation canceled"), std::string::npos) << text;
  // With descriptors free again, the dial is back to its usual answer.
  auto again = io.Run((*transport)->Send(request));
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().what().find("connection refused"), std::string::npos)
      << again.error().what();
  (*transport)->Shutdown();
}

TEST(OutOfDescriptors, TheAcceptSaysSoAndTheClientIsServedOnceThereIsRoom) {
  std::mutex mu;
  std::vector<std::string> errors;  // guarded by mu
  ServerOptions options;
  options.io_threads = 1;
  options.on_accept_error = [&](const Error& e) {
    std::lock_guard lock(mu);
    errors.push_back(e.what());
  };
  Router router;
  router.Get("/ping", [](Exchange& ex) -> Task<void> {
    ex.Reply(TextReply(200, "pong"));
    co_return;
  });
  auto server = Server::Listen(options, std::move(router));
  ASSERT_TRUE(server.ok()) << server.error().what();
  (*server)->Start();
  const uint16_t port = (*server)->port();

  // The client's socket is made before the table is full and connects after: the kernel
  // queues the connection, and the accept has no descriptor to give it.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    DescriptorFill fill;
    ASSERT_EQ(fill.errno_after_fill(), EMFILE);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::write(client, request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    // It is told of EMFILE, more than once as it tries again.
    EXPECT_TRUE(Poll([&] {
      std::lock_guard lock(mu);
      return errors.size() >= 2;
    }));
  }
  // With room again, the waiting client is served.
  std::string answer;
  char buf[512];
  while (answer.find("pong") == std::string::npos) {
    const ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(client);
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  std::lock_guard lock(mu);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0],
            "accept tcp 127.0.0.1:" + std::to_string(port) + ": too many open files (EMFILE)");
  (void)(*server)->Shutdown(std::chrono::seconds(1));
}

}  // namespace
}  // namespace zx::http
