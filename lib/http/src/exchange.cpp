/*
 * Answers one HTTP request on a server connection in one of three ways. Reply stores a whole
 * response, StartStream with Write or WriteFromPipe and FinishStream sends one in pieces, and
 * TakeOver hands the socket to a RawConnection. The flags streaming_ and taken_over_ keep these
 * apart: once a stream or a take-over has begun, the other ways refuse. Results pass back through
 * the connection: a socket error in a stream clears keep_alive, and a take-over sets released.
 */
#include "zx/http/exchange.h"

#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "connection.h"
#include "zx/base/splice.h"
#include "zx/http/raw_connection.h"

namespace zx::http {

namespace http = boost::beast::http;
using detail::asio::use_awaitable;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// Exchange
// ---------------------------------------------------------------------------------------------

Exchange::Exchange(detail::Connection* connection, Request request)
    : connection_(connection), request_(std::move(request)) {}

// The state of OnClientGone, shared with the pending wait on the socket.
struct Exchange::GoneWatch {
  // Called at most once; a later OnClientGone may replace it while the wait is pending.
  std::function<void()> fn;
  bool active = true;  // false once the exchange ended or the watch fired
};

namespace {
// Waits until the socket is readable, then peeks: the end of the stream (or a reset) means the
// client went away; bytes mean another request, which ends the watch.
void ArmGoneWatch(tcp::socket& socket, std::shared_ptr<Exchange::GoneWatch> w);
}  // namespace

Exchange::~Exchange() {
  if (gone_watch_ && gone_watch_->active) {
    // Cleared before the cancel because the wait may already have completed with its handler
    // queued. That handler then sees the flag and returns without touching the socket.
    gone_watch_->active = false;
    if (connection_ && !connection_->released) {
      boost::system::error_code ignored;
      connection_->stream.socket().cancel(ignored);
    }
  }
}

void Exchange::OnClientGone(std::function<void()> fn) {
  // Only the function is swapped; no second wait is armed. If the watch has already ended, the new
  // function is not called.
  if (gone_watch_) {
    gone_watch_->fn = std::move(fn);
    return;
  }
  gone_watch_ = std::make_shared<GoneWatch>();
  gone_watch_->fn = std::move(fn);
  // Bytes already buffered are a pipelined request: the client is still there.
  if (!connection_ || connection_->released || connection_->buffer.size() > 0) {
    gone_watch_->active = false;
    return;
  }
  ArmGoneWatch(connection_->stream.socket(), gone_watch_);
}

namespace {
void ArmGoneWatch(tcp::socket& socket, std::shared_ptr<Exchange::GoneWatch> w) {
  socket.async_wait(tcp::socket::wait_read,
                    [&socket, w = std::move(w)](const boost::system::error_code& ec) mutable {
                      if (ec || !w->active) return;
                      char byte = 0;
                      boost::system::error_code rec;
                      if (!socket.native_non_blocking()) socket.native_non_blocking(true, rec);
                      rec.clear();
                      // The peek leaves the byte in the socket, so the next request is later read
                      // from its beginning.
                      std::size_t n =
                          socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, rec);
                      if (!rec && n > 0) {
                        w->active = false;  // a further request: not a close
                        return;
                      }
                      // A wake-up with nothing to read is neither a request nor a close, so the
                      // wait starts over with the same state.
                      if (rec == asio::error::would_block || rec == asio::error::try_again) {
                        ArmGoneWatch(socket, std::move(w));
                        return;
                      }
                      w->active = false;
                      if (w->fn) w->fn();
                    });
}
}  // namespace

void Exchange::SetRoute(std::string pattern, PathParams params) {
  route_ = std::move(pattern);
  params_ = std::move(params);
}

// Marks the request as answered elsewhere: Reply, StartStream and TakeOver refuse from here on.
void Exchange::MarkUpgraded(int status) {
  taken_over_ = true;
  status_ = status;
}

// Only stores the response; nothing is sent here. A second call before a stream or take-over
// replaces the first response.
bool Exchange::Reply(Response response) {
  if (streaming_ || taken_over_) return false;
  status_ = response.status;
  reply_ = std::move(response);
  has_reply_ = true;
  return true;
}

void detail::CopyHeaders(const Headers& from, http::fields& to) {
  // insert keeps repeated names, such as two Set-Cookie headers, where set would leave only the
  // last.
  for (const auto& [name, value] : from.fields()) to.insert(name, value);
}

