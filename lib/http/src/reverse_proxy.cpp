/*
 * Forwards one HTTP exchange to an upstream server and carries the answer back. ParseProxyTarget
 * turns a URL into a target; ServeProxy resolves, connects and, for https, completes the TLS
 * handshake, then hands the stream to ForwardOver, which sends the request and either streams the
 * response or, after an accepted upgrade, relays raw bytes both ways. Failures up to the response
 * header are answered with 502 and also returned, so the caller must not answer them a second
 * time. Later failures abort the stream or just return an error.
 */
#include "zx/http/reverse_proxy.h"

#include <openssl/ssl.h>

#include <array>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include "zx/http/raw_connection.h"

namespace zx::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

Result<ProxyTarget> ParseProxyTarget(std::string_view url) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
  if (!parsed) return Error("invalid upstream URL \"" + std::string(url) + "\"").WithCode("url");
  ProxyTarget t;
  t.scheme = std::string(parsed->scheme());
  for (char& c : t.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t.scheme != "http" && t.scheme != "https")
    return Error("unsupported upstream scheme \"" + t.scheme + "\"").WithCode("url");
  if (parsed->has_query() || parsed->has_fragment())
    return Error("upstream URL must not carry a query or fragment").WithCode("url");
  t.host = std::string(parsed->encoded_host_address());
  // The host is kept without IPv6 brackets, the form the resolver takes; ForwardOver puts them
  // back for the Host header.
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']')
    t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return Error("upstream URL has no host").WithCode("url");
  t.port = t.scheme == "https" ? 443 : 80;
  if (parsed->has_port()) {
    if (parsed->port_number() == 0) return Error("invalid upstream port").WithCode("url");
    t.port = parsed->port_number();
  }
  // Trailing slashes go because ServeProxy guarantees that the appended path starts with one:
  // "/api/" becomes "/api", and "/" becomes empty.
  t.base_path = std::string(parsed->encoded_path());
  while (!t.base_path.empty() && t.base_path.back() == '/') t.base_path.pop_back();
  return t;
}

namespace {

// These fields describe one connection only, so neither requests nor ordinary responses pass them
// on. The 101 branch copies them on purpose.
bool IsHopByHop(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kHop = {
      "Connection", "Keep-Alive", "Proxy-Connection",  "Proxy-Authenticate",
      "TE",         "Trailer",    "Transfer-Encoding", "Upgrade"};
  for (auto h : kHop)
    if (EqualsIgnoreCase(h, name)) return true;
  return false;
}

// Names listed in the Connection header are hop-by-hop too.
bool ListedInConnection(const Headers& headers, std::string_view name) {
  for (std::string_view value : headers.GetAll("Connection")) {
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (EqualsIgnoreCase(item, name)) return true;
    }
  }
  return false;
}

Error Upstream(std::string step, const boost::system::error_code& ec) {
  return Error("upstream " + step + ": " + ec.message()).WithCode("upstream");
}

// Presents a plain or TLS stream as a ByteStream so Relay can use it. It holds only a reference,
// so the stream must outlive it; buffered is data read from the stream already, and ReadSome
// returns it first.
template <typename Stream>
class StreamBytes : public ByteStream {
 public:
  StreamBytes(Stream& stream, std::string buffered)
      : stream_(stream), buffered_(std::move(buffered)) {}

  Task<Result<size_t>> ReadSome(std::span<char> buffer) override {
    if (!buffered_.empty()) {
      size_t n = std::min(buffer.size(), buffered_.size());
      std::copy_n(buffered_.data(), n, buffer.data());
      buffered_.erase(0, n);
      co_return n;
    }
    boost::system::error_code ec;
    size_t n = co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                asio::redirect_error(use_awaitable, ec));
    // A TLS peer that closes TCP without a close_notify shows up as stream_truncated, which is
    // treated as an ordinary end here.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return size_t{0};
    if (ec) co_return Error(ec.message()).WithCode("io");
    co_return n;
  }
  Task<Status> WriteAll(std::string_view data) override {
    boost::system::error_code ec;
    co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(use_awaitable, ec));
    if (ec) co_return Error(ec.message()).WithCode("io");
    co_return Ok();
  }
  void ShutdownSend() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
  }
  void Close() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

 private:
  Stream& stream_;
  std::string buffered_;
};

