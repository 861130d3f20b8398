#include "zx/kube/transport.h"

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <mutex>

#include "credentials.h"
#include "transport_impl.h"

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

std::string TransportImpl::RequestHead(const Request& r, const Credential& cred) {
  // The body is only looked at here, for its framing: it goes out after the head, as it is.
  using Body = http::span_body<const char>;
  http::request<Body> req{r.method, config_.api_prefix + r.target, 11};
  AddHeaders(req.base(), r, cred);
  if (r.body_source) {
    req.chunked(true);
  } else if (!r.body.empty() || r.method == http::verb::post || r.method == http::verb::put ||
             r.method == http::verb::patch) {
    req.body() = Body::value_type(r.body.data(), r.body.size());
    req.prepare_payload();
  }
  http::request_serializer<Body> sr{req};
  sr.split(true);
  std::string out;
  error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      for (auto b : beast::buffers_range_ref(buffers))
        out.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

// The most that goes out as one write of head and body together: one TLS record.
constexpr size_t kOneWriteLimit = 16 * 1024;

asio::awaitable<TransportImpl::Written> TransportImpl::WriteRequest(Conn& conn, const Request& r,
                                                                    const Credential& cred) {
  // The head is made here, outside the coroutine frames, and leaves with the body in one write.
  const std::string head = RequestHead(r, cred);
  auto write = [&](auto& stream) -> asio::awaitable<Written> {
    Written out;
    if (!r.body_source && head.size() + r.body.size() <= kOneWriteLimit) {
      const std::array<asio::const_buffer, 2> both{asio::buffer(head), asio::buffer(r.body)};
      auto [ec, n] = co_await asio::async_write(stream, both, asio::as_tuple(asio::use_awaitable));
      out.ec = ec;
      out.bytes = n;
      co_return out;
    }
    if (!r.body_source) {
      // A larger body is a write of its own: over TLS, one write of the head and a body past a
      // record's size stalled after the head, with the body never sent.
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head),
                                                asio::as_tuple(asio::use_awaitable));
      out.bytes = n;
      if (!ec) {
        auto [bec, bn] = co_await asio::async_write(stream, asio::buffer(r.body),
                                                    asio::as_tuple(asio::use_awaitable));
        ec = bec;
        out.bytes += bn;
      }
      out.ec = ec;
      co_return out;
    }
    auto [ec, n] =
        co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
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
  };
  if (conn.tls) co_return co_await write(*conn.tls);
  co_return co_await write(*conn.tcp);
}

namespace {

// Interim heads (1xx) read past before the final answer's: as many as any server sends, and
// few enough that one which sends them without end is found out at once.
constexpr int kMaxInterimHeads = 8;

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
    bool too_many_interim = false;
    if (!ec) {
      auto read = [&](auto& stream) -> asio::awaitable<error_code> {
        // Beast sizes each socket read by the buffer's free room (512 bytes at least): with
        // room for a small answer whole, its head and body come in one read.
        if (x.conn->buffer.capacity() < kStreamChunk) x.conn->buffer.reserve(kStreamChunk);
        // An interim head (100 Continue, 103 Early Hints) is not the answer: it is read past,
        // and the final head follows on the same connection. 101 is final. A server that sends
        // more of them than any answer needs is cut off, or it would hold the request for good.
        auto interim = [](unsigned status) {
          return status >= 100 && status < 200 && status != 101;
        };
        if (headers_only) {
          for (int heads = 0;; ++heads) {
            if (heads > kMaxInterimHeads) {
              too_many_interim = true;
              co_return error_code(beast::http::error::bad_status);
            }
            x.head = std::make_unique<http::response_parser<http::buffer_body>>();
            x.head->body_limit(boost::none);
            if (r.method == http::verb::head) x.head->skip(true);
            auto [e, n] = co_await http::async_read_header(stream, x.conn->buffer, *x.head,
                                                           asio::as_tuple(asio::use_awaitable));
            got_bytes = got_bytes || n > 0 || x.conn->buffer.size() > 0;
            if (e || !interim(x.head->get().result_int())) co_return e;
          }
        }
        for (int heads = 0;; ++heads) {
          if (heads > kMaxInterimHeads) {
            too_many_interim = true;
            co_return error_code(beast::http::error::bad_status);
          }
          http::response_parser<http::string_body> parser;
          parser.body_limit(std::uint64_t{4} << 30);
          if (r.method == http::verb::head) parser.skip(true);
          auto [e, n] = co_await http::async_read(stream, x.conn->buffer, parser,
                                                  asio::as_tuple(asio::use_awaitable));
          got_bytes = got_bytes || n > 0 || x.conn->buffer.size() > 0 || parser.got_some();
          if (e) co_return e;
          if (interim(parser.get().result_int())) continue;
          x.whole.emplace(parser.release());
          co_return e;
        }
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
    if (too_many_interim)
      co_return Fail(r, "more than " + std::to_string(kMaxInterimHeads) +
                            " interim (1xx) answers before the final one");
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
