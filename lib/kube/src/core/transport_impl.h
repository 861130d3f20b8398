#pragma once

// What the files of the transport share: TransportImpl, its streamed responses and the helpers
// its parts use. The transport's code is split by job:
//   transport.cpp        requests (Send, Open, a second try on a new connection), and
//                        Transport::Create;
//   response_stream.cpp  streamed response bodies (StreamImpl): reading, splicing, cancelling;
//   connection_pool.cpp  connecting (through a proxy or not), the idle pool, release, shut-down;
//   transport_tls.cpp    the TLS context and identity, and the TLS step of connecting;
//   rate_limiter.cpp     the client-side rate limit;
//   websocket_dial.cpp   WebSocket dialing and protocol upgrades, and their streams.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection_pool.h"
#include "credentials.h"
#include "rate_limiter.h"
#include "zx/kube/transport.h"

namespace zx::kube::transport_internal {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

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

Error Cancelled();

std::string MethodWord(http::verb v);

struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;  // host[:port] as in the URL
  std::string userinfo;     // "user:password" of a proxy URL, decoded
};

Result<Endpoint> ParseEndpoint(const std::string& url_text, const char* what);

// The text of a socket or TLS error, as the system's messages word it.
std::string ErrorText(const error_code& ec);

// Size of the first piece of a streamed response body, and of the socket reads that fill it.
// While reads fill their piece, the pieces grow up to kStreamChunkMax: a large body moves in a few
// big pieces, a trickle of watch events keeps small buffers.
constexpr std::size_t kStreamChunk = 16 * 1024;
constexpr std::size_t kStreamChunkMax = 256 * 1024;

// The transport. Its members marked below are used on strand_ only.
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

  asio::awaitable<Result<Response>> Send(Request request) override;
  asio::awaitable<Result<std::unique_ptr<ResponseStream>>> Open(Request request) override;
  asio::awaitable<Result<std::unique_ptr<WebSocket>>> DialWebSocket(
      std::string target, std::vector<std::string> subprotocols,
      std::vector<std::pair<std::string, std::string>> headers,
      std::shared_ptr<Cancellation> cancel) override;
  asio::awaitable<Result<UpgradeResult>> Upgrade(Request request) override;
  void Shutdown() override;

  // Runs on the strand.
  void Release(std::shared_ptr<Conn> conn, bool reusable);
  asio::strand<asio::any_io_executor>& strand() { return strand_; }

  // Sets up a client context from the TLS configuration; a client certificate of an exec
  // credential (`cert_pem`, `key_pem`), when given, replaces the configured one.
  static Status ConfigureTls(ssl::context& ctx, const TlsConfig& tls, const std::string& cert_pem,
                             const std::string& key_pem);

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
  Status ApplyCredential(const Credential& cred);

  // Connects (through the proxy when there is one) and does the TLS handshake.
  asio::awaitable<Result<std::shared_ptr<Conn>>> Connect(std::chrono::milliseconds timeout,
                                                         const std::string& url_for_text);
  // The TLS step of Connect: takes over the connected socket `tcp`, names and checks the
  // server, and does the handshake.
  asio::awaitable<Result<std::shared_ptr<Conn>>> StartTls(std::shared_ptr<Conn> conn,
                                                          beast::tcp_stream& tcp);
  // A connection for one attempt: an idle pooled one that is still open (`reused`), else a new
  // one; always a new one when `fresh`.
  asio::awaitable<Result<std::shared_ptr<Conn>>> Acquire(const Request& r, bool fresh,
                                                         bool& reused);
  // Closes the idle connections unused for longer than the configuration's idle_conn_timeout.
  void DropExpired(std::chrono::steady_clock::time_point now);

  void AddHeaders(http::fields& f, const Request& r, const Credential& cred);

  // Waits for the rate limiter's token.
  asio::awaitable<void> Throttle();

  // The bytes of the request head: request line, headers and the body's framing.
  std::string RequestHead(const Request& r, const Credential& cred);

  // Writes the request head and body: the error code of the first failed step, and how many
  // bytes went out before it.
  struct Written {
    error_code ec;
    std::size_t bytes = 0;
  };
  asio::awaitable<Written> WriteRequest(Conn& conn, const Request& r, const Credential& cred);

  struct Exchange {
    std::shared_ptr<Conn> conn;
    std::unique_ptr<http::response_parser<http::buffer_body>> head;  // Open
    std::optional<http::response<http::string_body>> whole;          // Send
    bool reused = false;
  };

  // One attempt: connection, request, response (whole or headers only).
  asio::awaitable<Result<Exchange>> Attempt(const Request& r, const Credential& cred,
                                            bool headers_only,
                                            const std::shared_ptr<std::atomic<bool>>& cancelled);

  // The steps Send and Open share: the shut-down and cancel checks, the rate limiter, then
  // attempts with the credential. A 401 when an exec plugin supplied it runs the plugin once
  // more and tries again once. `take` turns an attempt into the answer, or gives nullopt when
  // told to retry (after letting go of the attempt's connection).
  template <typename T, typename Take>
  asio::awaitable<Result<T>> Run(Request r, bool headers_only, Take take);

  asio::awaitable<Result<Response>> DoSend(Request r);
  asio::awaitable<Result<std::unique_ptr<ResponseStream>>> DoOpen(Request r);
  asio::awaitable<Result<UpgradeResult>> DoUpgrade(Request r);
  asio::awaitable<Result<std::unique_ptr<WebSocket>>> DoDial(
      std::string target, std::vector<std::string> protocols,
      std::vector<std::pair<std::string, std::string>> headers,
      std::shared_ptr<Cancellation> cancel);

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

}  // namespace zx::kube::transport_internal
