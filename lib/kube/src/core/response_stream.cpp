// Streamed response bodies of the transport (StreamImpl): reads sized to the body, splicing a
// body of known length into a pipe, cancellation, and the connection's return to the pool.

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "transport_impl.h"
#include "zx/base/splice.h"

namespace zx::kube::transport_internal {

using tcp = boost::asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// streamed responses

StreamImpl::StreamImpl(std::shared_ptr<TransportImpl> t, std::shared_ptr<Conn> c,
                       std::unique_ptr<http::response_parser<http::buffer_body>> p,
                       std::shared_ptr<Cancellation> cancel)
    : t_(std::move(t)), conn_(std::move(c)), parser_(std::move(p)), cancel_(std::move(cancel)) {
  // The weak reference and the lease are taken while conn_ is still set. Release() moves conn_
  // away, possibly already at the end of this constructor, and from then on Cancel() and the
  // cancel callback have only these two to work with.
  conn_weak_ = conn_;
  lease_ = conn_->Lease();
  status_ = parser_->get().result_int();
  done_ = parser_->is_done();
  keep_alive_ = parser_->get().keep_alive();
  const bool known_length = !done_ && !parser_->chunked() && parser_->content_length();
  // Once nothing is left to read or its size is known, the parser reads no more: its fields
  // move over. Chunked and unsized bodies go on through it and keep their own.
  if (done_ || known_length)
    headers_ = std::move(static_cast<http::fields&>(parser_->get()));
  else
    headers_ = parser_->get().base();
  // Setting left_ is what selects the path without the parser: ReadPiece() then goes to
  // ReadKnownLength(), and CanSplice() can become true. The clamp may leave piece_ larger than the
  // body, which does no harm because each read is also capped by *left_.
  if (known_length) {
    left_ = *parser_->content_length();
    // The size is known: read it in pieces as large as allowed from the start.
    piece_ =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(*left_, kStreamChunk, kStreamChunkMax));
  }
  if (cancel_) {
    // The callback captures copies and no `this`, since it may still run while the stream is being
    // destroyed. If the cancellation has already happened, Register() runs it at once and returns
    // 0, so an id of 0 means there is nothing to unregister.
    cancel_id_ =
        cancel_->Register([flag = cancelled_, weak = conn_weak_, s = t_->strand(), lease = lease_] {
          flag->store(true);
          CloseOnHome(weak, s, lease);
        });
  }
  // An answer without a body gives its connection back before the caller reads anything; the first
  // read then reports the end.
  if (done_) Release(keep_alive_);
}

StreamImpl::~StreamImpl() {
  if (cancel_ && cancel_id_) cancel_->Unregister(cancel_id_);
  if (conn_) Release(false);  // not read to the end: the connection cannot be reused
}

// The flag is set before the close, so that a read which fails because of the close finds it and
// reports a cancellation instead of a socket error.
void StreamImpl::Cancel() {
  cancelled_->store(true);
  CloseOnHome(conn_weak_, t_->strand(), lease_);
}

// Ends the stream's ownership of the connection. With conn_ empty and done_ set, later reads
// report the end of the body and the destructor does not release a second time.
void StreamImpl::Release(bool reusable) {
  done_ = true;
  std::shared_ptr<Conn> conn = std::move(conn_);
  conn_.reset();
  {
    // Back on the transport's strand from here on.
    std::lock_guard lock(conn->home_mu);
    conn->home = {};
  }
  // Posted, not called, because this may be running on the reader's strand while the pool belongs
  // to the transport's. The captured pointers keep the transport and the connection alive until
  // then.
  asio::post(t_->strand(),
             [t = t_, conn = std::move(conn), reusable] { t->Release(conn, reusable); });
}

// Grows the buffer without keeping its contents. The views handed out by ReadView() point into it,
// so each is good only until the next read or the end of the stream.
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
  // An empty view means the end of the body. This test precedes the one for cancellation, so a
  // body already read to its end still ends normally when a cancel arrives late.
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

// Makes the reader's own strand the home of the connection, which saves a switch to the
// transport's strand on each read. Only the two strand types named here qualify, as a strand never
// runs two handlers at once; with another executor adopted_ stays false and reads go through On().
void StreamImpl::Adopt(const asio::any_io_executor& reader) {
  if (reader.target<asio::strand<asio::io_context::executor_type>>() ||
      reader.target<asio::strand<asio::any_io_executor>>()) {
    std::lock_guard lock(conn_->home_mu);
    conn_->home = reader;
    adopted_ = true;
  }
}

// Splicing moves raw socket bytes, so it needs plain TCP (TLS bytes are encrypted) and a known
// length (chunk framing would end up in the pipe). Bytes already in the buffer have left the
// socket and would be skipped, so they must be taken with ReadView() first.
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
  // Never asks for more than the rest of this body: with 1000 bytes left and a max of 65536, want
  // is 1000.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(max, *left_));
  for (;;) {
    const SpliceResult r = SpliceSome(socket.native_handle(), pipe_fd, want);
    if (r.bytes > 0) {
      *left_ -= r.bytes;
      if (*left_ == 0) Release(keep_alive_);
      co_return r.bytes;
    }
    // No bytes and no error is the end of the connection, here before the announced length was
    // reached.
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

// Copies the bytes out instead of returning a view of the connection's buffer, because Release()
// may hand that buffer back along with the connection. With 300 bytes buffered and 1000 left, it
// returns 300 and leaves 700.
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
    // left_ is above zero here, so a closed connection means a truncated body, not a normal end.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
      ec = http::error::partial_message;
    co_return Error("reading the response body: " + ErrorText(ec));
  }
  // Only a read that filled a whole piece shows that more data was waiting. One shortened by
  // *left_ says nothing about that, so it does not double the size.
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
    // need_buffer only says that the room given to the parser is full, which is a successful read
    // here.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (cancelled_->load()) co_return Cancelled();
      co_return Error("reading the response body: " + ErrorText(ec));
    }
    // The parser lowers body.size by what it wrote: of 4096 offered with 1096 remaining, 3000 were
    // filled.
    const std::size_t got = size - parser_->get().body().size;
    if (got == size && piece_ < kStreamChunkMax) {
      piece_ *= 2;
      conn_->buffer.reserve(std::min<std::size_t>(piece_, 64 * 1024));
    }
    if (parser_->is_done()) Release(parser_->get().keep_alive());
    // The last bytes are returned even though Release() has just set done_; the next call reports
    // the end. A read that brought only chunk framing yields nothing and loops, since an empty
    // view would look like the end.
    if (got > 0) co_return std::string_view(room, got);
    if (done_) co_return std::string_view();
  }
}

}  // namespace zx::kube::transport_internal
