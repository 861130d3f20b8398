#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zx/base/result.h"
#include "zx/http/request.h"
#include "zx/http/response.h"
#include "zx/http/task.h"

namespace zx::http {

class RawConnection;
class WebSocket;
struct WebSocketOptions;

namespace detail {
struct Connection;
}

class Exchange;

// Adds to the head of an answer what every answer carries (see Exchange::DecorateAnswers).
using AnswerDecorator = std::function<void(const Exchange&, Headers&)>;

// The path parameters of the matched route, in pattern order, with their raw (still
// percent-encoded) values.
struct PathParams {
  std::vector<std::pair<std::string, std::string>> raw;

  // The percent-decoded value of `name`, or "" when the route has no such parameter.
  std::string Get(std::string_view name) const;
  // The value as it appeared in the raw path. For "*path" this is the rest of the path from its
  // leading "/" on, exactly as received (a proxy passes this on unchanged).
  std::string_view GetRaw(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// One request and its answer. A handler answers in exactly one of four ways:
//   - Reply(): a complete response, sent when the handler returns (the common case);
//   - StartStream()/Write()/FinishStream(): a streamed response, each Write sent at once;
//   - AcceptWebSocket() (websocket.h): upgrade to a WebSocket;
//   - TakeOver(): the raw connection, after which the server no longer touches it.
// A handler that does none of these answers 200 with an empty body.
//
// An Exchange lives for the handler's call; do not keep references to it after the handler's
// coroutine ends.
class Exchange {
 public:
  Exchange(detail::Connection* connection, Request request);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  const PathParams& params() const { return params_; }
  // The decoded value of path parameter `name` ("" when absent).
  std::string Param(std::string_view name) const { return params_.Get(name); }
  // The route pattern that matched ("/api/v1/contexts/:name"), "" when none.
  const std::string& route() const { return route_; }

  // Sets the reply. A later Reply() replaces an earlier one. Ignored (returns false) once a
  // stream, an upgrade or a take-over has begun.
  bool Reply(Response response);
  const Response* reply() const { return has_reply_ ? &reply_ : nullptr; }

  // Sends the status line and headers now. Without a Content-Length header the body is sent
  // chunked; with one, the bytes are sent as they are. Each Write goes to the socket before it
  // completes. Errors come from the socket (a client that went away).
  Task<Status> StartStream(int status, Headers headers);
  Task<Status> Write(std::string_view data);
  Task<Status> FinishStream();
  // For a body of known length relayed with splice (zx/base/splice.h): true while the stream's
  // bytes can go to the socket straight from a pipe. WriteFromPipe sends exactly `n` bytes that
  // the pipe holds, after a head still held back.
  bool CanWriteFromPipe() const;
  Task<Status> WriteFromPipe(int pipe_fd, std::size_t n);
  // Ends a started stream without its proper end: the connection is closed after the handler,
  // so the client sees a cut reply instead of a complete one (a relayed upstream that failed).
  void AbortStream() { stream_aborted_ = true; }
  bool stream_aborted() const { return stream_aborted_; }

  // Runs `fn` once, on the connection's executor, when the client closes the connection while
  // the handler still runs: it gave up waiting for a plain reply. Watching ends with the
  // exchange, or once the client sends further bytes (a pipelined request). Only for handlers
  // that answer with Reply(); a later call replaces the function.
  void OnClientGone(std::function<void()> fn);

  // Hands the connection over: the server forgets it and neither reads nor writes it again.
  // Bytes the client already sent beyond this request's body are the first bytes the
  // RawConnection reads. Graceful shutdown does not wait for a taken-over connection.
  Task<Result<std::unique_ptr<RawConnection>>> TakeOver();

  // Sets what every answer of this exchange carries, whoever makes it: a reply, a stream's head
  // and a WebSocket's switch get it from the server; a handler that takes the connection over
  // writes its own heads through DecorateAnswer. Set by middleware before the rest of the chain
  // runs; the decorator runs when each head is written, when the route is known.
  void DecorateAnswers(std::shared_ptr<const AnswerDecorator> decorator) {
    decorator_ = std::move(decorator);
  }
  void DecorateAnswer(Headers& headers) const {
    if (decorator_ && *decorator_) (*decorator_)(*this, headers);
  }

  // The status sent or about to be sent (0 before any reply), and the body bytes written so far.
  int status() const { return status_; }
  uint64_t bytes_written() const { return bytes_written_; }
  bool streaming() const { return streaming_; }
  bool finished_stream() const { return stream_finished_; }
  bool taken_over() const { return taken_over_; }
  bool answered() const { return has_reply_ || streaming_ || taken_over_; }

  // True when the body was larger than the server's limit; the router answers 413 then.
  bool body_too_large() const { return body_too_large_; }

  // Keeps this exchange out of the request log (RequestLogger): a refusal that outside input
  // can repeat without end, which its handler counts instead.
  void LeaveOutOfLog() { left_out_of_log_ = true; }
  bool left_out_of_log() const { return left_out_of_log_; }

  // Internal: used by the server and the WebSocket upgrade.
  struct GoneWatch;
  detail::Connection* connection() const { return connection_; }
  void SetRoute(std::string pattern, PathParams params);
  void MarkUpgraded(int status);
  void SetBodyTooLarge() { body_too_large_ = true; }
  Response TakeReply() {
    has_reply_ = false;
    return std::move(reply_);
  }

 private:
  detail::Connection* connection_;
  std::shared_ptr<GoneWatch> gone_watch_;
  std::shared_ptr<const AnswerDecorator> decorator_;
  Request request_;
  PathParams params_;
  std::string route_;
  Response reply_;
  bool has_reply_ = false;
  bool streaming_ = false;
  bool stream_chunked_ = false;
  bool stream_finished_ = false;
  bool stream_aborted_ = false;
  bool taken_over_ = false;
  bool body_too_large_ = false;
  bool left_out_of_log_ = false;
  int status_ = 0;
  uint64_t bytes_written_ = 0;
};

}  // namespace zx::http