template <typename Stream>
Task<Status> ForwardOver(Stream& up, Exchange& ex, const ProxyTarget& target,
                         const std::string& path) {
  const Request& req = ex.request();
  // Both parts are needed: an Upgrade field that Connection does not name is not treated as an
  // upgrade request.
  bool upgrade = req.headers.Has("Upgrade") && ListedInConnection(req.headers, "upgrade");
  std::string up_target = target.base_path + path;
  if (!req.raw_query.empty()) up_target += "?" + req.raw_query;

  http::request<http::string_body> out{http::string_to_verb(req.method), up_target, 11};
  if (out.method() == http::verb::unknown) out.method_string(req.method);
  for (const auto& [name, value] : req.headers.fields()) {
    if (IsHopByHop(name) || ListedInConnection(req.headers, name) || EqualsIgnoreCase(name, "Host"))
      continue;
    // Configured headers replace the client's fields of the same name, so those are left out
    // before the configured ones are added below.
    if (target.set_headers.Has(name)) continue;
    out.insert(name, value);
  }
  for (const auto& [name, value] : target.set_headers.fields()) out.insert(name, value);
  bool default_port = (target.scheme == "https" && target.port == 443) ||
                      (target.scheme == "http" && target.port == 80);
  std::string host =
      target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  // Written after the copied fields and with set, so it also overrides a Host in set_headers.
  // "::1" with port 8080 gives "[::1]:8080", while https on 443 omits the port.
  out.set(http::field::host, default_port ? host : host + ":" + std::to_string(target.port));
  out.keep_alive(false);  // one upstream connection per request
  if (upgrade) {
    // Must follow keep_alive(false), which writes Connection too; set then replaces its "close".
    out.set(http::field::connection, "Upgrade");
    out.set(http::field::upgrade, req.headers.GetOr("Upgrade"));
  }
  // prepare_payload computes the length from the body held in memory, so the framing fits even if
  // the client sent chunks, whose Transfer-Encoding was dropped above.
  if (!req.body.empty() || req.headers.Has("Content-Length")) {
    out.body() = req.body;
    out.prepare_payload();
  }

  boost::system::error_code ec;
  co_await http::async_write(up, out, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    ex.Reply(EmptyReply(502));
    co_return Upstream("write", ec);
  }

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  // A HEAD response may announce a length but carries no body; without skip the parser would wait
  // for one.
  if (req.method == "HEAD") parser.skip(true);
  co_await http::async_read_header(up, buffer, parser, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    ex.Reply(EmptyReply(502));
    co_return Upstream("read", ec);
  }
  auto& res = parser.get();
  int status = res.result_int();

  Headers headers;
  Headers all;
  for (const auto& f : res) all.Add(std::string_view(f.name_string()), std::string_view(f.value()));
  for (const auto& [name, value] : all.fields()) {
    if (IsHopByHop(name) || ListedInConnection(all, name)) continue;
    headers.Add(name, value);
  }

  if (status == 101 && upgrade) {
    std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
    // The unfiltered list is used because the client must see Connection and Upgrade to accept the
    // switch; body framing fields have no meaning once raw bytes follow.
    for (const auto& [name, value] : all.fields()) {
      if (EqualsIgnoreCase(name, "Transfer-Encoding") || EqualsIgnoreCase(name, "Content-Length"))
        continue;
      head += name + ": " + value + "\r\n";
    }
    head += "\r\n";
    Result<std::unique_ptr<RawConnection>> client = co_await ex.TakeOver();
    if (!client) co_return client.error();
    if (Status s = co_await (*client)->WriteAll(head); !s) co_return s;
    // The header read may have pulled in the first bytes of the new protocol; they seed the
    // StreamBytes so the relay delivers them first.
    auto rest = buffer.data();
    StreamBytes<Stream> upstream(up,
                                 std::string(static_cast<const char*>(rest.data()), rest.size()));
    co_return co_await Relay(**client, upstream);
  }

  bool no_body = req.method == "HEAD" || status == 204 || status == 304 || status / 100 == 1;
  if (no_body) {
    Response r;
    r.status = status;
    r.headers = headers;
    ex.Reply(std::move(r));
    co_return Ok();
  }
  if (res.chunked()) headers.Remove("Content-Length");
  bool close_delimited = !res.chunked() && !res.has_content_length();
  if (Status s = co_await ex.StartStream(status, headers); !s) co_return s;
  std::vector<char> piece(64 * 1024);
  while (!parser.is_done()) {
    // The parser advances data and shrinks size as it fills the piece, so both are reset on each
    // pass. Of 65536 bytes, a remaining size of 61440 means n = 4096.
    res.body().data = piece.data();
    res.body().size = piece.size();
    co_await http::async_read_some(up, buffer, parser, asio::redirect_error(use_awaitable, ec));
    // need_buffer only says that the piece is full; the rest comes on the next pass.
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::end_of_stream && close_delimited) {
      // The body ended with the connection.
      size_t n = piece.size() - res.body().size;
      if (n) (void)co_await ex.Write(std::string_view(piece.data(), n));
      break;
    }
    if (ec) {
      // The response has already been started, so a 502 can no longer be sent.
      ex.AbortStream();
      co_return Upstream("read", ec);
    }
    size_t n = piece.size() - res.body().size;
    if (n == 0) continue;
    if (Status s = co_await ex.Write(std::string_view(piece.data(), n)); !s) co_return s;
  }
  co_return co_await ex.FinishStream();
}

}  // namespace

