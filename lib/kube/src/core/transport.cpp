#include "zx/kube/transport.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <cstring>
#include <deque>
#include <mutex>

#include "credentials.h"
#include "zx/base/atomic_file.h"
#include "zx/base/splice.h"
#include "zx/kube/api_error.h"
#include "zx/kube/kubeconfig.h"

namespace zx::kube {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// Cancellation, IoThread

void Cancellation::Cancel() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    for (auto& [id, fn] : fns_) fns.push_back(std::move(fn));
    fns_.clear();
  }
  for (auto& fn : fns) fn();
}

bool Cancellation::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

std::uint64_t Cancellation::Register(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      fns_.emplace_back(next_, std::move(fn));
      return next_++;
    }
  }
  fn();
  return 0;
}

void Cancellation::Unregister(std::uint64_t id) {
  std::lock_guard lock(mu_);
  for (auto it = fns_.begin(); it != fns_.end(); ++it)
    if (it->first == id) {
      fns_.erase(it);
      return;
    }
}

IoThread::IoThread(int threads) {
  work_.emplace(context_.get_executor());
  for (int i = 0; i < std::max(1, threads); ++i)
    threads_.emplace_back([this] {
      for (;;) {
        try {
          context_.run();
          return;
        } catch (...) {
          // A handler threw; the task that threw ends, the context goes on.
        }
      }
    });
}

IoThread::~IoThread() {
  // run() returns once no work is left. Stopping the context instead would free it while
  // another thread may still hold work on it: a coroutine spawned elsewhere that has just
  // resumed one of ours gives that work back a moment later, on its own thread.
  work_.reset();
  for (auto& t : threads_) t.join();
}

asio::awaitable<Result<Transport::UpgradeResult>> Transport::Upgrade(Request request) {
  co_return Error("this transport does not support protocol upgrades");
}

asio::awaitable<Result<std::string>> ResponseStream::ReadAll(std::size_t limit) {
  std::string all;
  for (;;) {
    auto chunk = co_await Read();
    if (!chunk) co_return chunk.error();
    if (chunk->empty()) co_return all;
    all += *chunk;
    if (all.size() > limit)
      co_return Error("response body larger than " + std::to_string(limit) + " bytes");
  }
}

asio::awaitable<Result<std::string_view>> ResponseStream::ReadView() {
  auto piece = co_await Read();
  if (!piece) co_return piece.error();
  view_piece_ = std::move(*piece);
  co_return std::string_view(view_piece_);
}

asio::awaitable<Result<std::size_t>> ResponseStream::SpliceTo(int, std::size_t) {
  co_return Error("this body cannot be spliced").WithCode(zx::ErrorCode::kState);
}

namespace {

// ---------------------------------------------------------------------------------------------
// helpers

// Runs `task` on `ex` and resumes the caller on its own executor. (co_spawn needs a default
// constructible result, which Result<T> is not.)
template <typename T>
asio::awaitable<std::optional<T>> Wrap(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}
template <typename T, typename Executor>
asio::awaitable<T> On(Executor ex, asio::awaitable<T> task) {
  auto out = co_await asio::co_spawn(ex, Wrap(std::move(task)), asio::use_awaitable);
  co_return std::move(*out);
}

Error Cancelled() { return Error("request cancelled").WithCode(zx::ErrorCode::kCancelled); }

std::string MethodWord(http::verb v) {
  std::string s(http::to_string(v));
  for (std::size_t i = 1; i < s.size(); ++i) s[i] = static_cast<char>(std::tolower(s[i]));
  return s;
}

struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;  // host[:port] as in the URL
  std::string userinfo;     // "user:password" of a proxy URL, decoded
};

Result<Endpoint> ParseEndpoint(const std::string& url_text, const char* what) {
  auto url = boost::urls::parse_absolute_uri(url_text);
  if (!url)
    return Error(std::string("invalid ") + what + " \"" + url_text +
                 "\": " + url.error().message());
  Endpoint e;
  std::string scheme(url->scheme());
  if (scheme != "http" && scheme != "https")
    return Error(std::string("invalid ") + what + " \"" + url_text + "\": unsupported scheme \"" +
                 scheme + "\"");
  e.tls = scheme == "https";
  e.host = std::string(url->encoded_host_address());
  if (!e.host.empty() && e.host.front() == '[') e.host = e.host.substr(1, e.host.size() - 2);
  if (e.host.empty())
    return Error(std::string("invalid ") + what + " \"" + url_text + "\": no host");
  e.port = url->has_port() ? std::string(url->port()) : (e.tls ? "443" : "80");
  e.host_header = std::string(url->encoded_host_and_port());
  if (url->has_userinfo())
    e.userinfo = std::string(url->user()) + ":" + std::string(url->password());
  return e;
}

std::string ErrorText(const error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == asio::error::connection_refused) return "connection refused";
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return "EOF";
  if (ec.category() == asio::error::get_ssl_category() ||
      ec.category() == ssl::error::get_stream_category()) {
    std::string m = ec.message();
    return "tls: " + m;
  }
  return ec.message();
}

// Size of the first piece of a streamed response body, and of the socket reads that fill it.
// While reads fill their piece, the pieces grow up to kStreamChunkMax: a large body moves in a few
// big pieces, a trickle of watch events keeps small buffers.
constexpr std::size_t kStreamChunk = 16 * 1024;
constexpr std::size_t kStreamChunkMax = 256 * 1024;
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
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }
  std::uint64_t Lease() {
    std::lock_guard lock(home_mu);
    return lease;
  }
};

// Closes the connection on the executor its socket is used on (`strand`, the transport's, unless
// a reader took it over), unless it went back to the pool since `lease`. Safe from any thread.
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
  asio::post(where, [weak, strand, lease, where] {
    auto c = weak.lock();
    if (!c) return;
    std::unique_lock lock(c->home_mu);
    if (c->lease != lease) return;
    if ((c->home ? c->home : asio::any_io_executor(strand)) != where) {
      lock.unlock();
      CloseOnHome(weak, strand, lease);  // it moved meanwhile
      return;
    }
    c->Close();
  });
}

// Token bucket: `qps` tokens a second, at most `burst` saved. A caller that finds the bucket
// empty reserves the next token and waits for it, so waiters are served in order.
class RateLimiter {
 public:
  RateLimiter(double qps, int burst) : qps_(qps), burst_(std::max(1, burst)), tokens_(burst_) {}
  std::chrono::nanoseconds Reserve() {
    if (qps_ <= 0) return {};
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    double elapsed = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    tokens_ = std::min<double>(burst_, tokens_ + elapsed * qps_);
    tokens_ -= 1;
    if (tokens_ >= 0) return {};
    return std::chrono::nanoseconds(static_cast<std::int64_t>(-tokens_ / qps_ * 1e9));
  }

