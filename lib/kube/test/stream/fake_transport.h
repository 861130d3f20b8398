/*
 * Plays the server's part from queues that a test fills beforehand. Open takes the next body and
 * DialWebSocket the next script, and each gives the error "not scripted" when its queue is empty;
 * Send always does. Targets are recorded before the queue is looked at, so failed requests are
 * listed too. The test and the socket share a script, so the test can read what was written
 * through its own pointer. Nothing here locks or waits, so the test must not touch the queues and
 * records while another thread uses the transport.
 */
#pragma once

// An in-memory Transport for protocol tests: scripted response bodies and WebSocket messages,
// with every request and written message recorded.

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "zx/kube/transport.h"

namespace zx::kube::testing {

// A body delivered in the given pieces; an Error piece breaks the stream.
class ScriptedBody : public ResponseStream {
 public:
  ScriptedBody(unsigned status, std::vector<Result<std::string>> pieces)
      : status_(status), pieces_(pieces.begin(), pieces.end()) {}
  unsigned status() const override { return status_; }
  const http::fields& headers() const override { return headers_; }
  // An empty string means the end of the body. Pieces "ab" and an Error give "ab", then the error,
  // then empty strings. Cancelling comes first and hides the pieces that are left.
  asio::awaitable<Result<std::string>> Read() override {
    if (cancelled_) co_return Error("request cancelled").WithCode(zx::ErrorCode::kCancelled);
    if (pieces_.empty()) co_return std::string();
    Result<std::string> next = std::move(pieces_.front());
    pieces_.pop_front();
    co_return next;
  }
  void Cancel() override { cancelled_ = true; }

 private:
  unsigned status_;
  http::fields headers_;
  std::deque<Result<std::string>> pieces_;
  bool cancelled_ = false;
};

struct WebSocketScript {
  std::string chosen_protocol;
  std::vector<WebSocketMessage> incoming;  // then a close frame with `close_code`
  std::uint16_t close_code = 1000;
  std::vector<std::string> written;  // filled as the client writes
};

class ScriptedWebSocket : public WebSocket {
 public:
  // script_ is declared before incoming_ and so is set first, which the second initializer relies
  // on. The messages are copied: the script keeps its list, and later additions to it are not
  // delivered.
  explicit ScriptedWebSocket(std::shared_ptr<WebSocketScript> script)
      : script_(std::move(script)), incoming_(script_->incoming.begin(), script_->incoming.end()) {}
  const std::string& subprotocol() const override { return script_->chosen_protocol; }
  asio::awaitable<Result<WebSocketMessage>> Read() override {
    // Reads after the last message all fail with kClosed; the scripted code shows only in the
    // error's text.
    if (incoming_.empty()) {
      co_return Error("websocket closed with code " + std::to_string(script_->close_code))
          .WithCode(zx::ErrorCode::kClosed);
    }
    WebSocketMessage m = std::move(incoming_.front());
    incoming_.pop_front();
    co_return m;
  }
  asio::awaitable<Status> Write(std::string data, bool binary) override {
    // Only the bytes are kept, not whether the message was binary.
    script_->written.push_back(std::move(data));
    co_return Ok();
  }
  asio::awaitable<Status> Close(std::uint16_t, std::string) override { co_return Ok(); }
  void Cancel() override {}
  std::uint16_t close_code() const override { return 0; }

 private:
  std::shared_ptr<WebSocketScript> script_;
  std::deque<WebSocketMessage> incoming_;
};

class FakeTransport : public Transport {
 public:
  explicit FakeTransport(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Answers for Open, in order.
  std::deque<Result<std::unique_ptr<ResponseStream>>> bodies;
  // Answers for DialWebSocket, in order: a script, or an error (a refused upgrade).
  std::deque<Result<std::shared_ptr<WebSocketScript>>> sockets;
  std::vector<std::string> targets;               // every request's target, in order
  std::vector<std::vector<std::string>> offered;  // sub-protocols of each dial

  const RestConfig& config() const override { return config_; }
  asio::any_io_executor executor() const override { return executor_; }
  asio::awaitable<Result<Response>> Send(Request request) override {
    targets.push_back(request.target);
    co_return Error("not scripted");
  }
  asio::awaitable<Result<std::unique_ptr<ResponseStream>>> Open(Request request) override {
    targets.push_back(request.target);
    if (bodies.empty()) co_return Error("not scripted");
    auto next = std::move(bodies.front());
    bodies.pop_front();
    co_return next;
  }
  asio::awaitable<Result<std::unique_ptr<WebSocket>>> DialWebSocket(
      std::string target, std::vector<std::string> subprotocols,
      std::vector<std::pair<std::string, std::string>>, std::shared_ptr<Cancellation>) override {
    targets.push_back(target);
    offered.push_back(subprotocols);
    if (sockets.empty()) co_return Error("not scripted");
    auto next = std::move(sockets.front());
    sockets.pop_front();
    // A scripted error stands for a refused upgrade; the dial is still in targets and offered.
    if (!next.ok()) co_return next.error();
    co_return std::unique_ptr<WebSocket>(std::make_unique<ScriptedWebSocket>(*next));
  }
  void Shutdown() override {}

 private:
  asio::any_io_executor executor_;
  RestConfig config_;
};

}  // namespace zx::kube::testing
