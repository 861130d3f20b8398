#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "zx/base/result.h"
#include "zx/kube/rest_config.h"

namespace zx::kube {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// A cancellation handle shared between a caller and the requests it starts. Cancel() is
// thread-safe: every exchange registered with it is closed, and its pending operation ends with
// an error whose code() is kCancelled. Requests started after Cancel() fail at once.
class Cancellation {
 public:
  void Cancel();
  bool cancelled() const;
  // Registers `fn`, run once on Cancel() (at once when already cancelled). The id unregisters.
  std::uint64_t Register(std::function<void()> fn);
  void Unregister(std::uint64_t id);

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;                                            // guarded by mu_
  std::uint64_t next_ = 1;                                            // guarded by mu_
  std::vector<std::pair<std::uint64_t, std::function<void()>>> fns_;  // guarded by mu_
};

// A source of a streamed request body: each call gives the next chunk, an empty chunk ends it.
using BodySource = std::function<asio::awaitable<Result<std::string>>()>;

struct Request {
  http::verb method = http::verb::get;
  // Path and query relative to the server (the transport adds the server URL's path prefix),
  // built with ApiPath and Query.
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // Accept, Content-Type, ...
  std::string body;
  // When set, the body is sent chunked from this source and `body` is ignored.
  BodySource body_source;
  // Whole-exchange limit for Send, and the limit up to the response headers for Open.
  // Unset: the configuration's timeout. Zero: none.
  std::optional<std::chrono::milliseconds> timeout;
  std::shared_ptr<Cancellation> cancel;
};

struct Response {
  unsigned status = 0;
  http::fields headers;
  std::string body;
};

// A response whose body is read as it arrives (watches, logs, proxied answers). No time-out
// applies after the headers. Not thread-safe except Cancel().
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual unsigned status() const = 0;
  virtual const http::fields& headers() const = 0;
  // The next piece of the body as soon as any bytes arrive; an empty string at the end.
  virtual asio::awaitable<Result<std::string>> Read() = 0;
  // Read, with the piece left in a buffer of the stream's own, valid until the next call or the
  // stream's end: a caller that passes the body on writes it from there without a copy.
  virtual asio::awaitable<Result<std::string_view>> ReadView();
  // For a relay that moves the body with splice (zx/base/splice.h): true while the rest of the
  // body can go from the socket into a pipe as it is (a plain-TCP body of known length, none of
  // it buffered yet). Calls of Read and SpliceTo may alternate.
  virtual bool CanSplice() const { return false; }
  // Moves the next bytes of the body (at most `max`, as soon as any arrive) from the socket into
  // the pipe `pipe_fd`, which must be empty. Only while CanSplice().
  virtual asio::awaitable<Result<std::size_t>> SpliceTo(int pipe_fd, std::size_t max);
  // Ends the exchange; a pending Read ends with code() kCancelled. Thread-safe.
  virtual void Cancel() = 0;
  // Reads the rest of the body, failing past `limit` bytes.
  asio::awaitable<Result<std::string>> ReadAll(std::size_t limit = 64 << 20);

 private:
  std::string view_piece_;  // the piece of the default ReadView
};

struct WebSocketMessage {
  std::string data;
  bool binary = true;
};

// A connection the server switched to another protocol ("101 Switching Protocols"), as raw
// bytes both ways: what a reverse proxy relays for SPDY or WebSocket upgrades. One Read and one
// Write may be in flight at a time.
class UpgradedStream {
 public:
  virtual ~UpgradedStream() = default;
  virtual const http::fields& headers() const = 0;  // the 101 answer's headers
  // The next bytes from the server; an empty string once it closed its side.
  virtual asio::awaitable<Result<std::string>> Read() = 0;
  virtual asio::awaitable<Status> Write(std::string data) = 0;
  // Closes our sending side (the server sees the end of the stream).
  virtual asio::awaitable<Status> CloseWrite() = 0;
  // Closes the socket; pending operations end with code() kCancelled. Thread-safe.
  virtual void Cancel() = 0;
};