namespace {

Error SocketError(const boost::system::error_code& ec) {
  return Error(ec.message()).WithCode(zx::ErrorCode::kIo);
}

// The bytes of a response head.
std::string SerializeHead(http::response<http::empty_body>& res) {
  http::response_serializer<http::empty_body> sr(res);
  sr.split(true);
  std::string out;
  boost::system::error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (auto b : beast::buffers_range_ref(buffers))
        out.append(static_cast<const char*>(b.data()), b.size());
      // Moves the serializer past what was copied; without it next would offer the same bytes
      // again.
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

// A Content-Length above zero: a body is sure to follow the head.
bool HasBodyOfKnownLength(const Headers& headers) {
  const std::string_view v = headers.GetOr("Content-Length");
  if (v.empty()) return false;
  std::uint64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return false;
    // 12 is read as 1, then 1 * 10 + 2. A value of 0 ends as false, and the head is then sent at
    // once, not held back.
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  return n > 0;
}

// The completion condition for writes of stream pieces: all of it, in as few sends as the
// socket takes (the default one caps every send at 64 KiB).
struct TransferAllLarge {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    // The result is the most bytes the next send may take: 0 ends the write after an error,
    // otherwise up to 1 GiB.
    return ec ? 0 : std::size_t{1} << 30;
  }
};

// Writes a head held back by StartStream, if any.
Task<boost::system::error_code> FlushPendingHead(detail::Connection& c) {
  boost::system::error_code ec;
  if (c.pending_head.empty()) co_return ec;
  // Moved into the coroutine's frame, since the buffer below only refers to the text and must stay
  // valid until the write ends. An empty pending_head means that no head is waiting.
  std::string head = std::move(c.pending_head);
  c.pending_head.clear();
  co_await asio::async_write(c.stream, asio::buffer(head), asio::redirect_error(use_awaitable, ec));
  co_return ec;
}

}  // namespace

Task<Status> Exchange::StartStream(int status, Headers headers) {
  if (streaming_ || taken_over_ || connection_ == nullptr)
    co_return Error("response already started").WithCode(zx::ErrorCode::kState);
  streaming_ = true;
  // A response stored by an earlier Reply is dropped in favour of the stream.
  has_reply_ = false;
  status_ = status;
  DecorateAnswer(headers);
  http::response<http::empty_body> res{static_cast<http::status>(status), request_.version};
  detail::CopyHeaders(headers, res);
  // Without a Content-Length the client finds the end of the body by the chunks.
  stream_chunked_ = !headers.Has("Content-Length");
  if (stream_chunked_) res.chunked(true);
  res.keep_alive(connection_->keep_alive && !connection_->tracker->shutting_down());
  // Read back from the message, so that the connection does what the head announces. During
  // shutdown that is to close.
  connection_->keep_alive = res.keep_alive();
  // A stream may run longer than a time limit set earlier on the connection.
  connection_->stream.expires_never();
  if (!stream_chunked_ && HasBodyOfKnownLength(headers)) {
    // Its first piece follows: both leave in one write.
    connection_->pending_head = SerializeHead(res);
    // A failure to send the held head shows up in the first Write or WriteFromPipe, or in
    // FinishStream.
    co_return Ok();
  }
  http::response_serializer<http::empty_body> sr(res);
  boost::system::error_code ec;
  co_await http::async_write_header(connection_->stream, sr,
                                    asio::redirect_error(use_awaitable, ec));
  if (ec) {
    connection_->keep_alive = false;
    co_return SocketError(ec);
  }
  co_return Ok();
}

Task<Status> Exchange::Write(std::string_view data) {
  if (!streaming_ || stream_finished_)
    co_return Error("no stream in progress").WithCode(zx::ErrorCode::kState);
  // A chunk of size 0 marks the end of a chunked body, so writing an empty piece would end the
  // stream early.
  if (data.empty()) co_return Ok();
  boost::system::error_code ec;
  if (stream_chunked_) {
    // Each piece becomes a chunk with its size in hex before it: 26 bytes go out after 1a. The
    // data is not copied, so the caller keeps it valid until Write ends.
    co_await asio::async_write(connection_->stream, http::make_chunk(asio::buffer(data)),
                               TransferAllLarge{}, asio::redirect_error(use_awaitable, ec));
  } else if (!connection_->pending_head.empty()) {
    std::string head = std::move(connection_->pending_head);
    connection_->pending_head.clear();
    const std::array<asio::const_buffer, 2> both{asio::buffer(head), asio::buffer(data)};
    co_await asio::async_write(connection_->stream, both, TransferAllLarge{},
                               asio::redirect_error(use_awaitable, ec));
  } else {
    co_await asio::async_write(connection_->stream, asio::buffer(data), TransferAllLarge{},
                               asio::redirect_error(use_awaitable, ec));
  }
  if (ec) {
    connection_->keep_alive = false;
    co_return SocketError(ec);
  }
  // Counts body bytes only, without the head or the chunk framing.
  bytes_written_ += data.size();
  co_return Ok();
}