Task<Status> ServeProxy(Exchange& ex, const ProxyTarget& target, std::string path,
                        const ProxyOptions& options) {
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  // This edits the exchange's own request, so the fields are also gone for code that runs after
  // the proxy. A stripped name can still be sent through set_headers.
  for (const auto& name : options.strip_headers) ex.request().headers.Remove(name);

  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::resolver resolver(executor);
  auto results = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                 asio::redirect_error(use_awaitable, ec));
  if (ec) {
    ex.Reply(EmptyReply(502));
    co_return Upstream("lookup", ec);
  }
  beast::tcp_stream tcp_stream(executor);
  // One deadline covers the connect and, for https, the handshake too, as it is cleared only by
  // expires_never. The lookup above is outside it, and so is the forwarding that follows.
  tcp_stream.expires_after(options.connect_timeout);
  co_await tcp_stream.async_connect(results, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    ex.Reply(EmptyReply(502));
    co_return Upstream("connect", ec);
  }
  tcp_stream.socket().set_option(tcp::no_delay(true), ec);

  if (target.scheme == "https") {
    if (!target.tls) {
      ex.Reply(EmptyReply(502));
      co_return Error("https upstream without TLS settings").WithCode("upstream");
    }
    beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp_stream), *target.tls);
    const std::string& name = target.server_name.empty() ? target.host : target.server_name;
    boost::system::error_code addr_ec;
    asio::ip::make_address(name, addr_ec);
    // SNI carries DNS names only, so it is skipped when make_address accepts the name as an IP
    // literal. The verification callback gets the same name either way.
    if (addr_ec) SSL_set_tlsext_host_name(tls.native_handle(), name.c_str());
    tls.set_verify_callback(asio::ssl::host_name_verification(name));
    co_await tls.async_handshake(asio::ssl::stream_base::client,
                                 asio::redirect_error(use_awaitable, ec));
    if (ec) {
      ex.Reply(EmptyReply(502));
      co_return Upstream("TLS handshake", ec);
    }
    beast::get_lowest_layer(tls).expires_never();
    Status s = co_await ForwardOver(tls, ex, target, path);
    co_return s;
  }
  tcp_stream.expires_never();
  Status s = co_await ForwardOver(tcp_stream, ex, target, path);
  co_return s;
}

}  // namespace zx::http
