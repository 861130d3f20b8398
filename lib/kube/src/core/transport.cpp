#include "zx/kube/transport.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <cstring>
#include <mutex>

#include "credentials.h"
#include "transport_impl.h"
#include "zx/base/splice.h"

namespace zx::kube {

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

asio::awaitable<Status> WebSocket::Ping() {
  co_return Error("this WebSocket does not support pings");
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

namespace transport_internal {

using tcp = boost::asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// helpers

Error Cancelled() { return Error("request cancelled").WithCode(zx::ErrorCode::kCancelled); }

std::string MethodWord(http::verb v) {
  std::string s(http::to_string(v));
  for (std::size_t i = 1; i < s.size(); ++i) s[i] = static_cast<char>(std::tolower(s[i]));
  return s;
}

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
  // Out of descriptors: the socket itself could not be made.
  if (ec == boost::system::errc::too_many_files_open) return "socket: too many open files (EMFILE)";
  if (ec == boost::system::errc::too_many_files_open_in_system)
    return "socket: too many open files in system (ENFILE)";
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return "EOF";
  if (ec.category() == asio::error::get_ssl_category() ||
      ec.category() == ssl::error::get_stream_category()) {
    std::string m = ec.message();
    return "tls: " + m;
  }
  return ec.message();
}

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

// ---------------------------------------------------------------------------------------------
// the transport: requests

asio::awaitable<Result<Response>> TransportImpl::Send(Request request) {
  auto self = std::static_pointer_cast<TransportImpl>(shared_from_this());
  try {
    co_return co_await On(strand_, self->DoSend(std::move(request)));
  } catch (const std::exception& e) {
    co_return Error(std::string("request failed: ") + e.what());
  }
}

asio::awaitable<Result<std::unique_ptr<ResponseStream>>> TransportImpl::Open(Request request) {
  auto self = std::static_pointer_cast<TransportImpl>(shared_from_this());
  try {
    co_return co_await On(strand_, self->DoOpen(std::move(request)));
  } catch (const std::exception& e) {
    co_return Error(std::string("request failed: ") + e.what());
  }
}

void TransportImpl::AddHeaders(http::fields& f, const Request& r, const Credential& cred) {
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

asio::awaitable<TransportImpl::Written> TransportImpl::WriteRequest(Conn& conn, const Request& r,
                                                                    const Credential& cred) {
  auto write = [&](auto& stream) -> asio::awaitable<Written> {
    Written out;
    if (r.body_source) {
      http::request<http::empty_body> req{r.method, config_.api_prefix + r.target, 11};
      AddHeaders(req.base(), r, cred);
      req.chunked(true);
      http::request_serializer<http::empty_body> sr{req};
      auto [ec, n] =
          co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
      out.bytes += n;
      if (ec) {
        out.ec = ec;
        co_return out;
      }
      for (;;) {
        auto chunk = co_await r.body_source();
        if (!chunk) {
          out.ec = asio::error::make_error_code(asio::error::interrupted);
          co_return out;
        }
        if (chunk->empty()) break;
        auto [cec, cn] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(*chunk)),
                                                    asio::as_tuple(asio::use_awaitable));
        out.bytes += cn;
        if (cec) {
          out.ec = cec;
          co_return out;
        }
      }
      auto [lec, ln] = co_await asio::async_write(stream, http::make_chunk_last(),
                                                  asio::as_tuple(asio::use_awaitable));
      out.bytes += ln;
      out.ec = lec;
      co_return out;
    }
    http::request<http::string_body> req{r.method, config_.api_prefix + r.target, 11};
    AddHeaders(req.base(), r, cred);
    req.body() = r.body;
    if (!r.body.empty() || r.method == http::verb::post || r.method == http::verb::put ||
        r.method == http::verb::patch)
      req.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    out.ec = ec;
    out.bytes = n;
    co_return out;
  };
  if (conn.tls) co_return co_await write(*conn.tls);
  co_return co_await write(*conn.tcp);
}

namespace {

// Methods a server may receive twice with the effect of once.
bool Idempotent(http::verb v) {
  return v == http::verb::get || v == http::verb::head || v == http::verb::options ||
         v == http::verb::put || v == http::verb::delete_;
}

// Errors of a connection the server closed (or reset) under the request.
bool ClosedUnderUs(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

}  // namespace

asio::awaitable<Result<TransportImpl::Exchange>> TransportImpl::Attempt(
    const Request& r, const Credential& cred, bool headers_only,
    const std::shared_ptr<std::atomic<bool>>& cancelled) {
  // A second try, on a new connection, only after a reused one failed as below.
  for (int tries = 0; tries < 2; ++tries) {
    Exchange x;
    auto conn = co_await Acquire(r, /*fresh=*/tries > 0, x.reused);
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
    const Written written = co_await WriteRequest(*x.conn, r, cred);
    error_code ec = written.ec;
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
          got_bytes = n > 0 || x.conn->buffer.size() > 0;
          co_return e;
        }
        http::response_parser<http::string_body> parser;
        parser.body_limit(std::uint64_t{4} << 30);
        if (r.method == http::verb::head) parser.skip(true);
        auto [e, n] = co_await http::async_read(stream, x.conn->buffer, parser,
                                                asio::as_tuple(asio::use_awaitable));
        got_bytes = n > 0 || x.conn->buffer.size() > 0 || parser.got_some();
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
      co_return Fail(r,
                     "net/http: request canceled (Client.Timeout exceeded while awaiting headers)")
          .WithCode(zx::ErrorCode::kDeadlineExceeded);
    // A pooled connection the server closed while it sat idle, found out only now (the close
    // crossed the request): nothing of an answer came, so the server did not act on the
    // request, or acted on it in a way a repeat does not change. Sent once more, on a new
    // connection, when the request can be repeated: its method is idempotent and its body can
    // be sent again, or none of it went out.
    const bool repeatable = written.bytes == 0 || (Idempotent(r.method) && !r.body_source);
    if (!(x.reused && !got_bytes && repeatable && ClosedUnderUs(ec)))
      co_return Fail(r, ErrorText(ec));
  }
  co_return Fail(r, "connection closed by the server");  // (a new connection is never retried)
}

template <typename T, typename Take>
asio::awaitable<Result<T>> TransportImpl::Run(Request r, bool headers_only, Take take) {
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

asio::awaitable<Result<Response>> TransportImpl::DoSend(Request r) {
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

asio::awaitable<Result<std::unique_ptr<ResponseStream>>> TransportImpl::DoOpen(Request r) {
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

// ---------------------------------------------------------------------------------------------
// streamed responses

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

}  // namespace transport_internal

using transport_internal::Endpoint;
using transport_internal::ParseEndpoint;
using transport_internal::TransportImpl;
namespace ssl = boost::asio::ssl;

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
