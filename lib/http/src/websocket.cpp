/*
 * Upgrades an HTTP request to a WebSocket and carries messages both ways. AcceptWebSocket checks
 * the request, moves the stream out of the HTTP connection, takes over its tracker entry and
 * performs the handshake. Send, Ping and Close put frames in a queue under a mutex, and a single
 * Pump coroutine on the socket's strand writes them in order. Read and Flush move onto that strand
 * themselves. A failed read, a failed write or a written close frame marks the socket as failed,
 * after which new frames are refused.
 */
#include "zx/http/websocket.h"

#include <cctype>
#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "connection.h"

namespace zx::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;

namespace detail {

// The data is the message, the ping payload or the close reason, depending on the kind; code has a
// meaning for close frames alone.
struct WsFrame {
  enum class Kind { kText, kBinary, kPing, kClose } kind;
  std::string data;
  uint16_t code = 0;
};

struct WebSocketState {
  explicit WebSocketState(beast::tcp_stream stream) : ws(std::move(stream)) {}
  // The HTTP session leaves the entry alone once the connection is released, so it is removed
  // here. Until then, WaitEmpty in a shutdown counts this socket.
  ~WebSocketState() {
    if (tracker && entry) tracker->Remove(entry);
  }

  websocket::stream<beast::tcp_stream> ws;
  std::string subprotocol;
  size_t max_queued_bytes = 0;
  std::shared_ptr<Tracker> tracker;
  std::shared_ptr<TrackedEntry> entry;

  mutable std::mutex mu;
  std::deque<WsFrame> queue;  // guarded by mu
  // The sum of the data sizes in queue. A frame being written has already been taken off, so it no
  // longer counts towards the limit.
  size_t queued_bytes = 0;    // guarded by mu
  bool writing = false;       // guarded by mu: a pump task is running
  bool close_queued = false;  // guarded by mu
  bool failed = false;        // guarded by mu
  uint16_t peer_code = 0;     // guarded by mu
  std::string peer_reason;    // guarded by mu
  std::string write_error;    // guarded by mu
  // Flush waiters; touched only on the socket's strand.
  std::vector<std::shared_ptr<asio::steady_timer>> flush_waiters;
};

}  // namespace detail

namespace {

Error WsError(std::string text, ErrorCode code) { return Error(std::move(text)).WithCode(code); }

// Beast allows one write at a time on a stream, and the writing flag sees to that by allowing one
// pump. The self pointer keeps the socket, and with it st, alive until the pump ends, even if the
// user has dropped it.
Task<void> Pump(std::shared_ptr<WebSocket> self, detail::WebSocketState* st) {
  while (true) {
    detail::WsFrame frame;
    {
      std::lock_guard lock(st->mu);
      if (st->queue.empty() || st->failed) {
        // Cleared under the same lock as the check for an empty queue. A frame pushed before it is
        // still found by this pump, and one pushed after it starts a new pump, so none is
        // stranded.
        st->writing = false;
        st->queue.clear();
        st->queued_bytes = 0;
        break;
      }
      frame = std::move(st->queue.front());
      st->queue.pop_front();
      st->queued_bytes -= frame.data.size();
    }
    boost::system::error_code ec;
    switch (frame.kind) {
      case detail::WsFrame::Kind::kText:
      case detail::WsFrame::Kind::kBinary:
        st->ws.binary(frame.kind == detail::WsFrame::Kind::kBinary);
        co_await st->ws.async_write(asio::buffer(frame.data),
                                    asio::redirect_error(use_awaitable, ec));
        break;
      case detail::WsFrame::Kind::kPing:
        // The protocol limits the payload of a control frame to 125 bytes; a longer one is cut.
        // The close reason below gets 123, because its two-byte code takes up part of the same
        // space.
        co_await st->ws.async_ping(websocket::ping_data(frame.data.substr(0, 125)),
                                   asio::redirect_error(use_awaitable, ec));
        break;
      case detail::WsFrame::Kind::kClose: {
        websocket::close_reason reason(static_cast<websocket::close_code>(frame.code),
                                       frame.data.substr(0, 123));
        co_await st->ws.async_close(reason, asio::redirect_error(use_awaitable, ec));
        std::lock_guard lock(st->mu);
        st->failed = true;  // nothing is written after a close frame
        break;
      }
    }
    if (ec) {
      std::lock_guard lock(st->mu);
      st->failed = true;
      // The first error is kept for Flush. The loop then goes round once more, finds failed set
      // and drops what is left in the queue.
      if (st->write_error.empty()) st->write_error = ec.message();
    }
  }
  // Cancelling the timers wakes the Flush calls. No suspension lies between the end of the loop
  // and this point, so a Flush on the same strand cannot add a timer in between and be missed by
  // the wake-up.
  for (auto& t : st->flush_waiters) t->cancel();
  st->flush_waiters.clear();
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<detail::WebSocketState> state) : state_(std::move(state)) {}
WebSocket::~WebSocket() = default;

// Returns as soon as the message is queued, so Ok does not mean it was sent; a later write error
// shows up in Flush.
Status WebSocket::Send(WebSocketMessage message) {
  detail::WsFrame frame{
      message.binary ? detail::WsFrame::Kind::kBinary : detail::WsFrame::Kind::kText,
      std::move(message.data)};
  bool start = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->failed || state_->close_queued)
      return WsError("websocket is closed", ErrorCode::kClosed);
    // With a limit of 1000 and 900 bytes queued, a message of 100 is taken and one of 101 is
    // refused. A message over the limit is refused even when the queue is empty.
    if (state_->queued_bytes + frame.data.size() > state_->max_queued_bytes)
      return WsError("websocket write queue is full", ErrorCode::kState);
    state_->queued_bytes += frame.data.size();
    state_->queue.push_back(std::move(frame));
    // Only the call that turns writing on starts a pump; others rely on the one already running.
    if (!state_->writing) start = state_->writing = true;
  }
  if (start)
    asio::co_spawn(state_->ws.get_executor(), Pump(shared_from_this(), state_.get()),
                   asio::detached);
  return Ok();
}

