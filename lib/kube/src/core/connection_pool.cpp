// The connection pool: connecting, idle connections, release and shut-down.

#include "connection_pool.h"

#include <sys/socket.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>

#include "transport_impl.h"
#include "zx/kube/kubeconfig.h"

namespace zx::kube::transport_internal {

using tcp = boost::asio::ip::tcp;

namespace {

// Connects to the first of the endpoints that takes the connection. Asio's range connect gives
// "Operation canceled" for a socket it could not make (an exhausted descriptor table); here the
// socket's own error stands.
asio::awaitable<boost::system::error_code> ConnectAny(beast::tcp_stream& tcp,
                                                      const tcp::resolver::results_type& results) {
  // Stands as the result when the resolver gave no endpoints.
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& entry : results) {
    boost::system::error_code ignored;
    // A failed attempt leaves the socket open, and opening an open socket is an error. On the
    // first round there may be nothing to close, hence the ignored result.
    tcp.socket().close(ignored);
    tcp.socket().open(entry.endpoint().protocol(), last);
    // This address may be of a family the host lacks; the next one can still work, and the error
    // is kept in case none does.
    if (last) continue;
    auto [ec] = co_await tcp.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    last = ec;
    // A time-out or cancellation ends the whole attempt, since the stream's one deadline covers
    // all addresses. Other errors move on to the next endpoint.
    if (!last || last == beast::error::timeout || last == asio::error::operation_aborted) break;
  }
  co_return last;
}

}  // namespace

// Closes a connection on the executor that is using it, which is its home, or the strand when it
// has none. The lease ties the request to one use: Release raises the number, so a close that
// arrives late cannot hit the connection's next user.
void CloseOnHome(const std::weak_ptr<Conn>& weak, const asio::strand<asio::any_io_executor>& strand,
                 std::uint64_t lease) {
  auto conn = weak.lock();
  if (!conn) return;
  asio::any_io_executor where;
  {
    std::lock_guard lock(conn->home_mu);
    if (conn->lease != lease) return;
    where = conn->home ? conn->home : asio::any_io_executor(strand);
  }
  // Posted because the stream must not be touched from another thread while its own executor works
  // on it. The weak pointer lets the connection die in the meantime.
  asio::post(where, [weak, strand, lease, where] {
    auto c = weak.lock();
    if (!c) return;
    std::unique_lock lock(c->home_mu);
    if (c->lease != lease) return;
    // The home can change between the post and this point, so it is compared again under the lock,
    // which is then held through Close.
    if ((c->home ? c->home : asio::any_io_executor(strand)) != where) {
      // The call below takes home_mu itself, so it has to be free by then.
      lock.unlock();
      CloseOnHome(weak, strand, lease);  // it moved meanwhile
      return;
    }
    c->Close();
  });
}

// Tests an idle connection without blocking or consuming data. A healthy one has nothing to read,
// so recv fails with EAGAIN and the answer is false. Buffered bytes, a closed socket, end of
// stream or unexpected data rule out reuse.
bool PeerGone(Conn& conn) {
  if (conn.buffer.size() > 0) return true;
  auto& socket = conn.lowest().socket();
  if (!socket.is_open()) return true;
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  return true;  // 0: the peer's end of stream; above 0: bytes of nobody's request
}

void TransportImpl::Shutdown() {
  // Set before the post, so a connection released before the clean-up runs is closed and not put
  // back in the pool.
  shut_down_.store(true);
  // The pool is changed on the strand, and the captured pointer keeps the transport alive until
  // the task has run.
  asio::post(strand_, [self = shared_from_this()] {
    auto* t = static_cast<TransportImpl*>(self.get());
    for (auto& c : t->idle_) c->Close();
    t->idle_.clear();
    for (auto& [id, c] : t->active_)
      if (auto p = c.lock()) CloseOnHome(c, t->strand_, p->Lease());
  });
}

// Ends one use of a connection and either pools or closes it. Clearing home and raising the lease
// come first, so that closes still pending for the finished request no longer apply.
void TransportImpl::Release(std::shared_ptr<Conn> conn, bool reusable) {
  UntrackActive(conn.get());
  {
    std::lock_guard lock(conn->home_mu);
    conn->home = {};
    ++conn->lease;
  }
  const auto now = std::chrono::steady_clock::now();
  // Done before the size test, so expired connections do not take places from this one.
  DropExpired(now);
  if (!reusable || shut_down_.load() || conn->generation != tls_generation_ ||
      idle_.size() >= kMaxIdle) {
    conn->Close();
    return;
  }
  // The finished request's deadline would otherwise still apply to the stream in its next use.
  conn->lowest().expires_never();
  conn->idle_since = now;
  idle_.push_back(std::move(conn));
}

