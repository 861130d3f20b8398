/*
 * Runs an HTTP proxy on loopback, on a thread of its own, that turns each accepted connection into
 * a byte tunnel. The accept handler spawns a Tunnel coroutine, which reads the request head,
 * connects to the host and port in its target, answers 200 and then relays bytes through two Pump
 * coroutines, one per direction. The target is stored under mu_ because last_target() may be
 * called from another thread.
 */
#include "zx/testing/connect_proxy.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace zx::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Port 0 lets the system pick a free port, which url() reads back from the acceptor.
ConnectProxy::ConnectProxy() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
  // Queued before the thread starts, since io_.run() returns at once when it has no work.
  Accept();
  thread_ = std::thread([this] { io_.run(); });
}

ConnectProxy::~ConnectProxy() {
  io_.stop();
  thread_.join();
}

std::string ConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

std::string ConnectProxy::last_target() {
  std::lock_guard lock(mu_);
  return last_target_;
}

void ConnectProxy::Accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
    if (ec) return;
    asio::co_spawn(io_, Tunnel(std::move(s)), asio::detached);
    Accept();
  });
}

namespace {

// Copies one direction until it ends, then half-closes the other side.
asio::awaitable<void> Pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  char data[8192];
  try {
    for (;;) {
      // End of stream arrives as an exception too, which is what leaves this endless loop.
      std::size_t n = co_await from.async_read_some(asio::buffer(data), asio::use_awaitable);
      co_await asio::async_write(to, asio::buffer(data, n), asio::use_awaitable);
    }
  } catch (...) {
  }
  boost::system::error_code ignored;
  to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> ConnectProxy::Tunnel(asio::ip::tcp::socket client) {
  try {
    boost::beast::flat_buffer buf;
    http::request<http::empty_body> req;
    co_await http::async_read(client, buf, req, asio::use_awaitable);
    std::string target(req.target());
    {
      std::lock_guard lock(mu_);
      last_target_ = target;
    }
    // Splits at the last colon: "localhost:8443" gives host "localhost" and port "8443".
    auto colon = target.rfind(':');
    asio::ip::tcp::socket upstream(io_);
    asio::ip::tcp::resolver resolver(io_);
    auto eps = co_await resolver.async_resolve(target.substr(0, colon), target.substr(colon + 1),
                                               asio::use_awaitable);
    co_await asio::async_connect(upstream, eps, asio::use_awaitable);
    // Reached only once connected; a failed resolve or connect throws past it, and the client gets
    // no answer.
    ++tunnels_;
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(ok), asio::use_awaitable);
    asio::co_spawn(io_, Pump(client, upstream), asio::detached);
    co_await Pump(upstream, client);
    // Both sockets live until the upstream side ends.
    boost::system::error_code ignored;
    client.close(ignored);
  } catch (...) {
  }
}

}  // namespace zx::testing
