/*
 * Gives a caller direct byte access to an HTTP connection's socket and couples two byte streams
 * until both directions end. Bytes already held in the state's buffer are handed out before the
 * socket is read, so data that arrived early keeps its order. Relay runs one Pipe per direction,
 * and socket failures travel as returned values.
 */
#include "zx/http/raw_connection.h"

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "connection.h"

namespace zx::http {

namespace asio = boost::asio;
using asio::use_awaitable;

RawConnection::RawConnection(std::unique_ptr<detail::RawConnectionState> state)
    : state_(std::move(state)) {}
RawConnection::~RawConnection() = default;

Task<Result<size_t>> RawConnection::ReadSome(std::span<char> buffer) {
  // A result of 0 also means end of stream, so callers that loop until 0 must pass a non-empty
  // buffer.
  if (buffer.empty()) co_return size_t{0};
  if (!state_->buffered.empty()) {
    size_t n = std::min(buffer.size(), state_->buffered.size());
    std::memcpy(buffer.data(), state_->buffered.data(), n);
    state_->buffered.erase(0, n);
    co_return n;
  }
  boost::system::error_code ec;
  size_t n = co_await state_->socket->async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                      asio::redirect_error(use_awaitable, ec));
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return Error(ec.message()).WithCode(zx::ErrorCode::kIo);
  co_return n;
}

Task<Status> RawConnection::WriteAll(std::string_view data) {
  boost::system::error_code ec;
  co_await asio::async_write(*state_->socket, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(use_awaitable, ec));
  if (ec) co_return Error(ec.message()).WithCode(zx::ErrorCode::kIo);
  co_return Ok();
}

void RawConnection::ShutdownSend() {
  boost::system::error_code ec;
  state_->socket->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void RawConnection::Close() {
  boost::system::error_code ec;
  state_->socket->close(ec);
}

void* RawConnection::native_socket() { return state_->socket.get(); }

std::string RawConnection::TakeBuffered() { return std::exchange(state_->buffered, {}); }

namespace {

Task<Status> Pipe(ByteStream& from, ByteStream& to) {
  std::vector<char> buffer(64 * 1024);
  while (true) {
    Result<size_t> n = co_await from.ReadSome(buffer);
    if (!n) co_return n.error();
    if (*n == 0) {
      // End of input is passed on as a half-close, so the opposite direction can still carry a
      // reply.
      to.ShutdownSend();
      co_return Ok();
    }
    if (Status s = co_await to.WriteAll(std::string_view(buffer.data(), *n)); !s) co_return s;
  }
}

}  // namespace

Task<Status> Relay(ByteStream& a, ByteStream& b) {
  using namespace asio::experimental::awaitable_operators;
  // Both directions run at once; the first error ends the relay and closes both sides, which
  // also ends the other direction.
  auto guarded = [](ByteStream& from, ByteStream& to, ByteStream& other) -> Task<Status> {
    Status s = co_await Pipe(from, to);
    // Pipe reports failure as a value, which && does not treat as a reason to cancel, so closing
    // the streams is what wakes the other direction. After a normal end nothing is closed.
    if (!s) {
      from.Close();
      other.Close();
    }
    co_return s;
  };
  auto [s1, s2] = co_await (guarded(a, b, b) && guarded(b, a, a));
  // If both fail, the status of a to b is returned, whichever failed first.
  if (!s1) co_return s1;
  if (!s2) co_return s2;
  co_return Ok();
}

}  // namespace zx::http