 private:
  const double qps_;
  const int burst_;
  std::mutex mu_;
  double tokens_;                                                                  // guarded by mu_
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();  // guarded by mu_
};

class TransportImpl;

// ---------------------------------------------------------------------------------------------
// streams

class StreamImpl : public ResponseStream {
 public:
  StreamImpl(std::shared_ptr<TransportImpl> t, std::shared_ptr<Conn> c,
             std::unique_ptr<http::response_parser<http::buffer_body>> p,
             std::shared_ptr<Cancellation> cancel);
  ~StreamImpl() override;
  unsigned status() const override { return status_; }
  const http::fields& headers() const override { return headers_; }
  asio::awaitable<Result<std::string>> Read() override;
  asio::awaitable<Result<std::string_view>> ReadView() override;
  bool CanSplice() const override;
  asio::awaitable<Result<std::size_t>> SpliceTo(int pipe_fd, std::size_t max) override;
  void Cancel() override;

 private:
  // A reader that runs on a strand reads on it, without a trip to the transport's strand for
  // every piece; closes asked for from other threads (Cancel, Shutdown) go there then.
  void Adopt(const asio::any_io_executor& reader);
  asio::awaitable<Result<std::size_t>> SplicePiece(int pipe_fd, std::size_t max);
  // The next piece, read on the connection's home.
  asio::awaitable<Result<std::string_view>> ReadPiece();
  asio::awaitable<Result<std::string_view>> ReadKnownLength();
  // Bytes of a body of known length already in the connection buffer, taken without a trip to
  // the strand (nothing else uses the buffer while the stream owns the connection).
  std::string_view TakeBuffered();
  // The piece buffer with room for `n` bytes; it only grows, and is not cleared.
  char* Room(std::size_t n);
  // The body is read (or given up): the connection goes back to the pool or is closed.
  void Release(bool reusable);
  std::shared_ptr<TransportImpl> t_;
  std::shared_ptr<Conn> conn_;     // used on its home only
  std::weak_ptr<Conn> conn_weak_;  // for Cancel() from any thread
  std::uint64_t lease_ = 0;        // the connection's lease while this stream holds it
  bool adopted_ = false;           // the reader's strand is the connection's home
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  std::shared_ptr<Cancellation> cancel_;
  std::uint64_t cancel_id_ = 0;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  unsigned status_ = 0;
  http::fields headers_;
  bool done_ = false;
  // A body with Content-Length is read straight from the socket; this many bytes are left.
  std::optional<std::uint64_t> left_;
  bool keep_alive_ = false;
  std::size_t piece_ = kStreamChunk;  // the size of the next socket read
  std::unique_ptr<char[]> buf_;       // the pieces; allocated on first use
  std::size_t buf_size_ = 0;
};

template <typename Ws>
class WebSocketImpl : public WebSocket {
 public:
  WebSocketImpl(asio::strand<asio::any_io_executor> strand, std::unique_ptr<Ws> ws,
                std::string proto, std::shared_ptr<Cancellation> cancel)
      : strand_(std::move(strand)),
        ws_(std::move(ws)),
        proto_(std::move(proto)),
        write_slot_(strand_, 1),
        cancel_(std::move(cancel)) {
    if (cancel_) {
      cancel_id_ = cancel_->Register([flag = cancelled_, weak = std::weak_ptr<Ws>(ws_),
                                      s = strand_] { CloseLater(flag, weak, s); });
    }
  }
  ~WebSocketImpl() override {
    if (cancel_ && cancel_id_) cancel_->Unregister(cancel_id_);
    Cancel();
  }
  const std::string& subprotocol() const override { return proto_; }
  std::uint16_t close_code() const override { return close_code_.load(); }

  asio::awaitable<Result<WebSocketMessage>> Read() override {
    try {
      co_return co_await On(strand_, DoRead());
    } catch (const std::exception& e) {
      co_return Error(std::string("websocket read: ") + e.what());
    }
  }
  asio::awaitable<Status> Write(std::string data, bool binary) override {
    try {
      co_return co_await On(strand_, DoWrite(std::move(data), binary));
    } catch (const std::exception& e) {
      co_return Error(std::string("websocket write: ") + e.what());
    }
  }
  asio::awaitable<Status> Close(std::uint16_t code, std::string reason) override {
    try {
      co_return co_await On(strand_, DoClose(code, std::move(reason)));
    } catch (const std::exception& e) {
      co_return Error(std::string("websocket close: ") + e.what());
    }
  }
  void Cancel() override { CloseLater(cancelled_, ws_, strand_); }
  static void CloseLater(const std::shared_ptr<std::atomic<bool>>& flag, std::weak_ptr<Ws> weak,
                         const asio::strand<asio::any_io_executor>& s) {
    flag->store(true);
    asio::post(s, [weak] {
      if (auto ws = weak.lock()) {
        error_code ignored;
        beast::get_lowest_layer(*ws).socket().close(ignored);
      }
    });
  }

 private:
  asio::awaitable<Result<WebSocketMessage>> DoRead() {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec == websocket::error::closed) {
      auto reason = ws_->reason();
      close_code_.store(reason.code);
      co_return Error("websocket closed with code " + std::to_string(reason.code) +
                      (reason.reason.empty()
                           ? ""
                           : ": " + std::string(reason.reason.data(), reason.reason.size())))
          .WithCode(zx::ErrorCode::kClosed);
    }
    if (ec) {
      if (cancelled_->load()) co_return Cancelled();
      co_return Error("websocket read: " + ErrorText(ec));
    }
    WebSocketMessage m;
    m.binary = ws_->got_binary();
    m.data = beast::buffers_to_string(buffer.data());
    co_return m;
  }
  asio::awaitable<Status> DoWrite(std::string data, bool binary) {
    // Queue behind other writers: the channel holds one token while a write is in flight.
    co_await write_slot_.async_send(error_code{}, asio::use_awaitable);
    ws_->binary(binary);
    auto [ec, n] =
        co_await ws_->async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    write_slot_.try_receive([](error_code) {});
    if (ec) {
      if (cancelled_->load()) co_return Cancelled();
      co_return Error("websocket write: " + ErrorText(ec));
    }
    co_return Ok();
  }
  asio::awaitable<Status> DoClose(std::uint16_t code, std::string reason) {
    co_await write_slot_.async_send(error_code{}, asio::use_awaitable);
    auto [ec] = co_await ws_->async_close(
        websocket::close_reason(static_cast<websocket::close_code>(code), reason),
        asio::as_tuple(asio::use_awaitable));
    write_slot_.try_receive([](error_code) {});
    if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted)
      co_return Error("websocket close: " + ErrorText(ec));
    co_return Ok();
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<Ws> ws_;
  std::string proto_;
  asio::experimental::concurrent_channel<void(error_code)> write_slot_;
  std::atomic<std::uint16_t> close_code_{0};
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Cancellation> cancel_;
  std::uint64_t cancel_id_ = 0;
};