// An upgraded connection to the API server. One Read and one Write may be in flight at a time;
// writes from several tasks are queued by the implementation.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The sub-protocol the server chose ("" when none).
  virtual const std::string& subprotocol() const = 0;
  // The next message; after the peer's close frame an error with code() kClosed whose text
  // holds the close code and reason.
  virtual asio::awaitable<Result<WebSocketMessage>> Read() = 0;
  virtual asio::awaitable<Status> Write(std::string data, bool binary = true) = 0;
  virtual asio::awaitable<Status> Close(std::uint16_t code = 1000, std::string reason = "") = 0;
  // Sends a ping control frame with an empty payload, queued behind the writes in flight.
  // (Not pure, so that test doubles need not provide it: the default fails.)
  virtual asio::awaitable<Status> Ping();
  // Closes the socket at once; pending operations end with code() kCancelled. Thread-safe.
  virtual void Cancel() = 0;
  // The close code the peer sent (0 until then).
  virtual std::uint16_t close_code() const = 0;
};

// The transport of one RestConfig: a pool of keep-alive connections (plain, TLS, or through a
// CONNECT proxy), authentication (basic, bearer token and token file, exec plugins with their
// cache and one refresh on 401), impersonation headers, the client-side rate limiter and
// time-outs. Thread-safe; all I/O runs on the executor given at creation.
//
// Kept connections, which servers and the load balancers in front of them close after their
// own idle time:
//   - Send and Open take the most recently used idle connection. One that the peer closed, or
//     that holds bytes nobody asked for, is noticed without waiting and closed instead; so is
//     one idle for longer than config().idle_conn_timeout.
//   - A request that fails on a kept connection the server closed or reset before any byte of
//     the answer came is sent once more, on a new connection, when a repeat is safe: its method
//     is GET, HEAD, OPTIONS, PUT or DELETE (and its body is not streamed from a BodySource), or
//     none of its bytes went out. Otherwise, and on a new connection, the failure is the
//     answer. This is the only retry of its kind: callers add none of their own.
//   - WebSocket dials and upgrades always open a connection of their own.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // Fails only on settings that can never work (an unparsable host or proxy URL, unreadable
  // TLS files, bad PEM). Credentials are not fetched here.
  static Result<std::shared_ptr<Transport>> Create(asio::any_io_executor executor,
                                                   RestConfig config);
  virtual ~Transport() = default;

  virtual const RestConfig& config() const = 0;
  virtual asio::any_io_executor executor() const = 0;

  // One whole exchange. Non-2xx answers are returned as responses, not errors; transport
  // failures are errors ("Get \"https://h/api\": connection refused"). A 401 when an exec
  // plugin supplied the credential runs the plugin once more and retries once.
  virtual asio::awaitable<Result<Response>> Send(Request request) = 0;
  // Sends the request and returns once the response headers are in; the body is read from the
  // stream. The connection returns to the pool when the body was read to its end.
  virtual asio::awaitable<Result<std::unique_ptr<ResponseStream>>> Open(Request request) = 0;
  // A WebSocket upgrade of `target` (path and query) offering `subprotocols` in order, with the
  // same TLS, proxy, authentication and impersonation. A refused upgrade is the typed API
  // error of its answer (for example reason() "BadRequest" or "Forbidden").
  virtual asio::awaitable<Result<std::unique_ptr<WebSocket>>> DialWebSocket(
      std::string target, std::vector<std::string> subprotocols,
      std::vector<std::pair<std::string, std::string>> headers = {},
      std::shared_ptr<Cancellation> cancel = nullptr) = 0;

  // Sends a request that asks for an upgrade (the caller sets "Connection: Upgrade" and
  // "Upgrade: ..." headers, which pass unchanged). A 101 answer gives the raw stream; any other
  // answer is returned whole as `response` with no stream.
  struct UpgradeResult {
    Response response;  // status and headers (and the body when not 101)
    std::unique_ptr<UpgradedStream> stream;
  };
  // (Not pure, so that test doubles of the transport need not provide it.)
  virtual asio::awaitable<Result<UpgradeResult>> Upgrade(Request request);

  // Closes pooled connections and cancels open streams. Later requests fail.
  virtual void Shutdown() = 0;
};

// An io_context with its own threads, for tests, tools and blocking callers.
class IoThread {
 public:
  explicit IoThread(int threads = 1);
  // Waits until no work is left on the context: end or stop its tasks first.
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  asio::any_io_executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }

  // Runs a coroutine on this context and waits for its result. Never call it from one of the
  // context's own threads.
  template <typename T>
  T Run(asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    return std::move(*asio::co_spawn(context_, wrapped(std::move(task)), asio::use_future).get());
  }

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace zx::kube
