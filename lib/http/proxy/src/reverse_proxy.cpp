#include "zx/http/proxy/reverse_proxy.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "zx/base/atomic_file.h"
#include "zx/base/splice.h"
#include "zx/http/raw_connection.h"

namespace zx::http::proxy {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The segments a browser reads as "." and "..", whatever their case and percent-encoding.
bool SingleDot(std::string_view seg) { return seg == "." || Lower(seg) == "%2e"; }
bool DoubleDot(std::string_view seg) {
  const std::string l = Lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// An absolute path ("/a/./b/../c") with its dot segments resolved ("/a/c"); ".." at the top
// stays at the top.
std::string WithoutDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  std::string_view rest = path.substr(1);
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (DoubleDot(seg)) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (SingleDot(seg)) {
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string joined;
  for (auto seg : out) (joined += '/') += seg;
  return joined.empty() ? "/" : joined;
}

// A URL's scheme, host (lower case, an IPv6 address without brackets) and port (the scheme's
// default when none is written).
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::string DefaultPort(std::string_view scheme) {
  return scheme == "https" ? "443" : scheme == "http" ? "80" : "";
}

template <typename Url>
Origin OriginOf(const Url& url) {
  Origin o{Lower(url.scheme()), Lower(url.host_address()), std::string(url.port())};
  if (o.port.empty()) o.port = DefaultPort(o.scheme);
  return o;
}

// The service as the client reaches it: its Host field, or a loopback host on its port.
bool IsService(const Origin& o, const LocationScope& scope) {
  if (o.scheme != "http") return false;
  const std::string port = std::to_string(scope.local_port);
  auto named = boost::urls::parse_authority(scope.client_host);
  if (named) {
    std::string host = Lower(named->host_address());
    std::string named_port(named->port());
    if (named_port.empty()) named_port = "80";
    if (o.host == host && o.port == named_port) return true;
  }
  const bool loopback = o.host == "localhost" || o.host == "::1" || o.host.starts_with("127.") ||
                        o.host.starts_with("::ffff:127.") || o.host == "0.0.0.0";
  return loopback && scope.local_port != 0 && o.port == port;
}

// The mount followed by an upstream path (with its query and fragment), or why not.
Result<std::string> UnderMount(std::string_view upstream_path, std::string_view server_path,
                               const LocationScope& scope) {
  const size_t end = upstream_path.find_first_of("?#");
  const std::string path = WithoutDotSegments(upstream_path.substr(0, end));
  const std::string_view tail =
      end == std::string_view::npos ? std::string_view() : upstream_path.substr(end);
  std::string own = path;
  if (!server_path.empty()) {
    if (path == server_path) {
      own = "/";
    } else if (path.starts_with(server_path) && path[server_path.size()] == '/') {
      own = path.substr(server_path.size());
    } else {
      return Error("the upstream's redirect leaves the server's path " + std::string(server_path) +
                   ": " + path);
    }
  }
  return std::string(scope.mount) + own + std::string(tail);
}

}  // namespace

Result<std::string> RelayedLocation(std::string_view location, const LocationScope& scope) {
  for (unsigned char c : location)
    if (c <= 0x20 || c == 0x7f || c == '\\')
      return Error("the upstream's redirect is no plain address");
  auto upstream = boost::urls::parse_absolute_uri(scope.upstream);
  if (!upstream) return Error("invalid server URL");
  const Origin upstream_origin = OriginOf(*upstream);
  std::string server_path(upstream->encoded_path());
  while (!server_path.empty() && server_path.back() == '/') server_path.pop_back();

  std::string absolute(location);
  if (absolute.starts_with("//")) absolute = upstream_origin.scheme + ":" + absolute;
  const size_t colon = absolute.find(':');
  const bool has_scheme = colon != std::string::npos && colon > 0 &&
                          std::isalpha(static_cast<unsigned char>(absolute[0])) &&
                          absolute.find_first_of("/?#") > colon;
  if (has_scheme) {
    auto url = boost::urls::parse_uri(absolute);
    if (!url) return Error("the upstream's redirect is no valid address");
    const Origin o = OriginOf(*url);
    std::string rest(url->encoded_path());
    if (rest.empty()) rest = "/";
    if (url->has_query()) (rest += '?') += url->encoded_query();
    if (url->has_fragment()) (rest += '#') += url->encoded_fragment();
    if (o == upstream_origin) return UnderMount(rest, server_path, scope);
    if (IsService(o, scope)) {
      const std::string path =
          WithoutDotSegments(url->encoded_path().empty() ? std::string_view("/")
                                                         : std::string_view(url->encoded_path()));
      if (scope.mount.empty() || path.starts_with(std::string(scope.mount) + "/"))
        return std::string(location);
      return Error("the upstream's redirect leads to another route of the service: " + path);
    }
    return std::string(location);  // another site
  }
  if (location.empty() || location.front() == '?' || location.front() == '#')
    return std::string(location);  // the same path
  if (location.front() == '/') return UnderMount(location, server_path, scope);
  // A relative path, from the folder of the path sent upstream.
  const std::string_view base = scope.request_path;
  const size_t last = base.rfind('/');
  const std::string merged =
      (last == std::string_view::npos ? std::string("/") : std::string(base.substr(0, last + 1))) +
      std::string(location);
  return UnderMount(merged, server_path, scope);
}

namespace {

bool IsHopByHop(std::string_view name) {
  static const char* kHop[] = {"Connection",
                               "Proxy-Connection",
                               "Keep-Alive",
                               "Proxy-Authenticate",
                               "Proxy-Authorization",
                               "Te",
                               "Trailer",
                               "Transfer-Encoding",
                               "Upgrade"};
  for (const char* h : kHop)
    if (EqualsIgnoreCase(name, h)) return true;
  return false;
}

// The names listed in the Connection header values, which are hop-by-hop too.
std::vector<std::string> ConnectionListed(const std::vector<std::string_view>& values) {
  std::vector<std::string> out;
  for (auto v : values) {
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      std::string_view part =
          v.substr(start, comma == std::string_view::npos ? v.npos : comma - start);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (!part.empty()) out.emplace_back(part);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

// The request headers passed on: everything but hop-by-hop, Host, Content-Length, Expect and
// the stripped names; X-Forwarded-For gains the client's address.
std::vector<std::pair<std::string, std::string>> ForwardHeaders(
    const Request& req, const std::vector<std::string>& strip, bool keep_upgrade) {
  const auto listed = ConnectionListed(req.headers.GetAll("Connection"));
  auto dropped = [&](std::string_view name) {
    if (EqualsIgnoreCase(name, "Host") || EqualsIgnoreCase(name, "Content-Length")) return true;
    // The service answered the client's 100-continue itself and has read the body already.
    if (EqualsIgnoreCase(name, "Expect")) return true;
    if (keep_upgrade && (EqualsIgnoreCase(name, "Upgrade") || EqualsIgnoreCase(name, "Connection")))
      return false;
    if (IsHopByHop(name)) return true;
    for (const auto& l : listed)
      if (EqualsIgnoreCase(name, l)) return !keep_upgrade || !EqualsIgnoreCase(l, "Upgrade");
    for (const auto& s : strip)
      if (EqualsIgnoreCase(name, s)) return true;
    return false;
  };
  std::vector<std::pair<std::string, std::string>> out;
  std::string forwarded_for;
  for (const auto& [k, v] : req.headers.fields()) {
    if (EqualsIgnoreCase(k, "X-Forwarded-For")) {
      forwarded_for += (forwarded_for.empty() ? "" : ", ") + v;
      continue;
    }
    if (dropped(k)) continue;
    out.emplace_back(k, v);
  }
  if (!req.remote_address.empty())
    forwarded_for += (forwarded_for.empty() ? "" : ", ") + req.remote_address;
  if (!forwarded_for.empty()) out.emplace_back("X-Forwarded-For", forwarded_for);
  return out;
}

Headers ResponseHeaders(const bhttp::fields& in, bool keep_upgrade) {
  std::vector<std::string_view> connection;
  for (const auto& f : in)
    if (EqualsIgnoreCase(f.name_string(), "Connection")) connection.push_back(f.value());
  const auto listed = ConnectionListed(connection);
  Headers out;
  for (const auto& f : in) {
    const std::string_view k = f.name_string();
    const std::string_view v = f.value();
    bool drop = IsHopByHop(k);
    if (keep_upgrade && (EqualsIgnoreCase(k, "Upgrade") || EqualsIgnoreCase(k, "Connection")))
      drop = false;
    for (const auto& l : listed)
      if (EqualsIgnoreCase(k, l) && !keep_upgrade) drop = true;
    if (!drop) out.Add(k, v);
  }
  return out;
}

// An answer of the proxy's own (the upstream could not be reached).
Response ProxyReply(int status) { return EmptyReply(status); }

// The proxy's answer to an upstream redirect it does not relay.
Response LocationRefusal(const Error& why) {
  return JsonReply(502, boost::json::object{{"error", why.what()}});
}

bool IsCredentialFailure(const Error& e) {
  const std::string text = e.what();
  return e.code() == ErrorCode::kUnauthorized || text.find("exec plugin") != std::string::npos;
}

Error CredentialsError(const Error& cause) {
  return Error("the upstream's credentials cannot be had", cause).WithCode(ErrorCode::kCredentials);
}

}  // namespace

namespace {

std::uint64_t NextProxyId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The transport a thread used last, by proxy and io_context: every exchange of a thread with
// one cluster finds it again without taking the proxy's lock, which all threads share.
struct LastTransport {
  std::uint64_t proxy = 0;
  const void* context = nullptr;
  std::weak_ptr<zx::kube::Transport> transport;
};
thread_local LastTransport last_transport;

}  // namespace

ReverseProxy::ReverseProxy(zx::kube::RestConfig config, Options options)
    : config_(std::move(config)), options_(std::move(options)), id_(NextProxyId()) {}

ReverseProxy::~ReverseProxy() {
  std::vector<ContextTransport> ts;
  {
    std::lock_guard lk(mu_);
    ts = std::move(transports_);
  }
  for (auto& t : ts) t.transport->Shutdown();
}

Result<std::shared_ptr<ReverseProxy>> ReverseProxy::Create(zx::kube::RestConfig config,
                                                           Options options) {
  auto url = boost::urls::parse_absolute_uri(config.host);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host_address().empty())
    return Error("invalid server URL \"" + config.host + "\"");
  return std::shared_ptr<ReverseProxy>(new ReverseProxy(std::move(config), std::move(options)));
}

void ReverseProxy::LogError(const std::string& text) const {
  if (options_.log_error) options_.log_error(text);
}

Result<std::shared_ptr<zx::kube::Transport>> ReverseProxy::GetTransport(asio::any_io_executor ex) {
  const void* context = &asio::query(ex, asio::execution::context);
  if (last_transport.proxy == id_ && last_transport.context == context)
    if (auto t = last_transport.transport.lock()) return t;
  std::lock_guard lk(mu_);
  for (const auto& t : transports_) {
    if (t.context == context || config_.exec) {
      last_transport = {id_, context, t.transport};
      return t.transport;
    }
  }
  // The caller's executor is usually its connection's strand: the transport must not be tied
  // to it (every exchange of the transport would queue behind that one connection), so it gets
  // the plain executor of the same io_context and makes its own strand from that.
  if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>())
    ex = strand->get_inner_executor();
  auto t = zx::kube::Transport::Create(std::move(ex), config_);
  if (!t) return t.error();
  transports_.push_back({context, *t});
  last_transport = {id_, context, *t};
  return *t;
}

// The request to send upstream: method, target, forwarded headers and body. Empty for a method
// the transport cannot send.
static std::optional<zx::kube::Request> UpstreamRequest(
    const Request& in, const std::vector<std::string>& strip_headers, bool upgrade) {
  zx::kube::Request out;
  out.method = bhttp::string_to_verb(in.method);
  if (out.method == bhttp::verb::unknown) return std::nullopt;
  out.target = in.target.empty() ? "/" : in.target;
  out.headers = ForwardHeaders(in, strip_headers, upgrade);
  out.body = in.body;
  return out;
}

Task<Status> ReverseProxy::Serve(Exchange& ex, std::string_view mount) {
  std::string own_mount(mount);
  if (ex.request().IsWebSocketUpgrade() ||
      (ex.request().headers.Has("Upgrade") && !ex.request().headers.GetOr("Upgrade").empty()))
    co_return co_await ServeUpgrade(ex, std::move(own_mount));
  co_return co_await ServePlain(ex, std::move(own_mount));
}

Status ReverseProxy::RelayLocation(const Exchange& ex, std::string_view mount,
                                   Headers& headers) const {
  const auto locations = headers.GetAll("Location");
  if (locations.empty()) return Ok();
  if (locations.size() > 1) return Error("the upstream's answer has more than one Location");
  auto server = boost::urls::parse_absolute_uri(config_.host);
  std::string request_path = server ? std::string(server->encoded_path()) : std::string();
  while (!request_path.empty() && request_path.back() == '/') request_path.pop_back();
  request_path += ex.request().path.empty() ? "/" : ex.request().path;
  const LocationScope scope{.upstream = config_.host,
                            .request_path = request_path,
                            .mount = mount,
                            .client_host = ex.request().headers.GetOr("Host"),
                            .local_port = ex.request().local_port};
  auto relayed = RelayedLocation(locations.front(), scope);
  if (!relayed) return relayed.error();
  headers.Set("Location", *relayed);
  return Ok();
}

// The request and the answer's head, the answer's body and its pieces are coroutines of their
// own: each frame stays small enough for the allocator's per-thread caches.
Task<Status> ReverseProxy::ServePlain(Exchange& ex, std::string mount) {
  const Request& in = ex.request();
  auto transport = GetTransport(co_await asio::this_coro::executor);
  if (!transport) co_return CredentialsError(transport.error());

  auto built = UpstreamRequest(in, options_.strip_headers, false);
  if (!built) {
    LogError("unsupported method " + in.method);
    ex.Reply(ProxyReply(502));
    co_return Ok();
  }
  built->timeout = std::chrono::milliseconds(0);  // the stream is ended with its own Cancel()

  auto opened = co_await (*transport)->Open(std::move(*built));
  if (!opened) {
    if (IsCredentialFailure(opened.error())) co_return CredentialsError(opened.error());
    LogError(opened.error().what());
    ex.Reply(ProxyReply(502));
    co_return Ok();
  }
  co_await PassAnswer(ex, std::move(*opened), std::move(mount));
  co_return Ok();
}

Task<void> ReverseProxy::PassAnswer(Exchange& ex, std::unique_ptr<zx::kube::ResponseStream> stream,
                                    std::string mount) const {
  Headers headers = ResponseHeaders(stream->headers(), false);
  if (auto led = RelayLocation(ex, mount, headers); !led) {
    LogError(led.error().what());
    stream->Cancel();
    ex.Reply(LocationRefusal(led.error()));
    co_return;
  }
  const bool has_body =
      ex.request().method != "HEAD" && stream->status() != 204 && stream->status() != 304;
  if (!has_body) {
    Response r;
    r.status = static_cast<int>(stream->status());
    for (const auto& [k, v] : headers.fields())
      if (!EqualsIgnoreCase(k, "Content-Length")) r.headers.Add(k, v);
    ex.Reply(std::move(r));
    co_return;
  }
  if (auto st = co_await ex.StartStream(static_cast<int>(stream->status()), std::move(headers));
      !st) {
    stream->Cancel();
    co_return;
  }
  co_await PassBody(ex, *stream);
}

Task<void> ReverseProxy::PassBody(Exchange& ex, zx::kube::ResponseStream& stream) const {
  // A body of known length on plain sockets goes through a kernel pipe, never copied into
  // this process; the rest (TLS, chunked, bytes already buffered) piece by piece.
  std::optional<SplicePipe> pipe;
  bool pipe_tried = false;
  for (;;) {
    if (stream.CanSplice() && ex.CanWriteFromPipe()) {
      if (!pipe_tried) {
        pipe_tried = true;
        pipe = SplicePipe::Create();
      }
      if (pipe) {
        if (!co_await SplicePiece(ex, stream, *pipe)) break;
        // Both splices may go on without ever waiting while the sockets keep up: let the
        // other connections of this thread have a turn between pieces, or a large body would
        // hold the thread until its end.
        auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
        continue;
      }
    }
    if (!co_await CopyPiece(ex, stream)) break;
  }
}

Task<bool> ReverseProxy::SplicePiece(Exchange& ex, zx::kube::ResponseStream& stream,
                                     SplicePipe& pipe) const {
  auto moved = co_await stream.SpliceTo(pipe.write_fd(), pipe.capacity());
  if (!moved) {
    LogError(moved.error().what());
    ex.AbortStream();
    co_return false;
  }
  if (auto st = co_await ex.WriteFromPipe(pipe.read_fd(), *moved); !st) {
    stream.Cancel();
    ex.AbortStream();
    co_return false;
  }
  co_return true;
}

Task<bool> ReverseProxy::CopyPiece(Exchange& ex, zx::kube::ResponseStream& stream) const {
  // Each piece goes out from the stream's buffer as it arrives.
  auto piece = co_await stream.ReadView();
  if (!piece) {
    // Cut the reply: a proper end would pass a broken body off as whole.
    LogError(piece.error().what());
    ex.AbortStream();
    co_return false;
  }
  if (piece->empty()) {
    (void)co_await ex.FinishStream();
    co_return false;
  }
  if (auto st = co_await ex.Write(*piece); !st) {
    stream.Cancel();
    ex.AbortStream();
    co_return false;
  }
  co_return true;
}

namespace {

// The upgraded upstream connection as a ByteStream, for the relay.
class UpgradedByteStream final : public ByteStream {
 public:
  UpgradedByteStream(asio::any_io_executor executor,
                     std::unique_ptr<zx::kube::UpgradedStream> stream)
      : executor_(std::move(executor)), stream_(std::move(stream)) {}