class UpgradedImpl : public UpgradedStream {
 public:
  UpgradedImpl(asio::strand<asio::any_io_executor> strand, std::shared_ptr<Conn> conn,
               http::fields headers)
      : strand_(std::move(strand)), conn_(std::move(conn)), headers_(std::move(headers)) {
    conn_->lowest().expires_never();
  }
  ~UpgradedImpl() override { Cancel(); }
  const http::fields& headers() const override { return headers_; }
  asio::awaitable<Result<std::string>> Read() override {
    try {
      co_return co_await On(strand_, DoRead());
    } catch (const std::exception& e) {
      co_return Error(std::string("upgraded stream read: ") + e.what());
    }
  }
  asio::awaitable<Status> Write(std::string data) override {
    try {
      co_return co_await On(strand_, DoWrite(std::move(data)));
    } catch (const std::exception& e) {
      co_return Error(std::string("upgraded stream write: ") + e.what());
    }
  }
  asio::awaitable<Status> CloseWrite() override {
    try {
      co_return co_await On(strand_, DoCloseWrite());
    } catch (const std::exception& e) {
      co_return Error(std::string("upgraded stream close: ") + e.what());
    }
  }
  void Cancel() override {
    cancelled_->store(true);
    asio::post(strand_, [weak = std::weak_ptr<Conn>(conn_)] {
      if (auto c = weak.lock()) c->Close();
    });
  }

