// WebSocket dialing and protocol upgrades (exec, attach, port-forward), and the streams they
// give.

#include <algorithm>
#include <optional>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "transport_impl.h"
#include "zx/kube/api_error.h"

namespace zx::kube::transport_internal {

namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// A dialed WebSocket over plain TCP or TLS, depending on `Ws`. The public calls hop to the
// transport's strand through On, do their work in the matching Do method there, and turn
// exceptions into error results.
template <typename Ws>
class WebSocketImpl : public WebSocket {
 public:
  WebSocketImpl(asio::strand<asio::any_io_executor> strand, std::unique_ptr<Ws> ws,
                std::string proto, std::shared_ptr<Cancellation> cancel)
      : strand_(std::move(strand)),
        ws_(std::move(ws)),
        proto_(std::move(proto)),
        write_slot_(strand_, 1),
        cancel_(std::move(cancel)) {
    if (cancel_) {
      // The callback holds the flag, a weak pointer and the strand instead of `this`, so it
      // touches no member of this object if it runs while the object is being destroyed.
      cancel_id_ = cancel_->Register([flag = cancelled_, weak = std::weak_ptr<Ws>(ws_),
                                      s = strand_] { CloseLater(flag, weak, s); });
    }
  }
  ~WebSocketImpl() override {
    // An id of 0 means that nothing was registered. The registration goes first, then the socket
    // is closed as for any cancel.
    if (cancel_ && cancel_id_) cancel_->Unregister(cancel_id_);
    Cancel();
  }
  const std::string& subprotocol() const override { return proto_; }
  std::uint16_t close_code() const override { return close_code_.load(); }

  asio::awaitable<Result<WebSocketMessage>> Read() override {
    try {
      co_return co_await On(strand_, DoRead());
    } catch (const std::exception& e) {
      co_return Error(std::string("websocket read: ") + e.what());
    }
  }
  asio::awaitable<Status> Write(std::string data, bool binary) override {
    try {
      co_return co_await On(strand_, DoWrite(std::move(data), binary));
    } catch (const std::exception& e) {
      co_return Error(std::string("websocket write: ") + e.what());
    }
  }
  asio::awaitable<Status> Close(std::uint16_t code, std::string reason) override {
    try {
      co_return co_await On(strand_, DoClose(code, std::move(reason)));
    } catch (const std::exception& e) {
      co_return Error(std::string("websocket close: ") + e.what());
    }
  }
  asio::awaitable<Status> Ping() override {
    try {
      co_return co_await On(strand_, DoPing());
    } catch (const std::exception& e) {
      co_return Error(std::string("websocket ping: ") + e.what());
    }
  }
  void Cancel() override { CloseLater(cancelled_, ws_, strand_); }
  // May be called from any thread: the flag is atomic, and the socket is touched on the strand
  // only. If the stream is gone when the posted function runs, there is nothing left to close.
  static void CloseLater(const std::shared_ptr<std::atomic<bool>>& flag, std::weak_ptr<Ws> weak,
                         const asio::strand<asio::any_io_executor>& s) {
    // Set before the close is posted, so that a read or write which fails because of that close
    // finds the flag and answers Cancelled instead of a socket error.
    flag->store(true);
    asio::post(s, [weak] {
      if (auto ws = weak.lock()) {
        error_code ignored;
        beast::get_lowest_layer(*ws).socket().close(ignored);
      }
    });
  }