// Chunked streams are excluded because WriteFromPipe moves the bytes as they are, with no chunk
// sizes between them.
bool Exchange::CanWriteFromPipe() const {
  return streaming_ && !stream_chunked_ && !stream_finished_ && connection_ != nullptr;
}

Task<Status> Exchange::WriteFromPipe(int pipe_fd, std::size_t n) {
  if (!CanWriteFromPipe()) co_return Error("no stream in progress").WithCode(zx::ErrorCode::kState);
  // The spliced bytes go straight to the socket, so a head still held back has to leave first.
  boost::system::error_code ec = co_await FlushPendingHead(*connection_);
  auto& socket = connection_->stream.socket();
  // splice() waits on a blocking socket; the wait belongs to the reactor.
  if (!ec && !socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  // With n at 100 and a first splice of 60, left is 40 for the next round. Only the socket is
  // waited for, not the pipe, so the caller should have the bytes in the pipe beforehand.
  for (std::size_t left = n; left > 0 && !ec;) {
    const SpliceResult r = SpliceSome(pipe_fd, socket.native_handle(), left);
    if (r.bytes > 0) {
      left -= r.bytes;
      bytes_written_ += r.bytes;
    } else if (r.error == EAGAIN || r.error == EWOULDBLOCK) {
      std::tie(ec) =
          co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(use_awaitable));
    } else {
      // No bytes and no error mean the pipe ended before n bytes came. EPIPE turns that into a
      // failure and ends the loop.
      ec = boost::system::error_code(r.error ? r.error : EPIPE, boost::system::system_category());
    }
  }
  if (ec) {
    connection_->keep_alive = false;
    co_return SocketError(ec);
  }
  co_return Ok();
}

Task<Status> Exchange::FinishStream() {
  if (!streaming_) co_return Error("no stream in progress").WithCode(zx::ErrorCode::kState);
  if (stream_finished_) co_return Ok();
  // Set before the first wait, so that a Write from now on is refused and a second FinishStream
  // returns at once.
  stream_finished_ = true;
  boost::system::error_code ec;
  if (!stream_chunked_) {
    // A body of known length needs no end mark, but if nothing was written the head is still
    // waiting here.
    ec = co_await FlushPendingHead(*connection_);
    if (ec) {
      connection_->keep_alive = false;
      co_return SocketError(ec);
    }
    co_return Ok();
  }
  co_await asio::async_write(connection_->stream, http::make_chunk_last(),
                             asio::redirect_error(use_awaitable, ec));
  if (ec) {
    connection_->keep_alive = false;
    co_return SocketError(ec);
  }
  co_return Ok();
}

Task<Result<std::unique_ptr<RawConnection>>> Exchange::TakeOver() {
  if (streaming_ || taken_over_ || connection_ == nullptr || connection_->released)
    co_return Error("response already started").WithCode(zx::ErrorCode::kState);
  detail::Connection& c = *connection_;
  c.stream.expires_never();
  auto state = std::make_unique<detail::RawConnectionState>(
      std::make_shared<tcp::socket>(c.stream.release_socket()));
  // Tells the destructor and OnClientGone that the socket is no longer the connection's to use.
  c.released = true;
  auto data = c.buffer.data();
  // Bytes read beyond the request already belong to the new protocol; they go along with the
  // socket or would be lost.
  state->buffered.assign(static_cast<const char*>(data.data()), data.size());
  c.buffer.consume(c.buffer.size());
  state->tracker = c.tracker;
  state->entry = c.entry;
  // A weak reference, so the close function left with the tracker does not keep the socket open
  // after its owner is gone. The executor is copied for the same reason, and the close is posted
  // there because shutdown may run on another thread.
  std::weak_ptr<tcp::socket> weak = state->socket;
  auto executor = state->socket->get_executor();
  c.tracker->Hand(c.entry, [executor, weak](bool) {
    asio::post(executor, [weak] {
      if (auto sock = weak.lock()) {
        boost::system::error_code ec;
        sock->close(ec);
      }
    });
  });
  taken_over_ = true;
  // 101 stands unless a status was set before.
  status_ = status_ == 0 ? 101 : status_;
  co_return std::make_unique<RawConnection>(std::move(state));
}

}  // namespace zx::http