void TransportImpl::DropExpired(std::chrono::steady_clock::time_point now) {
  // Zero or a negative value turns idle expiry off.
  if (config_.idle_conn_timeout.count() <= 0) return;
  // The front is the longest idle: connections go back at the end and are taken from there.
  while (!idle_.empty() && now - idle_.front()->idle_since >= config_.idle_conn_timeout) {
    idle_.front()->Close();
    idle_.pop_front();
  }
}

asio::awaitable<Result<std::shared_ptr<Conn>>> TransportImpl::Connect(
    std::chrono::milliseconds timeout, const std::string& url_for_text) {
  auto conn = std::make_shared<Conn>();
  beast::tcp_stream tcp(strand_);
  // One deadline for the connect attempts and the proxy exchange together, not a new one per
  // address; zero sets none.
  if (timeout.count() > 0) tcp.expires_after(timeout);
  // With a proxy, only the proxy's name is looked up here; the target's name goes to the proxy in
  // the CONNECT request.
  const Endpoint& hop = proxy_ ? *proxy_ : target_;
  tcp::resolver resolver(strand_);
  auto [rec, results] =
      co_await resolver.async_resolve(hop.host, hop.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Error("dial tcp: lookup " + hop.host + ": " + rec.message());
  const boost::system::error_code cec = co_await ConnectAny(tcp, results);
  if (cec) {
    if (proxy_)
      co_return Error("proxyconnect tcp: dial tcp " + hop.host + ":" + hop.port + ": " +
                      ErrorText(cec));
    co_return Error("dial tcp " + hop.host + ":" + hop.port + ": " + ErrorText(cec));
  }
  tcp.socket().set_option(tcp::no_delay(true));
  if (proxy_) {
    http::request<http::empty_body> req{http::verb::connect, target_.host + ":" + target_.port, 11};
    req.set(http::field::host, target_.host + ":" + target_.port);
    req.set(http::field::user_agent, config_.user_agent);
    if (!proxy_->userinfo.empty())
      req.set(http::field::proxy_authorization, "Basic " + Base64Encode(proxy_->userinfo));
    auto [wec, wn] = co_await http::async_write(tcp, req, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return Error("proxyconnect tcp: " + ErrorText(wec));
    http::response_parser<http::empty_body> parser;
    // Tells the parser to expect no body, so the message is complete after its header. Bytes read
    // beyond it stay in the connection's buffer.
    parser.skip(true);
    auto [hec, hn] = co_await http::async_read_header(tcp, conn->buffer, parser,
                                                      asio::as_tuple(asio::use_awaitable));
    if (hec) co_return Error("proxyconnect tcp: " + ErrorText(hec));
    if (parser.get().result_int() != 200)
      co_return Error("proxy refused the tunnel: " + std::to_string(parser.get().result_int()) +
                      " " + std::string(parser.get().reason()));
  }
  if (!target_.tls) {
    conn->tcp.emplace(std::move(tcp));
    co_return conn;
  }
  co_return co_await StartTls(std::move(conn), tcp);
}

// Hands out a pooled connection if one is still usable, otherwise dials. Stale ones are closed
// along the way until a good one turns up or the pool is empty. `reused` tells the caller which
// case it got, and `fresh` skips the pool.
asio::awaitable<Result<std::shared_ptr<Conn>>> TransportImpl::Acquire(const Request& r, bool fresh,
                                                                      bool& reused) {
  reused = false;
  DropExpired(std::chrono::steady_clock::now());
  // The most recently used connection first: it is the least likely to have been closed by
  // the server's own idle time-out, and the older ones age out of the pool.
  while (!fresh && !idle_.empty()) {
    auto c = idle_.back();
    idle_.pop_back();
    if (c->generation != tls_generation_ || PeerGone(*c)) {
      c->Close();
      continue;
    }
    reused = true;
    co_return c;
  }
  co_return co_await Connect(TimeoutOf(r), Url(r.target));
}

}  // namespace zx::kube::transport_internal