 private:
  asio::awaitable<Result<std::string>> DoRead() {
    if (conn_->buffer.size() > 0) {  // bytes that came with the 101 answer
      std::string out = beast::buffers_to_string(conn_->buffer.data());
      conn_->buffer.consume(conn_->buffer.size());
      co_return out;
    }
    std::string buf(64 * 1024, '\0');
    error_code ec;
    std::size_t n = 0;
    if (conn_->tls) {
      std::tie(ec, n) = co_await conn_->tls->async_read_some(asio::buffer(buf),
                                                             asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, n) = co_await conn_->tcp->async_read_some(asio::buffer(buf),
                                                             asio::as_tuple(asio::use_awaitable));
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return std::string();
    if (ec) {
      if (cancelled_->load()) co_return Cancelled();
      co_return Error("upgraded stream read: " + ErrorText(ec));
    }
    buf.resize(n);
    co_return buf;
  }
  asio::awaitable<Status> DoWrite(std::string data) {
    error_code ec;
    if (conn_->tls) {
      std::tie(ec, std::ignore) = co_await asio::async_write(*conn_->tls, asio::buffer(data),
                                                             asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(*conn_->tcp, asio::buffer(data),
                                                             asio::as_tuple(asio::use_awaitable));
    }
    if (ec) {
      if (cancelled_->load()) co_return Cancelled();
      co_return Error("upgraded stream write: " + ErrorText(ec));
    }
    co_return Ok();
  }
  asio::awaitable<Status> DoCloseWrite() {
    error_code ec;
    if (conn_->tls) {
      std::tie(ec) = co_await conn_->tls->async_shutdown(asio::as_tuple(asio::use_awaitable));
      co_return Ok();  // a TLS close_notify; the peer may not answer it
    }
    conn_->tcp->socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return Error("upgraded stream close: " + ec.message());
    co_return Ok();
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<Conn> conn_;
  http::fields headers_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

// ---------------------------------------------------------------------------------------------
// the transport

class TransportImpl : public Transport {
 public:
  TransportImpl(asio::any_io_executor ex, RestConfig config, Endpoint target,
                std::optional<Endpoint> proxy, std::shared_ptr<ssl::context> ssl)
      : ex_(ex),
        strand_(asio::make_strand(ex)),
        config_(std::move(config)),
        target_(std::move(target)),
        proxy_(std::move(proxy)),
        ssl_(std::move(ssl)),
        creds_(config_),
        limiter_(config_.qps, config_.burst) {}

  ~TransportImpl() override {
    for (auto& c : idle_) c->Close();
  }

  const RestConfig& config() const override { return config_; }
  asio::any_io_executor executor() const override { return ex_; }

  asio::awaitable<Result<Response>> Send(Request request) override {
    auto self = std::static_pointer_cast<TransportImpl>(shared_from_this());
    try {
      co_return co_await On(strand_, self->DoSend(std::move(request)));
    } catch (const std::exception& e) {
      co_return Error(std::string("request failed: ") + e.what());
    }
  }

  asio::awaitable<Result<std::unique_ptr<ResponseStream>>> Open(Request request) override {
    auto self = std::static_pointer_cast<TransportImpl>(shared_from_this());
    try {
      co_return co_await On(strand_, self->DoOpen(std::move(request)));
    } catch (const std::exception& e) {
      co_return Error(std::string("request failed: ") + e.what());
    }
  }

  asio::awaitable<Result<std::unique_ptr<WebSocket>>> DialWebSocket(
      std::string target, std::vector<std::string> subprotocols,
      std::vector<std::pair<std::string, std::string>> headers,
      std::shared_ptr<Cancellation> cancel) override {
    auto self = std::static_pointer_cast<TransportImpl>(shared_from_this());
    try {
      co_return co_await On(strand_, self->DoDial(std::move(target), std::move(subprotocols),
                                                  std::move(headers), cancel));
    } catch (const std::exception& e) {
      co_return Error(std::string("websocket dial failed: ") + e.what());
    }
  }

  asio::awaitable<Result<UpgradeResult>> Upgrade(Request request) override {
    auto self = std::static_pointer_cast<TransportImpl>(shared_from_this());
    try {
      co_return co_await On(strand_, self->DoUpgrade(std::move(request)));
    } catch (const std::exception& e) {
      co_return Error(std::string("upgrade failed: ") + e.what());
    }
  }

  void Shutdown() override {
    shut_down_.store(true);
    asio::post(strand_, [self = shared_from_this()] {
      auto* t = static_cast<TransportImpl*>(self.get());
      for (auto& c : t->idle_) c->Close();
      t->idle_.clear();
      for (auto& [id, c] : t->active_)
        if (auto p = c.lock()) CloseOnHome(c, t->strand_, p->Lease());
    });
  }

  // Runs on the strand.
  void Release(std::shared_ptr<Conn> conn, bool reusable) {
    UntrackActive(conn.get());
    {
      std::lock_guard lock(conn->home_mu);
      conn->home = {};
      ++conn->lease;
    }
    if (!reusable || shut_down_.load() || conn->generation != tls_generation_ ||
        idle_.size() >= kMaxIdle) {
      conn->Close();
      return;
    }
    conn->lowest().expires_never();
    idle_.push_back(std::move(conn));
  }
  asio::strand<asio::any_io_executor>& strand() { return strand_; }

 private:
  std::string Url(const std::string& target) const {
    return (target_.tls ? "https://" : "http://") + target_.host_header + config_.api_prefix +
           target;
  }
  Error Fail(const Request& r, const std::string& what) const {
    return Error(MethodWord(r.method) + " \"" + Url(r.target) + "\": " + what);
  }
  std::chrono::milliseconds TimeoutOf(const Request& r) const {
    return r.timeout ? *r.timeout : config_.timeout;
  }
  void TrackActive(const std::shared_ptr<Conn>& c) { active_[c.get()] = c; }
  void UntrackActive(Conn* c) { active_.erase(c); }

  // Updates the TLS identity from an exec credential that brings a client certificate.
  Status ApplyCredential(const Credential& cred) {
    if (cred.cert_pem.empty() || cred.generation == tls_generation_) return Ok();
    if (!target_.tls) return Ok();
    try {
      auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
      if (auto s = ConfigureTls(*ctx, config_.tls, cred.cert_pem, cred.key_pem); !s) return s;
      ssl_ = ctx;
      tls_generation_ = cred.generation;
      for (auto& c : idle_) c->Close();
      idle_.clear();
    } catch (const std::exception& e) {
      return Error(std::string("exec plugin client certificate: ") + e.what());
    }
    return Ok();
  }

 public:
  static Status ConfigureTls(ssl::context& ctx, const TlsConfig& tls, const std::string& cert_pem,
                             const std::string& key_pem) {
    error_code ec;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (tls.insecure) {
      ctx.set_verify_mode(ssl::verify_none);
    } else {
      ctx.set_verify_mode(ssl::verify_peer);
      if (!tls.ca_data.empty()) {
        ctx.add_certificate_authority(asio::buffer(tls.ca_data), ec);
        if (ec)
          return Error("unable to load root certificates: unable to parse bytes as PEM block");
      } else if (!tls.ca_file.empty()) {
        auto data = ReadFile(tls.ca_file);
        if (!data)
          return Error("unable to read certificate-authority " + tls.ca_file, data.error());
        ctx.add_certificate_authority(asio::buffer(*data), ec);
        if (ec)
          return Error("unable to load root certificates from " + tls.ca_file +
                       ": no PEM certificate found");
      } else {
        ctx.set_default_verify_paths(ec);
      }
    }
    std::string cert = cert_pem, key = key_pem;
    if (cert.empty()) {
      cert = tls.cert_data;
      if (cert.empty() && !tls.cert_file.empty()) {
        auto data = ReadFile(tls.cert_file);
        if (!data) return Error("unable to read client-cert " + tls.cert_file, data.error());
        cert = *data;
      }
      key = tls.key_data;
      if (key.empty() && !tls.key_file.empty()) {
        auto data = ReadFile(tls.key_file);
        if (!data) return Error("unable to read client-key " + tls.key_file, data.error());
        key = *data;
      }
    }
    if (!cert.empty()) {
      ctx.use_certificate_chain(asio::buffer(cert), ec);
      if (ec) return Error("tls: failed to find any PEM data in certificate input");
      ctx.use_private_key(asio::buffer(key), ssl::context::pem, ec);
      if (ec)
        return Error(
            "tls: failed to find any PEM data in key input, or the key does not match the "
            "certificate");
    }
    return Ok();
  }

 private:
  // Connects (through the proxy when there is one) and does the TLS handshake.
  asio::awaitable<Result<std::shared_ptr<Conn>>> Connect(std::chrono::milliseconds timeout,
                                                         const std::string& url_for_text) {
    auto conn = std::make_shared<Conn>();
    beast::tcp_stream tcp(strand_);
    if (timeout.count() > 0) tcp.expires_after(timeout);
    const Endpoint& hop = proxy_ ? *proxy_ : target_;
    tcp::resolver resolver(strand_);
    auto [rec, results] =
        co_await resolver.async_resolve(hop.host, hop.port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Error("dial tcp: lookup " + hop.host + ": " + rec.message());
    auto [cec, ep] = co_await tcp.async_connect(results, asio::as_tuple(asio::use_awaitable));
    if (cec) {
      if (proxy_)
        co_return Error("proxyconnect tcp: dial tcp " + hop.host + ":" + hop.port + ": " +
                        ErrorText(cec));
      co_return Error("dial tcp " + hop.host + ":" + hop.port + ": " + ErrorText(cec));
    }
    tcp.socket().set_option(tcp::no_delay(true));
    if (proxy_) {
      http::request<http::empty_body> req{http::verb::connect, target_.host + ":" + target_.port,
                                          11};
      req.set(http::field::host, target_.host + ":" + target_.port);
      req.set(http::field::user_agent, config_.user_agent);
      if (!proxy_->userinfo.empty())
        req.set(http::field::proxy_authorization, "Basic " + Base64Encode(proxy_->userinfo));
      auto [wec, wn] = co_await http::async_write(tcp, req, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return Error("proxyconnect tcp: " + ErrorText(wec));
      http::response_parser<http::empty_body> parser;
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
    conn->tls.emplace(std::move(tcp), *ssl_);
    conn->generation = tls_generation_;
    const std::string& name =
        config_.tls.server_name.empty() ? target_.host : config_.tls.server_name;
    boost::system::error_code addr_ec;
    asio::ip::make_address(name, addr_ec);
    if (addr_ec && !SSL_set_tlsext_host_name(conn->tls->native_handle(), name.c_str()))
      co_return Error("tls: cannot set server name");
    if (!config_.tls.insecure) conn->tls->set_verify_callback(ssl::host_name_verification(name));
    auto [sec] = co_await conn->tls->async_handshake(ssl::stream_base::client,
                                                     asio::as_tuple(asio::use_awaitable));
    if (sec) {
      std::string text = ErrorText(sec);
      long verify = SSL_get_verify_result(conn->tls->native_handle());
      if (verify != X509_V_OK)
        text = std::string("tls: failed to verify certificate: ") +
               X509_verify_cert_error_string(verify);
      co_return Error(text);
    }
    co_return conn;
  }

  asio::awaitable<Result<std::shared_ptr<Conn>>> Acquire(const Request& r, bool& reused) {
    reused = false;
    while (!idle_.empty()) {
      auto c = idle_.front();
      idle_.pop_front();
      if (c->generation != tls_generation_ || !c->lowest().socket().is_open()) {
        c->Close();
        continue;
      }
      reused = true;
      co_return c;
    }
    co_return co_await Connect(TimeoutOf(r), Url(r.target));
  }

  void AddHeaders(http::fields& f, const Request& r, const Credential& cred) {
    f.set(http::field::host, target_.host_header);
    f.set(http::field::user_agent, config_.user_agent);
    f.set(http::field::accept, "application/json");
    for (const auto& [k, v] : r.headers) f.set(k, v);
    if (!cred.authorization.empty()) {
      bool caller_auth = false;
      for (const auto& [k, v] : r.headers)
        if (beast::iequals(k, "Authorization")) caller_auth = true;
      if (!caller_auth) f.set(http::field::authorization, cred.authorization);
    }
    const Impersonation& imp = config_.impersonate;
    if (!imp.user.empty()) f.set("Impersonate-User", imp.user);
    if (!imp.uid.empty()) f.set("Impersonate-Uid", imp.uid);
    for (const auto& g : imp.groups) f.insert("Impersonate-Group", g);
    for (const auto& [k, vals] : imp.extra) {
      std::string key;
      for (unsigned char c : k) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
          key += static_cast<char>(c);
        else {
          char b[4];
          std::snprintf(b, sizeof b, "%%%02X", c);
          key += b;
        }
      }
      for (const auto& v : vals) f.insert("Impersonate-Extra-" + key, v);
    }
  }

  asio::awaitable<void> Throttle() {
    auto wait = limiter_.Reserve();
    if (wait.count() > 0) {
      asio::steady_timer timer(strand_, wait);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // Writes the request head and body. Returns the error code of the first failed step.
  asio::awaitable<error_code> WriteRequest(Conn& conn, const Request& r, const Credential& cred) {
    auto write = [&](auto& stream) -> asio::awaitable<error_code> {
      if (r.body_source) {
        http::request<http::empty_body> req{r.method, config_.api_prefix + r.target, 11};
        AddHeaders(req.base(), r, cred);
        req.chunked(true);
        http::request_serializer<http::empty_body> sr{req};
        auto [ec, n] =
            co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
        for (;;) {
          auto chunk = co_await r.body_source();
          if (!chunk) co_return asio::error::make_error_code(asio::error::interrupted);
          if (chunk->empty()) break;
          auto [cec, cn] = co_await asio::async_write(
              stream, http::make_chunk(asio::buffer(*chunk)), asio::as_tuple(asio::use_awaitable));
          if (cec) co_return cec;
        }
        auto [lec, ln] = co_await asio::async_write(stream, http::make_chunk_last(),
                                                    asio::as_tuple(asio::use_awaitable));
        co_return lec;
      }
      http::request<http::string_body> req{r.method, config_.api_prefix + r.target, 11};
      AddHeaders(req.base(), r, cred);
      req.body() = r.body;
      if (!r.body.empty() || r.method == http::verb::post || r.method == http::verb::put ||
          r.method == http::verb::patch)
        req.prepare_payload();
      auto [ec, n] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
      co_return ec;
    };
    if (conn.tls) co_return co_await write(*conn.tls);
    co_return co_await write(*conn.tcp);
  }

  struct Exchange {
    std::shared_ptr<Conn> conn;
    std::unique_ptr<http::response_parser<http::buffer_body>> head;  // Open
    std::optional<http::response<http::string_body>> whole;          // Send
    bool reused = false;
  };

  // One attempt: connection, request, response (whole or headers only).
  asio::awaitable<Result<Exchange>> Attempt(const Request& r, const Credential& cred,
                                            bool headers_only,
                                            const std::shared_ptr<std::atomic<bool>>& cancelled) {
    for (int tries = 0; tries < 2; ++tries) {
      Exchange x;
      auto conn = co_await Acquire(r, x.reused);
      if (!conn) co_return Fail(r, conn.error().message());
      x.conn = *conn;
      TrackActive(x.conn);
      std::uint64_t cancel_id = 0;
      if (r.cancel) {
        cancel_id = r.cancel->Register(
            [cancelled, weak = std::weak_ptr<Conn>(x.conn), s = strand_, lease = x.conn->Lease()] {
              cancelled->store(true);
              CloseOnHome(weak, s, lease);
            });
      }
      auto unregister = [&] {
        if (r.cancel && cancel_id) r.cancel->Unregister(cancel_id);
      };
      auto timeout = TimeoutOf(r);
      if (timeout.count() > 0)
        x.conn->lowest().expires_after(timeout);
      else
        x.conn->lowest().expires_never();
      error_code ec = co_await WriteRequest(*x.conn, r, cred);
      bool got_bytes = false;
      if (!ec) {
        auto read = [&](auto& stream) -> asio::awaitable<error_code> {
          // Beast sizes each socket read by the buffer's free room (512 bytes at least): with
          // room for a small answer whole, its head and body come in one read.
          if (x.conn->buffer.capacity() < kStreamChunk) x.conn->buffer.reserve(kStreamChunk);
          if (headers_only) {
            x.head = std::make_unique<http::response_parser<http::buffer_body>>();
            x.head->body_limit(boost::none);
            if (r.method == http::verb::head) x.head->skip(true);
            auto [e, n] = co_await http::async_read_header(stream, x.conn->buffer, *x.head,
                                                           asio::as_tuple(asio::use_awaitable));
            got_bytes = n > 0;
            co_return e;
          }
          http::response_parser<http::string_body> parser;
          parser.body_limit(std::uint64_t{4} << 30);
          if (r.method == http::verb::head) parser.skip(true);
          auto [e, n] = co_await http::async_read(stream, x.conn->buffer, parser,
                                                  asio::as_tuple(asio::use_awaitable));
          got_bytes = n > 0;
          if (!e) x.whole.emplace(parser.release());
          co_return e;
        };
        // (No co_await inside ?: — GCC 12 miscompiles it.)
        if (x.conn->tls) {
          ec = co_await read(*x.conn->tls);
        } else {
          ec = co_await read(*x.conn->tcp);
        }
      }
      unregister();
      if (!ec) co_return x;
      UntrackActive(x.conn.get());
      x.conn->Close();
      if (cancelled->load() || (r.cancel && r.cancel->cancelled())) co_return Cancelled();
      if (ec == beast::error::timeout)
        co_return Fail(
            r, "net/http: request canceled (Client.Timeout exceeded while awaiting headers)")
            .WithCode(zx::ErrorCode::kDeadlineExceeded);
      // A pooled connection the server closed meanwhile: try once more on a fresh one.
      bool stale = x.reused && !got_bytes && !r.body_source &&
                   (ec == http::error::end_of_stream || ec == asio::error::eof ||
                    ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
                    ec == ssl::error::stream_truncated);
      if (!stale) co_return Fail(r, ErrorText(ec));
    }
    co_return Fail(r, "connection closed by the server");
  }

  // The steps Send and Open share: the shut-down and cancel checks, the rate limiter, then
  // attempts with the credential. A 401 when an exec plugin supplied it runs the plugin once
  // more and tries again once. `take` turns an attempt into the answer, or gives nullopt when
  // told to retry (after letting go of the attempt's connection).
  template <typename T, typename Take>
  asio::awaitable<Result<T>> Run(Request r, bool headers_only, Take take) {
    if (shut_down_.load()) co_return Fail(r, "transport is shut down");
    if (r.cancel && r.cancel->cancelled()) co_return Cancelled();
    co_await Throttle();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    bool refreshed = false;
    std::uint64_t seen = 0;
    for (;;) {
      auto cred = co_await creds_.Get(refreshed, seen);
      if (!cred) co_return Fail(r, cred.error().what()).WithCode(zx::ErrorCode::kUnauthorized);
      if (auto s = ApplyCredential(*cred); !s) co_return Fail(r, s.error().what());
      auto x = co_await Attempt(r, *cred, headers_only, cancelled);
      if (!x) co_return x.error();
      const unsigned status = x->head ? x->head->get().result_int() : x->whole->result_int();
      const bool retry = status == 401 && creds_.uses_exec() && !refreshed;
      std::optional<Result<T>> out = take(*x, r, retry);
      if (out) co_return std::move(*out);
      refreshed = true;
      seen = cred->generation;
    }
  }

  asio::awaitable<Result<Response>> DoSend(Request r) {
    auto take = [this](Exchange& x, const Request&, bool retry) -> std::optional<Result<Response>> {
      Response resp;
      resp.status = x.whole->result_int();
      const bool keep = x.whole->keep_alive();
      resp.headers = std::move(x.whole->base());
      resp.body = std::move(x.whole->body());
      Release(x.conn, keep);
      if (retry) return std::nullopt;
      return resp;
    };
    co_return co_await Run<Response>(std::move(r), false, take);
  }

  asio::awaitable<Result<std::unique_ptr<ResponseStream>>> DoOpen(Request r) {
    auto take = [this](Exchange& x, const Request& req,
                       bool retry) -> std::optional<Result<std::unique_ptr<ResponseStream>>> {
      if (retry) {
        UntrackActive(x.conn.get());
        x.conn->Close();
        return std::nullopt;
      }
      x.conn->lowest().expires_never();  // no time-out once the body streams
      auto self = std::static_pointer_cast<TransportImpl>(shared_from_this());
      return std::unique_ptr<ResponseStream>(
          std::make_unique<StreamImpl>(self, x.conn, std::move(x.head), req.cancel));
    };
    co_return co_await Run<std::unique_ptr<ResponseStream>>(std::move(r), true, take);
  }

  asio::awaitable<Result<UpgradeResult>> DoUpgrade(Request r) {
    if (shut_down_.load()) co_return Fail(r, "transport is shut down");
    if (r.cancel && r.cancel->cancelled()) co_return Cancelled();
    co_await Throttle();
    auto cred = co_await creds_.Get(false, 0);
    if (!cred) co_return Fail(r, cred.error().what()).WithCode(zx::ErrorCode::kUnauthorized);
    if (auto s = ApplyCredential(*cred); !s) co_return Fail(r, s.error().what());
    auto conn = co_await Connect(TimeoutOf(r), Url(r.target));
    if (!conn) co_return Fail(r, conn.error().message());
    auto c = *conn;
    auto timeout = TimeoutOf(r);
    if (timeout.count() > 0) c->lowest().expires_after(timeout);
    error_code ec = co_await WriteRequest(*c, r, *cred);
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t{64} << 20);
    if (!ec) {
      if (c->tls) {
        std::tie(ec, std::ignore) = co_await http::async_read_header(
            *c->tls, c->buffer, parser, asio::as_tuple(asio::use_awaitable));
      } else {
        std::tie(ec, std::ignore) = co_await http::async_read_header(
            *c->tcp, c->buffer, parser, asio::as_tuple(asio::use_awaitable));
      }
    }
    if (!ec && parser.get().result_int() != 101) {
      if (c->tls) {
        std::tie(ec, std::ignore) = co_await http::async_read(*c->tls, c->buffer, parser,
                                                              asio::as_tuple(asio::use_awaitable));
      } else {
        std::tie(ec, std::ignore) = co_await http::async_read(*c->tcp, c->buffer, parser,
                                                              asio::as_tuple(asio::use_awaitable));
      }
    }
    if (ec) {
      c->Close();
      if (ec == beast::error::timeout)
        co_return Fail(r, "i/o timeout").WithCode(zx::ErrorCode::kDeadlineExceeded);
      co_return Fail(r, ErrorText(ec));
    }
    UpgradeResult out;
    out.response.status = parser.get().result_int();
    out.response.headers = parser.get().base();
    if (out.response.status != 101) {
      out.response.body = std::move(parser.get().body());
      c->Close();
      co_return out;
    }
    out.stream = std::make_unique<UpgradedImpl>(strand_, c, out.response.headers);
    co_return out;
  }

  asio::awaitable<Result<std::unique_ptr<WebSocket>>> DoDial(
      std::string target, std::vector<std::string> protocols,
      std::vector<std::pair<std::string, std::string>> headers,
      std::shared_ptr<Cancellation> cancel) {
    Request r;
    r.target = target;
    r.headers = headers;
    r.cancel = cancel;
    if (shut_down_.load()) co_return Fail(r, "transport is shut down");
    if (cancel && cancel->cancelled()) co_return Cancelled();
    co_await Throttle();
    bool refreshed = false;
    std::uint64_t seen = 0;
    for (;;) {
      auto cred = co_await creds_.Get(refreshed, seen);
      if (!cred) co_return Fail(r, cred.error().what()).WithCode(zx::ErrorCode::kUnauthorized);
      if (auto s = ApplyCredential(*cred); !s) co_return Fail(r, s.error().what());
      auto conn = co_await Connect(config_.timeout, Url(target));
      if (!conn) co_return Fail(r, conn.error().message());
      std::string protocol_list;
      for (const auto& p : protocols) protocol_list += (protocol_list.empty() ? "" : ", ") + p;
      auto decorate = [this, &r, cred = *cred, protocol_list](websocket::request_type& req) {
        AddHeaders(req.base(), r, cred);
        req.erase(http::field::accept);
        if (!protocol_list.empty()) req.set(http::field::sec_websocket_protocol, protocol_list);
      };
      websocket::response_type res;
      error_code ec;
      std::string chosen;
      std::unique_ptr<WebSocket> out;
      auto handshake = [&](auto ws) -> asio::awaitable<void> {
        ws->set_option(websocket::stream_base::decorator(decorate));
        websocket::stream_base::timeout opt =
            websocket::stream_base::timeout::suggested(beast::role_type::client);
        opt.handshake_timeout =
            config_.timeout.count() > 0
                ? std::chrono::duration_cast<std::chrono::seconds>(config_.timeout)
                : std::chrono::seconds(30);
        ws->set_option(opt);
        ws->read_message_max(64 << 20);
        beast::get_lowest_layer(*ws).expires_never();
        auto [e] =
            co_await ws->async_handshake(res, target_.host_header, config_.api_prefix + target,
                                         asio::as_tuple(asio::use_awaitable));
        ec = e;
        if (!e) {
          chosen = std::string(res[http::field::sec_websocket_protocol]);
          using Ws = typename decltype(ws)::element_type;
          out = std::make_unique<WebSocketImpl<Ws>>(strand_, std::move(ws), chosen, cancel);
        }
      };
      if ((*conn)->tls)
        co_await handshake(
            std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(
                std::move(*(*conn)->tls)));
      else
        co_await handshake(
            std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(*(*conn)->tcp)));
      if (!ec) {
        if (!protocols.empty() && !chosen.empty() &&
            std::find(protocols.begin(), protocols.end(), chosen) == protocols.end())
          co_return Fail(
              r, "the server chose the sub-protocol \"" + chosen + "\", which was not offered");
        co_return std::move(out);
      }
      if (ec == websocket::error::upgrade_declined) {
        unsigned status = res.result_int();
        if (status == 401 && creds_.uses_exec() && !refreshed) {
          refreshed = true;
          seen = cred->generation;
          continue;
        }
        Error api = ApiErrorFromResponse(status, res.body());
        co_return Error(api.message() + " (upgrade refused with " + std::to_string(status) + ")")
            .WithCodeOf(api);
      }
      if (cancel && cancel->cancelled()) co_return Cancelled();
      co_return Fail(r, "websocket handshake: " + ErrorText(ec));
    }
  }

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  const RestConfig config_;
  const Endpoint target_;
  const std::optional<Endpoint> proxy_;
  // The members below are used on strand_ only.
  std::shared_ptr<ssl::context> ssl_;
  std::uint64_t tls_generation_ = 0;
  std::deque<std::shared_ptr<Conn>> idle_;
  std::map<Conn*, std::weak_ptr<Conn>> active_;
  // Thread-safe members.
  CredentialSource creds_;
  RateLimiter limiter_;
  std::atomic<bool> shut_down_{false};
};

StreamImpl::StreamImpl(std::shared_ptr<TransportImpl> t, std::shared_ptr<Conn> c,
                       std::unique_ptr<http::response_parser<http::buffer_body>> p,
                       std::shared_ptr<Cancellation> cancel)
    : t_(std::move(t)), conn_(std::move(c)), parser_(std::move(p)), cancel_(std::move(cancel)) {
  conn_weak_ = conn_;
  lease_ = conn_->Lease();
  status_ = parser_->get().result_int();
  headers_ = parser_->get().base();
  done_ = parser_->is_done();
  keep_alive_ = parser_->get().keep_alive();
  if (!done_ && !parser_->chunked() && parser_->content_length()) {
    left_ = *parser_->content_length();
    // The size is known: read it in pieces as large as allowed from the start.
    piece_ =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(*left_, kStreamChunk, kStreamChunkMax));
  }
  if (cancel_) {
    cancel_id_ =
        cancel_->Register([flag = cancelled_, weak = conn_weak_, s = t_->strand(), lease = lease_] {
          flag->store(true);
          CloseOnHome(weak, s, lease);
        });
  }
  if (done_) Release(keep_alive_);
}

StreamImpl::~StreamImpl() {
  if (cancel_ && cancel_id_) cancel_->Unregister(cancel_id_);
  if (conn_) Release(false);  // not read to the end: the connection cannot be reused
}

void StreamImpl::Cancel() {
  cancelled_->store(true);
  CloseOnHome(conn_weak_, t_->strand(), lease_);
}

void StreamImpl::Release(bool reusable) {
  done_ = true;
  std::shared_ptr<Conn> conn = std::move(conn_);
  conn_.reset();
  {
    // Back on the transport's strand from here on.
    std::lock_guard lock(conn->home_mu);
    conn->home = {};
  }
  asio::post(t_->strand(),
             [t = t_, conn = std::move(conn), reusable] { t->Release(conn, reusable); });
}

char* StreamImpl::Room(std::size_t n) {
  if (buf_size_ < n) {
    buf_ = std::make_unique_for_overwrite<char[]>(n);
    buf_size_ = n;
  }
  return buf_.get();
}

asio::awaitable<Result<std::string>> StreamImpl::Read() {
  auto piece = co_await ReadView();
  if (!piece) co_return piece.error();
  co_return std::string(*piece);
}

asio::awaitable<Result<std::string_view>> StreamImpl::ReadView() {
  if (done_ || !conn_) co_return std::string_view();
  if (cancelled_->load()) co_return Cancelled();
  if (left_ && conn_->buffer.size() > 0) co_return TakeBuffered();
  try {
    if (!adopted_) Adopt(co_await asio::this_coro::executor);
    if (adopted_) co_return co_await ReadPiece();
    co_return co_await On(t_->strand(), ReadPiece());
  } catch (const std::exception& e) {
    co_return Error(std::string("reading the response body: ") + e.what());
  }
}

void StreamImpl::Adopt(const asio::any_io_executor& reader) {
  if (reader.target<asio::strand<asio::io_context::executor_type>>() ||
      reader.target<asio::strand<asio::any_io_executor>>()) {
    std::lock_guard lock(conn_->home_mu);
    conn_->home = reader;
    adopted_ = true;
  }
}

bool StreamImpl::CanSplice() const {
  return !done_ && conn_ && conn_->tcp && left_ && *left_ > 0 && conn_->buffer.size() == 0;
}

asio::awaitable<Result<std::size_t>> StreamImpl::SpliceTo(int pipe_fd, std::size_t max) {
  if (!CanSplice()) co_return Error("this body cannot be spliced").WithCode(zx::ErrorCode::kState);
  if (cancelled_->load()) co_return Cancelled();
  try {
    if (!adopted_) Adopt(co_await asio::this_coro::executor);
    if (adopted_) co_return co_await SplicePiece(pipe_fd, max);
    co_return co_await On(t_->strand(), SplicePiece(pipe_fd, max));
  } catch (const std::exception& e) {
    co_return Error(std::string("reading the response body: ") + e.what());
  }
}

asio::awaitable<Result<std::size_t>> StreamImpl::SplicePiece(int pipe_fd, std::size_t max) {
  auto& socket = conn_->tcp->socket();
  error_code ec;
  // splice() waits on a blocking socket; the wait belongs to the reactor.
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  if (ec) co_return Error("reading the response body: " + ErrorText(ec));
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(max, *left_));
  for (;;) {
    const SpliceResult r = SpliceSome(socket.native_handle(), pipe_fd, want);
    if (r.bytes > 0) {
      *left_ -= r.bytes;
      if (*left_ == 0) Release(keep_alive_);
      co_return r.bytes;
    }
    if (r.error == 0)
      co_return Error("reading the response body: " + ErrorText(http::error::partial_message));
    if (r.error != EAGAIN && r.error != EWOULDBLOCK) {
      if (cancelled_->load()) co_return Cancelled();
      co_return Error(std::string("reading the response body: ") + std::strerror(r.error));
    }
    std::tie(ec) =
        co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (cancelled_->load()) co_return Cancelled();
      co_return Error("reading the response body: " + ErrorText(ec));
    }
  }
}

std::string_view StreamImpl::TakeBuffered() {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(conn_->buffer.size(), *left_));
  char* room = Room(n);
  std::memcpy(room, conn_->buffer.data().data(), n);
  conn_->buffer.consume(n);
  *left_ -= n;
  if (*left_ == 0) Release(keep_alive_);
  return std::string_view(room, n);
}

asio::awaitable<Result<std::string_view>> StreamImpl::ReadKnownLength() {
  if (conn_->buffer.size() > 0) co_return TakeBuffered();
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_, *left_));
  char* room = Room(want);
  error_code ec;
  std::size_t n = 0;
  if (conn_->tls) {
    std::tie(ec, n) = co_await conn_->tls->async_read_some(asio::buffer(room, want),
                                                           asio::as_tuple(asio::use_awaitable));
  } else {
    std::tie(ec, n) = co_await conn_->tcp->async_read_some(asio::buffer(room, want),
                                                           asio::as_tuple(asio::use_awaitable));
  }
  if (ec) {
    if (cancelled_->load()) co_return Cancelled();
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
      ec = http::error::partial_message;
    co_return Error("reading the response body: " + ErrorText(ec));
  }
  if (n == want && want == piece_ && piece_ < kStreamChunkMax) piece_ *= 2;
  *left_ -= n;
  if (*left_ == 0) Release(keep_alive_);
  co_return std::string_view(room, n);
}