  Task<Result<size_t>> ReadSome(std::span<char> out) override {
    if (pending_.empty()) {
      auto got = co_await stream_->Read();
      if (!got) co_return got.error();
      if (got->empty()) co_return size_t{0};
      pending_ = std::move(*got);
    }
    const size_t n = std::min(out.size(), pending_.size());
    std::copy_n(pending_.data(), n, out.data());
    pending_.erase(0, n);
    co_return n;
  }
  Task<Status> WriteAll(std::string_view data) override {
    co_return co_await stream_->Write(std::string(data));
  }
  void ShutdownSend() override {
    // The half-close is a step of its own; the stream stays alive until it is done.
    std::shared_ptr<zx::kube::UpgradedStream> stream = stream_;
    auto close = [stream]() -> Task<void> {
      try {
        (void)co_await stream->CloseWrite();
      } catch (...) {
      }
    };
    asio::co_spawn(executor_, std::move(close), asio::detached);
  }
  void Close() override { stream_->Cancel(); }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<zx::kube::UpgradedStream> stream_;
  std::string pending_;
};

}  // namespace

Task<Status> ReverseProxy::ServeUpgrade(Exchange& ex, std::string mount) {
  const Request& in = ex.request();
  auto transport = GetTransport(co_await asio::this_coro::executor);
  if (!transport) co_return CredentialsError(transport.error());

  auto built = UpstreamRequest(in, options_.strip_headers, true);
  if (!built) {
    LogError("unsupported method " + in.method);
    ex.Reply(ProxyReply(502));
    co_return Ok();
  }
  zx::kube::Request out = std::move(*built);
  out.timeout = std::chrono::milliseconds(30000);  // up to the answer's head only

  auto upgraded = co_await (*transport)->Upgrade(std::move(out));
  if (!upgraded) {
    if (IsCredentialFailure(upgraded.error())) co_return CredentialsError(upgraded.error());
    LogError(upgraded.error().what());
    ex.Reply(ProxyReply(502));
    co_return Ok();
  }
  zx::kube::Transport::UpgradeResult result = std::move(*upgraded);
  if (!result.stream) {
    // The server refused the upgrade: its answer goes back as it is.
    Response r;
    r.status = static_cast<int>(result.response.status);
    Headers answer_headers = ResponseHeaders(result.response.headers, false);
    if (auto led = RelayLocation(ex, mount, answer_headers); !led) {
      LogError(led.error().what());
      ex.Reply(LocationRefusal(led.error()));
      co_return Ok();
    }
    for (const auto& [k, v] : answer_headers.fields())
      if (!EqualsIgnoreCase(k, "Content-Length")) r.headers.Add(k, v);
    r.body = std::move(result.response.body);
    ex.Reply(std::move(r));
    co_return Ok();
  }
  // The switch: pass the answer's head on, then relay bytes both ways.
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\n";
  Headers head;
  for (const auto& f : result.stream->headers()) head.Add(f.name_string(), f.value());
  ex.DecorateAnswer(head);
  for (const auto& [k, v] : head.fields()) answer += k + ": " + v + "\r\n";
  answer += "\r\n";
  auto taken = co_await ex.TakeOver();
  if (!taken) {
    result.stream->Cancel();
    co_return Ok();
  }
  std::unique_ptr<RawConnection> client = std::move(*taken);
  UpgradedByteStream upstream(co_await asio::this_coro::executor, std::move(result.stream));
  if (auto st = co_await client->WriteAll(answer); !st) {
    client->Close();
    upstream.Close();
    co_return Ok();
  }
  (void)co_await Relay(*client, upstream);
  client->Close();
  upstream.Close();
  co_return Ok();
}

}  // namespace zx::http::proxy