 private:
  // Reads one whole message, however many frames it came in. A close by the peer is an error with
  // code kClosed, which callers can tell from a broken connection.
  asio::awaitable<Result<WebSocketMessage>> DoRead() {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec == websocket::error::closed) {
      auto reason = ws_->reason();
      // Kept in an atomic because close_code() reads it without going to the strand. Nothing else
      // stores it, so it stays 0 until a read meets the close.
      close_code_.store(reason.code);
      co_return Error("websocket closed with code " + std::to_string(reason.code) +
                      (reason.reason.empty()
                           ? ""
                           : ": " + std::string(reason.reason.data(), reason.reason.size())))
          .WithCode(zx::ErrorCode::kClosed);
    }
    if (ec) {
      if (cancelled_->load()) co_return Cancelled();
      co_return Error("websocket read: " + ErrorText(ec));
    }
    WebSocketMessage m;
    m.binary = ws_->got_binary();
    m.data = beast::buffers_to_string(buffer.data());
    co_return m;
  }
  // `data` is held by value in the coroutine's frame, so the buffer stays valid while the write
  // waits its turn and while it runs.
  asio::awaitable<Status> DoWrite(std::string data, bool binary) {
    // Queue behind other writers: the channel holds one token while a write is in flight.
    co_await write_slot_.async_send(error_code{}, asio::use_awaitable);
    // Set after the slot is taken: the option belongs to the stream, and a writer still in the
    // queue would otherwise change the type of the message being sent.
    ws_->binary(binary);
    auto [ec, n] =
        co_await ws_->async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    // Frees the slot before the result is looked at; a failed write that kept the token would
    // block the next writer forever.
    write_slot_.try_receive([](error_code) {});
    if (ec) {
      if (cancelled_->load()) co_return Cancelled();
      co_return Error("websocket write: " + ErrorText(ec));
    }
    co_return Ok();
  }
  // Shares the slot with writes and closes. Beast allows one ping at a time, so two callers must
  // not overlap here.
  asio::awaitable<Status> DoPing() {
    co_await write_slot_.async_send(error_code{}, asio::use_awaitable);
    auto [ec] = co_await ws_->async_ping({}, asio::as_tuple(asio::use_awaitable));
    write_slot_.try_receive([](error_code) {});
    if (ec) {
      if (cancelled_->load()) co_return Cancelled();
      co_return Error("websocket ping: " + ErrorText(ec));
    }
    co_return Ok();
  }
  // Waits for the slot, so the close frame goes out after the writes queued before it.
  asio::awaitable<Status> DoClose(std::uint16_t code, std::string reason) {
    co_await write_slot_.async_send(error_code{}, asio::use_awaitable);
    auto [ec] = co_await ws_->async_close(
        websocket::close_reason(static_cast<websocket::close_code>(code), reason),
        asio::as_tuple(asio::use_awaitable));
    write_slot_.try_receive([](error_code) {});
    // A stream that is already closed, or whose socket was closed under the call by Cancel, counts
    // as closed and gives Ok.
    if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted)
      co_return Error("websocket close: " + ErrorText(ec));
    co_return Ok();
  }

  asio::strand<asio::any_io_executor> strand_;
  // Handed over as a unique_ptr but kept shared, so that a cancel can hold a weak pointer to it.
  std::shared_ptr<Ws> ws_;
  std::string proto_;
  // Works as a mutex that coroutines can wait for: with a capacity of 1, a second send suspends
  // until the holder receives its token back.
  asio::experimental::concurrent_channel<void(error_code)> write_slot_;
  std::atomic<std::uint16_t> close_code_{0};
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Cancellation> cancel_;
  std::uint64_t cancel_id_ = 0;
};

// The raw byte stream left after a 101 answer, over the connection's TLS or TCP layer. It has no
// write slot: a caller must wait for one Write to finish before starting the next, or the bytes of
// the two could mix.
class UpgradedImpl : public UpgradedStream {
 public:
  UpgradedImpl(asio::strand<asio::any_io_executor> strand, std::shared_ptr<Conn> conn,
               http::fields headers)
      : strand_(std::move(strand)), conn_(std::move(conn)), headers_(std::move(headers)) {
    // DoUpgrade may have set a deadline for the exchange of heads. It would otherwise fire later
    // and cut off a stream that is working or merely quiet.
    conn_->lowest().expires_never();
  }
  ~UpgradedImpl() override { Cancel(); }
  const http::fields& headers() const override { return headers_; }
  asio::awaitable<Result<std::string>> Read() override {
    try {
      co_return co_await On(strand_, DoRead());
    } catch (const std::exception& e) {
      co_return Error(std::string("upgraded stream read: ") + e.what());
    }
  }
  asio::awaitable<Status> Write(std::string data) override {
    try {
      co_return co_await On(strand_, DoWrite(std::move(data)));
    } catch (const std::exception& e) {
      co_return Error(std::string("upgraded stream write: ") + e.what());
    }
  }
  asio::awaitable<Status> CloseWrite() override {
    try {
      co_return co_await On(strand_, DoCloseWrite());
    } catch (const std::exception& e) {
      co_return Error(std::string("upgraded stream close: ") + e.what());
    }
  }
  // Sets the flag first, so that operations ended by the close report Cancelled. The weak pointer
  // keeps a posted close from prolonging the connection's life.
  void Cancel() override {
    cancelled_->store(true);
    asio::post(strand_, [weak = std::weak_ptr<Conn>(conn_)] {
      if (auto c = weak.lock()) c->Close();
    });
  }