asio::awaitable<Result<std::string_view>> StreamImpl::ReadPiece() {
  if (left_) co_return co_await ReadKnownLength();
  // Beast sizes each socket read by the free capacity of the connection buffer (512 bytes at
  // least), so give it room for a whole chunk; otherwise a large body arrives 512 bytes a read.
  if (conn_->buffer.capacity() < kStreamChunk) conn_->buffer.reserve(kStreamChunk);
  for (;;) {
    const std::size_t size = piece_;
    char* room = Room(size);
    auto& body = parser_->get().body();
    body.data = room;
    body.size = size;
    error_code ec;
    if (conn_->tls) {
      auto [e, n] = co_await http::async_read_some(*conn_->tls, conn_->buffer, *parser_,
                                                   asio::as_tuple(asio::use_awaitable));
      ec = e;
    } else {
      auto [e, n] = co_await http::async_read_some(*conn_->tcp, conn_->buffer, *parser_,
                                                   asio::as_tuple(asio::use_awaitable));
      ec = e;
    }
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (cancelled_->load()) co_return Cancelled();
      co_return Error("reading the response body: " + ErrorText(ec));
    }
    const std::size_t got = size - parser_->get().body().size;
    if (got == size && piece_ < kStreamChunkMax) {
      piece_ *= 2;
      conn_->buffer.reserve(std::min<std::size_t>(piece_, 64 * 1024));
    }
    if (parser_->is_done()) Release(parser_->get().keep_alive());
    if (got > 0) co_return std::string_view(room, got);
    if (done_) co_return std::string_view();
  }
}

}  // namespace

Result<std::shared_ptr<Transport>> Transport::Create(asio::any_io_executor executor,
                                                     RestConfig config) {
  auto target = ParseEndpoint(config.host, "server URL");
  if (!target) return target.error();
  std::optional<Endpoint> proxy;
  if (!config.proxy_url.empty()) {
    auto p = ParseEndpoint(config.proxy_url, "proxy-url");
    if (!p) return p.error();
    if (p->tls)
      return Error("proxy-url \"" + config.proxy_url +
                   "\": proxies reached over TLS are not supported; use an http:// proxy URL");
    proxy = *p;
  }
  std::shared_ptr<ssl::context> ctx;
  if (target->tls) {
    try {
      ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
      if (auto s = TransportImpl::ConfigureTls(*ctx, config.tls, "", ""); !s) return s.error();
    } catch (const std::exception& e) {
      return Error(std::string("tls setup: ") + e.what());
    }
  }
  return std::shared_ptr<Transport>(std::make_shared<TransportImpl>(
      executor, std::move(config), std::move(*target), std::move(proxy), std::move(ctx)));
}

}  // namespace zx::kube
