#include "zx/http/proxy/reverse_proxy.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <chrono>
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
#include "zx/base/memory_trim.h"
#include "zx/base/splice.h"
#include "zx/http/raw_connection.h"
#include "browser_url.h"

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

using detail::BrowserUrl;
using detail::ParseBrowserUrl;
using detail::WithoutDotSegments;

bool SameOrigin(const BrowserUrl& a, const BrowserUrl& b) {
  return a.special && b.special && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// A host the browser reaches this machine by: the loopback names and addresses in any form,
// and the unspecified addresses, which connect to this machine as well.
bool LoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "localhost." || host.ends_with(".localhost") ||
      host.ends_with(".localhost."))
    return true;
  if (host.size() > 2 && host.front() == '[') {
    boost::system::error_code ec;
    auto a = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (ec) return false;
    if (a.is_loopback() || a.is_unspecified()) return true;
    if (a.is_v4_mapped()) {
      auto v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a);
      return v4.is_loopback() || v4.is_unspecified();
    }
    // "::127.0.0.1", the old IPv4-compatible form.
    const auto bytes = a.to_bytes();
    return std::all_of(bytes.begin(), bytes.begin() + 12, [](unsigned char b) { return b == 0; }) &&
           bytes[12] == 127;
  }
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v4(host, ec);
  return !ec && (a.is_loopback() || a.is_unspecified());
}

// The service as the client reaches it: the host its Host field names (on that port), or any
// host of this machine on the port the request came in on.
bool IsService(const BrowserUrl& url, const LocationScope& scope) {
  if (url.scheme != "http") return false;
  if (auto named = ParseBrowserUrl("http://" + std::string(scope.client_host) + "/"))
    if (named->host == url.host && named->port == url.port) return true;
  return scope.local_port != 0 && url.port == scope.local_port && LoopbackHost(url.host);
}

// The path a workload's pages are served under through the API server's proxy
// ("/api/v1/namespaces/<ns>/services/<svc>/proxy", the same for pods, and nodes'), or "" for a
// request of the API itself.
std::string WorkloadPrefix(std::string_view own_path) {
  std::vector<std::string_view> segs;
  std::string_view rest = own_path;
  while (!rest.empty()) {
    if (rest.front() == '/') rest.remove_prefix(1);
    const size_t slash = rest.find('/');
    segs.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash);
  }
  auto join = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) (out += '/') += segs[i];
    return out;
  };
  if (segs.size() >= 7 && segs[0] == "api" && segs[1] == "v1" && segs[2] == "namespaces" &&
      (segs[4] == "services" || segs[4] == "pods") && segs[6] == "proxy")
    return join(7);
  if (segs.size() >= 5 && segs[0] == "api" && segs[1] == "v1" && segs[2] == "nodes" &&
      segs[4] == "proxy")
    return join(5);
  return {};
}

bool Inside(std::string_view path, std::string_view prefix) {
  return prefix.empty() || path == prefix ||
         (path.starts_with(prefix) && path[prefix.size()] == '/');
}

// The mount followed by an upstream path (with its query and fragment), or why not: a path
// outside the server URL's path is none of the upstream's, and one outside the workload's is
// another part of the cluster.
Result<std::string> UnderMount(const BrowserUrl& url, std::string_view server_path,
                               std::string_view workload, const LocationScope& scope) {
  const std::string& path = url.path;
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
  if (!Inside(own, workload))
    return Error("the workload's redirect leaves the path it was served under (" +
                 std::string(workload) + "/): " + own);
  std::string out = std::string(scope.mount) + own;
  if (url.query) (out += '?') += *url.query;
  if (url.fragment) (out += '#') += *url.fragment;
  return out;
}

}  // namespace

