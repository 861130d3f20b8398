#pragma once

// An HTTP proxy on loopback that answers CONNECT with a byte tunnel to the named host and
// counts its tunnels. Runs on its own thread from construction to destruction.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zx::testing {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  int tunnels() const { return tunnels_.load(); }
  // The host:port of the last CONNECT.
  std::string last_target();

 private:
  void Accept();
  boost::asio::awaitable<void> Tunnel(boost::asio::ip::tcp::socket client);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> tunnels_{0};
  std::mutex mu_;
  std::string last_target_;  // guarded by mu_
};

}  // namespace zx::testing
