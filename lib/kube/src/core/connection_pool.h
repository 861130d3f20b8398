#pragma once

// The transport's connections: one pooled connection, and the close that may be asked for from
// any thread. The pool itself (idle and active connections, connect, acquire, release) is kept
// by TransportImpl, on its strand; its code is in connection_pool.cpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "zx/kube/transport.h"

namespace zx::kube::transport_internal {

namespace beast = boost::beast;

// Idle connections a transport keeps. Beyond the number of exchanges it has in flight at once,
// a connection closed on release is opened again for the next exchange: under many concurrent
// exchanges a small bound turns into a connect, and a socket in TIME_WAIT, per request.
constexpr std::size_t kMaxIdle = 256;

// A pooled connection: plain TCP or TLS over TCP (through a CONNECT tunnel or not).
struct Conn {
  std::optional<beast::tcp_stream> tcp;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  std::uint64_t generation = 0;  // TLS identity the connection was made with
  // When the connection last went back to the pool (used on the transport's strand).
  std::chrono::steady_clock::time_point idle_since{};
  // Where the socket is used: the strand of the task that reads a streamed body, when it runs
  // on one; otherwise (empty) the transport's strand. Closes asked for from other threads are
  // done there (CloseOnHome).
  std::mutex home_mu;
  asio::any_io_executor home;  // guarded by home_mu
  // Grows each time the connection goes back to the pool: a close asked for by an earlier user
  // is dropped.
  std::uint64_t lease = 0;  // guarded by home_mu
  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *tcp; }
  void Close() {
    boost::system::error_code ignored;
    lowest().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }
  std::uint64_t Lease() {
    std::lock_guard lock(home_mu);
    return lease;
  }
};

// Whether an idle connection can no longer carry a request: the peer closed it (a FIN or a
// reset), or sent bytes nobody asked for (a TLS close notice, a "408 Request Timeout" before
// closing), which leave its state unknown. Looks at the socket without waiting or reading.
bool PeerGone(Conn& conn);

// Closes the connection on the executor its socket is used on (`strand`, the transport's, unless
// a reader took it over), unless it went back to the pool since `lease`. Safe from any thread.
void CloseOnHome(const std::weak_ptr<Conn>& weak, const asio::strand<asio::any_io_executor>& strand,
                 std::uint64_t lease);

}  // namespace zx::kube::transport_internal