Status WebSocket::Ping(std::string payload) {
  bool start = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->failed || state_->close_queued)
      return WsError("websocket is closed", ErrorCode::kClosed);
    // A ping adds to queued_bytes but is not held to the limit, so a full queue does not refuse
    // it.
    state_->queue.push_back({detail::WsFrame::Kind::kPing, std::move(payload)});
    state_->queued_bytes += state_->queue.back().data.size();
    if (!state_->writing) start = state_->writing = true;
  }
  if (start)
    asio::co_spawn(state_->ws.get_executor(), Pump(shared_from_this(), state_.get()),
                   asio::detached);
  return Ok();
}

Status WebSocket::Close(uint16_t code, std::string reason) {
  bool start = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->failed || state_->close_queued)
      return WsError("websocket is closed", ErrorCode::kClosed);
    // The close frame goes behind the messages already queued, which are written first. From here
    // on, further frames are refused.
    state_->close_queued = true;
    state_->queue.push_back({detail::WsFrame::Kind::kClose, std::move(reason), code});
    state_->queued_bytes += state_->queue.back().data.size();
    if (!state_->writing) start = state_->writing = true;
  }
  if (start)
    asio::co_spawn(state_->ws.get_executor(), Pump(shared_from_this(), state_.get()),
                   asio::detached);
  return Ok();
}

// Waits until the pump has stopped, which includes frames queued after this call if they arrive
// before it runs dry.
Task<Status> WebSocket::Flush() {
  auto self = shared_from_this();
  auto wait = [self, st = state_.get()]() -> Task<Status> {
    bool pending;
    {
      std::lock_guard lock(st->mu);
      pending = st->writing;
    }
    if (pending) {
      auto timer = std::make_shared<asio::steady_timer>(st->ws.get_executor());
      // The timer serves as a signal: it is set to the end of time and ends when Pump cancels it.
      // The resulting error code is expected and ignored.
      timer->expires_at(asio::steady_timer::time_point::max());
      st->flush_waiters.push_back(timer);
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
    }
    std::lock_guard lock(st->mu);
    if (!st->write_error.empty()) co_return WsError(st->write_error, ErrorCode::kIo);
    co_return Ok();
  };
  co_return co_await asio::co_spawn(state_->ws.get_executor(), std::move(wait), use_awaitable);
}

// Returns one whole message. Beast allows one read at a time, so calls must not overlap. It also
// handles the peer's pings and close frames inside a read, so they go unnoticed while nobody
// reads.
Task<Result<WebSocketMessage>> WebSocket::Read() {
  auto self = shared_from_this();
  // co_spawn needs a default-constructible result, hence the optional.
  auto read = [self, st = state_.get()]() -> Task<std::optional<Result<WebSocketMessage>>> {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await st->ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      std::lock_guard lock(st->mu);
      // After a failed read the pump stops writing as well, and is_open returns false.
      st->failed = true;
      if (ec == websocket::error::closed) {
        st->peer_code = static_cast<uint16_t>(st->ws.reason().code);
        st->peer_reason = std::string(st->ws.reason().reason.c_str());
        co_return Result<WebSocketMessage>(WsError("websocket closed by peer", ErrorCode::kClosed));
      }
      co_return Result<WebSocketMessage>(WsError(ec.message(), ErrorCode::kIo));
    }
    WebSocketMessage m;
    m.binary = st->ws.got_binary();
    m.data = beast::buffers_to_string(buffer.data());
    co_return Result<WebSocketMessage>(std::move(m));
  };
  std::optional<Result<WebSocketMessage>> out =
      co_await asio::co_spawn(state_->ws.get_executor(), std::move(read), use_awaitable);
  // The optional is always filled at this point, since each path through the coroutine above
  // returns a result.
  co_return std::move(*out);
}

