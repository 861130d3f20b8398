/*
 * Runs a NetworkMonitor against a loopback server that can be closed and reopened, and checks
 * which status changes it reports. The monitor and the server share one io_context, served by
 * background threads, while the test thread waits in Events for the callbacks. A refused
 * connection counts as offline, and an HTTP answer counts as online even when its status is 500.
 * Each test stops the monitor and joins its threads before the objects they use go out of scope.
 */
#include "network_monitor.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <condition_variable>
#include <thread>

namespace app_lib::network_monitor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A loopback HTTP server that answers every request with 500, and can go away and come
// back on the same port.
class ProbeTarget {
 public:
  // Port 0 lets the system pick a free port. Open reads the real number back into port_, which
  // Reopen and Url rely on.
  explicit ProbeTarget(asio::io_context& io) : io_(io) { Open(0); }
  void Open(unsigned short port) {
    acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(io_);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor_->open(ep.protocol());
    // This must come before bind, so that Reopen can take the same port while old connections on
    // it are still winding down.
    acceptor_->set_option(asio::socket_base::reuse_address(true));
    acceptor_->bind(ep);
    acceptor_->listen();
    port_ = acceptor_->local_endpoint().port();
    Accept();
  }
  void Close() {
    // The acceptor is touched on an io thread, and the caller blocks until that is done because
    // the handler refers to locals of this call. Called from the only io thread, it would wait
    // forever.
    std::promise<void> done;
    asio::post(io_, [&] {
      acceptor_->close();
      done.set_value();
    });
    done.get_future().wait();
  }
  void Reopen() {
    std::promise<void> done;
    asio::post(io_, [&] {
      Open(port_);
      done.set_value();
    });
    done.get_future().wait();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/generate_204"; }

 private:
  void Accept() {
    acceptor_->async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      // Closing the acceptor completes the pending accept with an error, which ends the loop until
      // Open starts a new one.
      if (ec) return;
      // The handlers hold the socket and buffer through shared pointers. When the last handler is
      // gone, the socket closes.
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      auto buf = std::make_shared<std::array<char, 1024>>();
      sock->async_read_some(asio::buffer(*buf), [sock, buf](boost::system::error_code, size_t) {
        // The text is static because async_write needs its buffer to stay alive until the write
        // completes.
        static const std::string reply =
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
        asio::async_write(*sock, asio::buffer(reply), [sock](boost::system::error_code, size_t) {});
      });
      Accept();
    });
  }
  asio::io_context& io_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  unsigned short port_ = 0;
};

class Events {
 public:
  void Add(bool online) {
    std::lock_guard l(mu_);
    seen_.push_back(online);
    cv_.notify_all();
  }
  // Waits (bounded) until `n` events have arrived.
  std::vector<bool> WaitFor(size_t n) {
    std::unique_lock l(mu_);
    // On timeout the events seen so far are returned, so a missing event fails the comparison
    // instead of hanging the test. Surplus events are returned as well.
    cv_.wait_for(l, 10s, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> seen_;
};

TEST(NetworkMonitorTest, ReportsEachChangeOnceHoweverOftenStarted) {
  asio::io_context io;
  // The guard keeps run() from returning while no work is pending.
  auto guard = asio::make_work_guard(io);
  std::thread t1([&] { io.run(); }), t2([&] { io.run(); });
  ProbeTarget target(io);
  Events events;
  auto monitor = std::make_shared<NetworkMonitor>(
      io.get_executor(), [&](const NetworkStatus& s) { events.Add(s.online); },
      NetworkMonitor::Options{target.Url(), 30ms, 1000ms});
  // The status is online before any check has run, so the first event is the change to offline.
  EXPECT_TRUE(monitor->get_status().online);
  monitor->start_monitoring();
  monitor->start_monitoring();
  target.Close();
  EXPECT_EQ(events.WaitFor(1), std::vector<bool>{false});
  EXPECT_FALSE(monitor->get_status().online);
  target.Reopen();
  EXPECT_EQ(events.WaitFor(2), (std::vector<bool>{false, true}));
  monitor->Stop();
  // A 500 answer counted as online; with two polling tasks there would be more events by now.
  std::this_thread::sleep_for(100ms);
  // Two events are already there, so this returns at once, and a third would show in the size.
  EXPECT_EQ(events.WaitFor(2).size(), 2u);
  guard.reset();
  io.stop();
  t1.join();
  t2.join();
}

TEST(NetworkMonitorTest, FirstCheckOfflineEmitsOnce) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  Events events;
  // Port 1 on loopback: connection refused.
  auto monitor = std::make_shared<NetworkMonitor>(
      io.get_executor(), [&](const NetworkStatus& s) { events.Add(s.online); },
      NetworkMonitor::Options{"http://127.0.0.1:1/", 20ms, 500ms});
  monitor->start_monitoring();
  EXPECT_EQ(events.WaitFor(1), std::vector<bool>{false});
  monitor->Stop();
  guard.reset();
  io.stop();
  t.join();
  EXPECT_EQ(boost::json::serialize(ToJson(monitor->get_status())), R"({"online":false})");
}

}  // namespace
}  // namespace app_lib::network_monitor
