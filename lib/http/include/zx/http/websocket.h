#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zx/base/result.h"
#include "zx/http/exchange.h"
#include "zx/http/request.h"
#include "zx/http/task.h"

namespace zx::http {

// Standard close codes.
namespace close_code {
inline constexpr uint16_t kNormal = 1000;
inline constexpr uint16_t kGoingAway = 1001;
inline constexpr uint16_t kProtocolError = 1002;
inline constexpr uint16_t kUnsupportedData = 1003;
inline constexpr uint16_t kNoStatus = 1005;
inline constexpr uint16_t kAbnormal = 1006;
inline constexpr uint16_t kInvalidPayload = 1007;
inline constexpr uint16_t kPolicyViolation = 1008;
inline constexpr uint16_t kTooBig = 1009;
inline constexpr uint16_t kInternalError = 1011;
}  // namespace close_code

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

struct WebSocketOptions {
  // Decides on the Origin header (which may be absent). Null accepts every origin. A refusal is
  // answered 403 with an empty body, before the handshake.
  std::function<bool(const Request&)> check_origin;
  // Picks one of the sub-protocols that the client offered (in the order offered), or none.
  // Null picks none. The choice is sent in Sec-WebSocket-Protocol.
  std::function<std::optional<std::string>(const std::vector<std::string>& offered)>
      select_subprotocol;
  // Extra headers for the 101 answer.
  Headers response_headers;
  // Larger incoming messages close the socket with 1009.
  size_t max_message_bytes = 32 * 1024 * 1024;
  // Send() refuses once this many bytes wait in the write queue.
  size_t max_queued_bytes = 64 * 1024 * 1024;
};

// The sub-protocols of a request's Sec-WebSocket-Protocol headers, in order.
std::vector<std::string> OfferedSubprotocols(const Request& request);

namespace detail {
struct WebSocketState;
}

// A server-side WebSocket. Reads come from one task at a time; Send, Ping and Close may be
// called from any task or thread: frames go through the socket's own write queue, in order.
class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  explicit WebSocket(std::unique_ptr<detail::WebSocketState> state);
  ~WebSocket();

  // The next message. When the peer closes, the error's code() is ErrorCode::kClosed and
  // close_code() tells the peer's code; other failures have the code "error".
  Task<Result<WebSocketMessage>> Read();

  // Queue a message or a control frame. An error means the socket is closing or closed, or the
  // queue is full.
  Status Send(WebSocketMessage message);
  Status SendText(std::string text) { return Send({false, std::move(text)}); }
  Status SendBinary(std::string bytes) { return Send({true, std::move(bytes)}); }
  Status Ping(std::string payload = {});
  // Sends a close frame after everything queued before it; later sends are refused.
  Status Close(uint16_t code = close_code::kNormal, std::string reason = {});

  // Waits until every frame queued so far has been written (or the socket failed).
  Task<Status> Flush();

  const std::string& subprotocol() const;
  // The close code the peer sent (0 before a close frame arrived).
  uint16_t close_code() const;
  std::string close_reason() const;
  bool is_open() const;

  // Internal to lib/http.
  detail::WebSocketState* state_for_server() { return state_.get(); }

 private:
  std::unique_ptr<detail::WebSocketState> state_;
};

// Upgrades the exchange's connection. A request that is no WebSocket upgrade is answered 400 and
// an origin refusal 403; both return an error (code "bad-request" or "forbidden"). After an
// upgrade the connection belongs to the WebSocket; the handler may keep serving it or hand the
// shared pointer to another owner and return. Graceful shutdown does not wait for WebSockets.
Task<Result<std::shared_ptr<WebSocket>>> AcceptWebSocket(Exchange& ex, WebSocketOptions options);

}  // namespace zx::http