const std::string& WebSocket::subprotocol() const { return state_->subprotocol; }

// Zero until a Read has ended with the peer's close.
uint16_t WebSocket::close_code() const {
  std::lock_guard lock(state_->mu);
  return state_->peer_code;
}

std::string WebSocket::close_reason() const {
  std::lock_guard lock(state_->mu);
  return state_->peer_reason;
}

// Stays true after Close until the close frame has been written or an error occurs.
bool WebSocket::is_open() const {
  std::lock_guard lock(state_->mu);
  return !state_->failed;
}

// Keeps the client's order, over repeated headers too, and skips empty items: "chat, ,v2" gives
// "chat" and "v2".
std::vector<std::string> OfferedSubprotocols(const Request& request) {
  std::vector<std::string> out;
  for (std::string_view value : request.headers.GetAll("Sec-WebSocket-Protocol")) {
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) out.emplace_back(item);
    }
  }
  return out;
}

// A Sec-WebSocket-Key is the base64 of 16 bytes: 22 characters of the alphabet and "==".
static bool ValidKey(std::string_view key) {
  while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  // The size is tested first because substr(22) throws on a shorter string.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (size_t i = 0; i < 22; ++i) {
    const char ch = key[i];
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '/') return false;
  }
  // The last character carries 2 bits of the 16th byte and 4 bits of padding, which are zero.
  return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

// Must be called from within the request's handler. Until the stream is moved away, a refusal can
// still be answered over HTTP, so all checks come first; after that the HTTP side no longer writes
// to the connection.
Task<Result<std::shared_ptr<WebSocket>>> AcceptWebSocket(Exchange& ex, WebSocketOptions options) {
  detail::Connection* c = ex.connection();
  const Request& req = ex.request();
  if (c == nullptr || c->released || c->message == nullptr || ex.answered()) {
    co_return WsError("the request can no longer be upgraded", ErrorCode::kState);
  }
  if (req.method != "GET" || !req.IsWebSocketUpgrade() ||
      !ValidKey(req.headers.GetOr("Sec-WebSocket-Key"))) {
    ex.Reply(TextReply(400, "Bad Request"));
    co_return WsError("not a websocket upgrade request", ErrorCode::kInvalidArgument);
  }
  if (options.check_origin && !options.check_origin(req)) {
    ex.Reply(EmptyReply(403));
    co_return WsError("websocket origin not allowed", ErrorCode::kForbidden);
  }
  std::string chosen;
  if (options.select_subprotocol) {
    if (auto pick = options.select_subprotocol(OfferedSubprotocols(req))) chosen = *pick;
  }

  // Turns off the TCP stream's own deadline, because the WebSocket stream runs its own timeouts,
  // set below.
  c->stream.expires_never();
  auto state = std::make_unique<detail::WebSocketState>(std::move(c->stream));
  // Tells Serve and Session to leave the stream alone, and turns the connection's old close
  // function into one that does nothing.
  c->released = true;
  state->subprotocol = chosen;
  state->max_queued_bytes = options.max_queued_bytes;
  state->tracker = c->tracker;
  state->entry = c->entry;
  auto& ws = state->ws;
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(options.max_message_bytes);
  Headers extra = options.response_headers;
  ex.DecorateAnswer(extra);
  // The values are captured by copy because the decorator is called later, while the handshake
  // response is built. The extra headers are set last and replace one of the same name.
  ws.set_option(websocket::stream_base::decorator([chosen, extra](websocket::response_type& res) {
    if (!chosen.empty()) res.set(beast::http::field::sec_websocket_protocol, chosen);
    for (const auto& [k, v] : extra.fields()) res.set(k, v);
  }));
  ex.MarkUpgraded(101);

  auto socket = std::make_shared<WebSocket>(std::move(state));
  detail::WebSocketState* st = socket->state_for_server();
  std::weak_ptr<WebSocket> weak = socket;
  auto executor = st->ws.get_executor();
  // The bool is ignored: a handed-over entry is no longer awaited, so the call comes from
  // CloseAll, which closes regardless. The weak pointer keeps the tracker from holding the socket
  // open after its user has let go.
  st->tracker->Hand(st->entry, [executor, weak](bool) {
    asio::post(executor, [weak] {
      if (auto s = weak.lock()) {
        boost::system::error_code ec;
        beast::get_lowest_layer(s->state_for_server()->ws).socket().close(ec);
      }
    });
  });

  boost::system::error_code ec;
  // The message still lives in the parser of Serve, which is waiting for this handler. If the
  // handshake fails, the last pointer to the socket goes on return, which removes the tracker
  // entry.
  co_await st->ws.async_accept(*c->message, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return WsError("websocket handshake failed: " + ec.message(), ErrorCode::kIo);
  co_return socket;
}

}  // namespace zx::http