Result<std::string> RelayedLocation(std::string_view location, const LocationScope& scope) {
  auto upstream = ParseBrowserUrl(scope.upstream);
  if (!upstream || !upstream->special) return Error("invalid server URL");
  std::string server_path = upstream->path;
  while (!server_path.empty() && server_path.back() == '/') server_path.pop_back();
  // The address is read against the request it answers, as the upstream meant it.
  BrowserUrl base = *upstream;
  base.path = scope.request_path.empty() ? std::string("/")
                                         : WithoutDotSegments(scope.request_path);
  base.query.reset();
  std::string own_request = base.path;
  if (!server_path.empty() && own_request.starts_with(server_path))
    own_request = own_request.substr(server_path.size());
  const std::string workload = WorkloadPrefix(own_request);

  const std::string cleaned = detail::Cleaned(location);
  // The same path: the client's own, with another query or fragment.
  if (cleaned.empty() || cleaned.front() == '?' || cleaned.front() == '#') return cleaned;
  auto url = ParseBrowserUrl(cleaned, base);
  if (!url) return Error("the upstream's redirect is no valid address: " + url.error().what());
  if (SameOrigin(*url, *upstream)) return UnderMount(*url, server_path, workload, scope);
  if (IsService(*url, scope)) {
    const std::string allowed = std::string(scope.mount) + workload;
    if (scope.mount.empty() || Inside(url->path, allowed)) return url->Serialized();
    if (!workload.empty() && Inside(url->path, scope.mount))
      return Error("the workload's redirect leaves the path it was served under (" + allowed +
                   "/): " + url->path);
    return Error("the upstream's redirect leads to another route of the service: " + url->path);
  }
  // Another site, written as the browser will read it.
  return url->Serialized();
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

// An answer of the proxy's own (the upstream could not be reached, or its answer is not
// relayed), with the reason.
Response ProxyReply(int status, std::string_view why) {
  return JsonReply(status, boost::json::object{{"error", why}});
}

// A request whose answer may rightly take its time to begin: a watch ("?watch=true", or a path
// under the old ".../watch/" prefix).
bool IsWatch(const Request& in) {
  if (auto v = in.query.Get("watch")) {
    const std::string value = Lower(*v);
    if (!value.empty() && value != "false" && value != "0" && value != "f") return true;
  }
  return in.path.find("/watch/") != std::string::npos;
}

// The proxy's answer to an upstream redirect it does not relay.
Response LocationRefusal(const Error& why) { return ProxyReply(502, why.what()); }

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
    ex.Reply(ProxyReply(502, "unsupported method " + in.method));
    co_return Ok();
  }
  // The wait for the answer's head is bounded unless the request is a watch; once the head is
  // in, the body takes as long as it takes (a log that follows, a watch). A client that goes
  // away meanwhile ends the upstream exchange at once, at either stage.
  built->timeout = IsWatch(in) ? std::chrono::milliseconds(0) : options_.answer_head_timeout;
  auto cancel = std::make_shared<zx::kube::Cancellation>();
  built->cancel = cancel;
  ex.OnClientGone([cancel] { cancel->Cancel(); });

  auto opened = co_await (*transport)->Open(std::move(*built));
  if (!opened) {
    if (cancel->cancelled()) co_return Ok();  // nobody is left to answer
    if (IsCredentialFailure(opened.error())) co_return CredentialsError(opened.error());
    LogError(opened.error().what());
    const bool late = opened.error().code() == ErrorCode::kDeadlineExceeded;
    ex.Reply(ProxyReply(late ? 504 : 502, opened.error().what()));
    co_return Ok();
  }
  std::shared_ptr<zx::kube::ResponseStream> stream = std::move(*opened);
  ex.OnClientGone([weak = std::weak_ptr<zx::kube::ResponseStream>(stream)] {
    if (auto s = weak.lock()) s->Cancel();
  });
  co_await PassAnswer(ex, std::move(stream), std::move(mount));
  co_return Ok();
}

Task<void> ReverseProxy::PassAnswer(Exchange& ex, std::shared_ptr<zx::kube::ResponseStream> stream,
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
    if (moved.error().code() != ErrorCode::kCancelled) LogError(moved.error().what());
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
    // Cut the reply: a proper end would pass a broken body off as whole. A read cancelled
    // because the client went away is no fault of the upstream's.
    if (piece.error().code() != ErrorCode::kCancelled) LogError(piece.error().what());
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
    ex.Reply(ProxyReply(502, "unsupported method " + in.method));
    co_return Ok();
  }
  zx::kube::Request out = std::move(*built);
  out.timeout = std::chrono::milliseconds(30000);  // up to the answer's head only

  auto upgraded = co_await (*transport)->Upgrade(std::move(out));
  if (!upgraded) {
    if (IsCredentialFailure(upgraded.error())) co_return CredentialsError(upgraded.error());
    LogError(upgraded.error().what());
    ex.Reply(ProxyReply(502, upgraded.error().what()));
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
  // A relay's buffers are freed in the thread's heap, which keeps them: after many relays end
  // together (a page's watch sockets, all closed at once) they go back to the system.
  ReleaseFreedMemorySoon();
  co_return Ok();
}

}  // namespace zx::http::proxy