 private:
  // Gives whatever bytes are at hand, at most 64 KiB from one socket read. An empty string means
  // the end of the stream.
  asio::awaitable<Result<std::string>> DoRead() {
    // The header parser may have read past the head. Those bytes come first in the stream, so they
    // must be given out before the socket is read.
    if (conn_->buffer.size() > 0) {  // bytes that came with the 101 answer
      std::string out = beast::buffers_to_string(conn_->buffer.data());
      conn_->buffer.consume(conn_->buffer.size());
      co_return out;
    }
    std::string buf(64 * 1024, '\0');
    error_code ec;
    std::size_t n = 0;
    if (conn_->tls) {
      std::tie(ec, n) = co_await conn_->tls->async_read_some(asio::buffer(buf),
                                                             asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, n) = co_await conn_->tcp->async_read_some(asio::buffer(buf),
                                                             asio::as_tuple(asio::use_awaitable));
    }
    // A peer that drops the TCP connection without a TLS close_notify shows up as
    // stream_truncated, and is treated as a normal end too.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return std::string();
    if (ec) {
      if (cancelled_->load()) co_return Cancelled();
      co_return Error("upgraded stream read: " + ErrorText(ec));
    }
    buf.resize(n);
    co_return buf;
  }
  // Returns once all of `data` is written or a step fails; after a failure, part of it may already
  // have gone out.
  asio::awaitable<Status> DoWrite(std::string data) {
    error_code ec;
    if (conn_->tls) {
      std::tie(ec, std::ignore) = co_await asio::async_write(*conn_->tls, asio::buffer(data),
                                                             asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(*conn_->tcp, asio::buffer(data),
                                                             asio::as_tuple(asio::use_awaitable));
    }
    if (ec) {
      if (cancelled_->load()) co_return Cancelled();
      co_return Error("upgraded stream write: " + ErrorText(ec));
    }
    co_return Ok();
  }
  // With TLS the result of the shutdown is dropped and the answer is Ok. Without it, just the
  // sending half is shut, so the peer's remaining bytes can still be read.
  asio::awaitable<Status> DoCloseWrite() {
    error_code ec;
    if (conn_->tls) {
      std::tie(ec) = co_await conn_->tls->async_shutdown(asio::as_tuple(asio::use_awaitable));
      co_return Ok();  // a TLS close_notify; the peer may not answer it
    }
    conn_->tcp->socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return Error("upgraded stream close: " + ec.message());
    co_return Ok();
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<Conn> conn_;
  http::fields headers_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocket>>> TransportImpl::DialWebSocket(
    std::string target, std::vector<std::string> subprotocols,
    std::vector<std::pair<std::string, std::string>> headers,
    std::shared_ptr<Cancellation> cancel) {
  // Keeps the transport alive until the dial ends, even if the caller lets go of it. The transport
  // must therefore be owned by a shared_ptr.
  auto self = std::static_pointer_cast<TransportImpl>(shared_from_this());
  try {
    co_return co_await On(strand_, self->DoDial(std::move(target), std::move(subprotocols),
                                                std::move(headers), cancel));
  } catch (const std::exception& e) {
    co_return Error(std::string("websocket dial failed: ") + e.what());
  }
}

asio::awaitable<Result<Transport::UpgradeResult>> TransportImpl::Upgrade(Request request) {
  auto self = std::static_pointer_cast<TransportImpl>(shared_from_this());
  try {
    // On the strand because DoUpgrade reaches the TLS context and the idle pool, which may not be
    // used elsewhere.
    co_return co_await On(strand_, self->DoUpgrade(std::move(request)));
  } catch (const std::exception& e) {
    co_return Error(std::string("upgrade failed: ") + e.what());
  }
}

namespace {
// As many interim heads before the final one as any server sends (as for plain requests).
constexpr int kMaxUpgradeInterimHeads = 8;
}  // namespace

// Sends the request on a new connection and reads heads until a final one. A 101 gives a stream
// that takes over the connection; any other final status comes back as a plain response without a
// stream, and a 401 is not tried again here.
asio::awaitable<Result<Transport::UpgradeResult>> TransportImpl::DoUpgrade(Request r) {
  if (shut_down_.load()) co_return Fail(r, "transport is shut down");
  if (r.cancel && r.cancel->cancelled()) co_return Cancelled();
  co_await Throttle();
  auto cred = co_await creds_.Get(false, 0);
  if (!cred) co_return Fail(r, cred.error().what()).WithCode(zx::ErrorCode::kUnauthorized);
  if (auto s = ApplyCredential(*cred); !s) co_return Fail(r, s.error().what());
  auto conn = co_await Connect(TimeoutOf(r), Url(r.target));
  if (!conn) co_return Fail(r, conn.error().message());
  auto c = *conn;
  auto timeout = TimeoutOf(r);
  // Set once, not per head: with 30 seconds, the request, the interim heads and a refusal's body
  // share those 30 seconds. Zero sets no deadline here.
  if (timeout.count() > 0) c->lowest().expires_after(timeout);
  error_code ec = (co_await WriteRequest(*c, r, *cred)).ec;
  // An interim head (100 Continue, 103 Early Hints) is not the answer: the switch or the
  // refusal follows it on the same connection. 101 is final. A server that sends more of them
  // than any answer needs is cut off.
  std::optional<http::response_parser<http::string_body>> parser;
  bool too_many_interim = false;
  // Indexes 0 to 8 allow nine heads: eight interim ones and the final one. If the ninth is interim
  // too, the loop comes round with `heads` at 9 and gives up.
  for (int heads = 0; !ec; ++heads) {
    if (heads > kMaxUpgradeInterimHeads) {
      too_many_interim = true;
      // Any error would do: it skips the body read and leads to the clean-up below, where the flag
      // picks the message.
      ec = beast::http::error::bad_status;
      break;
    }
    // A parser handles one message, so each head needs a new one. Bytes read beyond a head stay in
    // `c->buffer` for the next.
    parser.emplace();
    parser->body_limit(std::uint64_t{64} << 20);
    if (c->tls) {
      std::tie(ec, std::ignore) = co_await http::async_read_header(
          *c->tls, c->buffer, *parser, asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, std::ignore) = co_await http::async_read_header(
          *c->tcp, c->buffer, *parser, asio::as_tuple(asio::use_awaitable));
    }
    const unsigned status = parser->get().result_int();
    if (ec || status < 100 || status >= 200 || status == 101) break;
  }
  // A refusal has a body worth showing to the caller. After a 101 the following bytes belong to
  // the new protocol and must not be parsed as HTTP.
  if (!ec && parser->get().result_int() != 101) {
    if (c->tls) {
      std::tie(ec, std::ignore) = co_await http::async_read(*c->tls, c->buffer, *parser,
                                                            asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, std::ignore) = co_await http::async_read(*c->tcp, c->buffer, *parser,
                                                            asio::as_tuple(asio::use_awaitable));
    }
  }
  if (ec) {
    c->Close();
    if (too_many_interim)
      co_return Fail(r, "more than " + std::to_string(kMaxUpgradeInterimHeads) +
                            " interim (1xx) answers before the final one");
    if (ec == beast::error::timeout)
      co_return Fail(r, "i/o timeout").WithCode(zx::ErrorCode::kDeadlineExceeded);
    co_return Fail(r, ErrorText(ec));
  }
  UpgradeResult out;
  out.response.status = parser->get().result_int();
  out.response.headers = parser->get().base();
  if (out.response.status != 101) {
    out.response.body = std::move(parser->get().body());
    // The connection was opened for this upgrade and is not put back into the pool.
    c->Close();
    co_return out;
  }
  out.stream = std::make_unique<UpgradedImpl>(strand_, c, out.response.headers);
  co_return out;
}

// Dials in a loop that runs at most twice: the second round follows a 401 when an exec plugin
// supplies the credential. Each round opens its own connection, as the handshake moves the socket
// out of it.
asio::awaitable<Result<std::unique_ptr<WebSocket>>> TransportImpl::DoDial(
    std::string target, std::vector<std::string> protocols,
    std::vector<std::pair<std::string, std::string>> headers,
    std::shared_ptr<Cancellation> cancel) {
  // Carries the target, headers and cancellation for Fail and AddHeaders; it is not sent as a
  // request itself.
  Request r;
  r.target = target;
  r.headers = headers;
  r.cancel = cancel;
  if (shut_down_.load()) co_return Fail(r, "transport is shut down");
  if (cancel && cancel->cancelled()) co_return Cancelled();
  co_await Throttle();
  bool refreshed = false;
  std::uint64_t seen = 0;
  for (;;) {
    // The first round asks with (false, 0). After a 401 it passes true and the generation the
    // server refused.
    auto cred = co_await creds_.Get(refreshed, seen);
    if (!cred) co_return Fail(r, cred.error().what()).WithCode(zx::ErrorCode::kUnauthorized);
    if (auto s = ApplyCredential(*cred); !s) co_return Fail(r, s.error().what());
    auto conn = co_await Connect(config_.timeout, Url(target));
    if (!conn) co_return Fail(r, conn.error().message());
    std::string protocol_list;
    // Joins the offers in the caller's order: "a" and "b" become "a, b".
    for (const auto& p : protocols) protocol_list += (protocol_list.empty() ? "" : ", ") + p;
    // Beast calls this on the upgrade request it has built, before sending it. `r` is held by
    // reference, so it must outlive the handshake.
    auto decorate = [this, &r, cred = *cred, protocol_list](websocket::request_type& req) {
      AddHeaders(req.base(), r, cred);
      req.erase(http::field::accept);
      if (!protocol_list.empty()) req.set(http::field::sec_websocket_protocol, protocol_list);
    };
    websocket::response_type res;
    error_code ec;
    std::string chosen;
    std::unique_ptr<WebSocket> out;
    // Generic because the stream's type differs with and without TLS. Results go to the variables
    // above; on failure `ws` is destroyed with the coroutine, and its socket with it.
    auto handshake = [&](auto ws) -> asio::awaitable<void> {
      ws->set_option(websocket::stream_base::decorator(decorate));
      websocket::stream_base::timeout opt =
          websocket::stream_base::timeout::suggested(beast::role_type::client);
      // A configured timeout of 10 seconds gives 10 here; zero, which means no limit elsewhere,
      // gives 30 seconds.
      opt.handshake_timeout =
          config_.timeout.count() > 0
              ? std::chrono::duration_cast<std::chrono::seconds>(config_.timeout)
              : std::chrono::seconds(30);
      ws->set_option(opt);
      // 64 MiB (67108864 bytes); a longer message makes the read fail.
      ws->read_message_max(64 << 20);
      // The WebSocket layer now keeps time itself. A deadline left on the TCP stream from
      // connecting would interfere with it.
      beast::get_lowest_layer(*ws).expires_never();
      auto [e] = co_await ws->async_handshake(res, target_.host_header, config_.api_prefix + target,
                                              asio::as_tuple(asio::use_awaitable));
      ec = e;
      if (!e) {
        // Empty when the server named no sub-protocol.
        chosen = std::string(res[http::field::sec_websocket_protocol]);
        using Ws = typename decltype(ws)::element_type;
        out = std::make_unique<WebSocketImpl<Ws>>(strand_, std::move(ws), chosen, cancel);
      }
    };
    if ((*conn)->tls)
      co_await handshake(std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(
          std::move(*(*conn)->tls)));
    else
      co_await handshake(
          std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(*(*conn)->tcp)));
    if (!ec) {
      // No choice by the server is accepted, and so is any choice when nothing was offered. A name
      // outside the offer fails the dial, and dropping `out` closes the socket.
      if (!protocols.empty() && !chosen.empty() &&
          std::find(protocols.begin(), protocols.end(), chosen) == protocols.end())
        co_return Fail(
            r, "the server chose the sub-protocol \"" + chosen + "\", which was not offered");
      co_return std::move(out);
    }
    // The server answered with ordinary HTTP instead of switching, so `res` holds its status and
    // body.
    if (ec == websocket::error::upgrade_declined) {
      unsigned status = res.result_int();
      // Without an exec plugin a 401 goes straight to the caller. `refreshed` limits the retry to
      // one, so a second 401 ends the dial.
      if (status == 401 && creds_.uses_exec() && !refreshed) {
        refreshed = true;
        seen = cred->generation;
        continue;
      }
      // Adds the status to the server's own message and keeps the error code derived from the
      // answer.
      Error api = ApiErrorFromResponse(status, res.body());
      co_return Error(api.message() + " (upgrade refused with " + std::to_string(status) + ")")
          .WithCodeOf(api);
    }
    // Checked before the handshake error is reported, so that a caller who cancelled meanwhile
    // gets Cancelled.
    if (cancel && cancel->cancelled()) co_return Cancelled();
    co_return Fail(r, "websocket handshake: " + ErrorText(ec));
  }
}

}  // namespace zx::kube::transport_internal
