/*
 * Fetches http and https URLs with coroutines, either on connections made for one call or through
 * a pool that keeps idle ones. FetchWith is the loop behind both: it parses the URL, runs the host
 * check, prepares TLS, races an Exchange against the deadline and follows redirects. An Exchange
 * takes an idle connection or dials one, sends the request and reads the answer. The pool runs its
 * calls on one thread of its own; its State keeps TLS contexts, idle lists and the dial count
 * under a mutex, since other threads may read the counts.
 */
#include "zx/http/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "zx/base/ascii.h"

namespace zx::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

// Guards log_sink and is held while the sink runs, so lines from several threads do not mix. A
// sink must not call SetClientLogSink itself: that would lock the same mutex twice.
std::mutex sink_mu;
std::function<void(std::string_view)> log_sink;

void Report(std::string_view line) {
  std::lock_guard lock(sink_mu);
  if (log_sink) {
    log_sink(line);
  } else {
    std::cerr << line << '\n';
  }
}

// One hop's URL taken apart. For https on host h with port 8443, path /a and query b=1, the target
// is /a?b=1 and the host_header h:8443.
struct Target {
  bool tls = true;
  std::string host;  // as dialled (an IPv6 address without brackets)
  std::string port;
  std::string target;       // path and query
  std::string host_header;  // host, bracketed when IPv6, with a non-default port
  std::string origin;       // scheme://host_header, to compare hops
};

// Refuses a URL before anything is resolved or dialled. FetchWith calls it for the first URL and
// again for each redirect, so a redirect cannot lead from https to http unless allow_http is set.
Result<Target> ParseTarget(std::string_view url, bool allow_http) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return Error("invalid URL: " + std::string(url)).WithCode(ErrorCode::kInvalidArgument);
  const boost::urls::url_view& u = *parsed;
  std::string scheme(u.scheme());
  // Schemes are case-insensitive: HTTPS has to pass the test below and give the same origin as
  // https.
  for (char& c : scheme) c = LowerAscii(c);
  Target t;
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme == "http" && allow_http) {
    t.tls = false;
  } else {
    return Error("refusing a " + scheme + " URL: only https is allowed")
        .WithCode(ErrorCode::kInvalidArgument);
  }
  if (u.has_userinfo())
    return Error("refusing a URL with credentials in it").WithCode(ErrorCode::kInvalidArgument);
  if (u.host_type() == boost::urls::host_type::ipv6) {
    t.host = u.host_ipv6_address().to_string();
    t.host_header = "[" + t.host + "]";
  } else {
    t.host = u.host();
    t.host_header = t.host;
  }
  if (t.host.empty()) return Error("invalid URL: no host").WithCode(ErrorCode::kInvalidArgument);
  t.port = u.has_port() ? std::string(u.port()) : std::string(t.tls ? "443" : "80");
  // The default port is left out, so a URL that names it and one that does not have the same
  // origin: https on h with port 443 gives h, with port 8443 it gives h:8443.
  if (u.has_port() && u.port() != (t.tls ? "443" : "80")) t.host_header += ":" + t.port;
  // A request line needs a path, so an empty one becomes a slash: host h with only the query x=1
  // asks for /?x=1. A fragment is not sent.
  t.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  t.origin = scheme + "://" + t.host_header;
  return t;
}

bool IsRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string ErrorText(const boost::system::error_code& ec) { return ec.message(); }

// What is sent on a hop. Between hops FetchWith may turn it into a GET without a body or take
// headers away.
struct Request {
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One connection of a call: plain or TLS, dialled by the call or taken from a pool.
struct Connection {
  std::string key;  // the pool's: scheme, host, port and TLS setting
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  std::optional<asio::local::stream_protocol::socket> local;  // a unix socket (a local engine)
  // Set by Put; Take drops the connection once this lies further back than the idle limit.
  Clock::time_point idle_since;
};

}  // namespace

struct ClientPool::State {
  explicit State(Limits l) : limits(l) {}

  // The TLS context of one setting, made at its first use and kept for the pool's life (its
  // connections refer to it).
  Result<ssl::context*> TlsContext(const TlsOptions& o) {
    // Files enter the key by path, not by content, so a context once made stays in use when such a
    // file changes.
    const std::string key = TlsKey(o);
    std::lock_guard lock(mu);
    auto& ctx = tls[key];
    // Null at the first use and also after a failed setup, so the next call tries again. The lock
    // is held throughout, so two callers cannot build the same context twice.
    if (!ctx) {
      auto made = std::make_unique<ssl::context>(ssl::context::tls_client);
      if (auto s = ConfigureTlsClient(*made, o); !s) return s.error();
      ctx = std::move(made);
    }
    return ctx.get();
  }

  // The most recently used idle connection of `key`; idle ones past the limit are dropped.
  std::unique_ptr<Connection> Take(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    const auto oldest = Clock::now() - limits.idle_limit;
    // Put stamps and appends, so the list runs from the longest idle to the most recent. Once the
    // stale ones are gone, the back is the freshest.
    std::erase_if(list, [&](const auto& c) { return c->idle_since < oldest; });
    if (list.empty()) {
      idle.erase(it);
      return nullptr;
    }
    auto c = std::move(list.back());
    list.pop_back();
    return c;
  }

  // Takes ownership. Exchange::Run calls it only after a whole answer, when both sides keep the
  // connection open.
  void Put(std::unique_ptr<Connection> c) {
    c->idle_since = Clock::now();
    std::lock_guard lock(mu);
    auto& list = idle[c->key];
    list.push_back(std::move(c));
    // Over the limit the front goes, the one idle longest. With a limit of 2 the third connection
    // pushes out the first; with a limit of 0 the new one is dropped at once.
    if (list.size() > limits.max_idle_per_origin) list.erase(list.begin());
  }

  // Called once the connection is made but before the connection check and the TLS handshake, so
  // one that fails there is counted too.
  void CountDial() {
    std::lock_guard lock(mu);
    ++dialled;
  }

  static std::string TlsKey(const TlsOptions& o) {
    std::string key;
    for (const std::string* part :
         {&o.ca_file, &o.ca_data, &o.cert_file, &o.cert_data, &o.key_file, &o.key_data}) {
      key += *part;
      // The zero byte ends each part, so that ab followed by c and a followed by bc give different
      // keys.
      key += '\0';
    }
    key += o.insecure ? '1' : '0';
    return key;
  }

  const Limits limits;
  mutable std::mutex mu;
  // Destroyed in reverse: idle connections, then the I/O context (and calls still in it), then
  // the TLS contexts they use.
  std::map<std::string, std::unique_ptr<ssl::context>> tls;  // guarded by mu
  asio::io_context io;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;  // guarded by mu
  std::size_t dialled = 0;                                               // guarded by mu
  // Keeps io.run from returning while no call is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

namespace {

// One request and its answer, on a fresh connection or, with a pool, on an idle one of the same
// origin and TLS setting. The body of an answer that `follow` takes (a redirect about to be
// followed) is left unread.
class Exchange {
 public:
  // Target, request and options are kept by reference: FetchWith holds them in its frame for
  // longer than the Exchange lives.
  Exchange(const Target& target, const Request& request, const FetchOptions& options,
           ssl::context* tls, ClientPool::State* pool)
      : target_(target), request_(request), options_(options), tls_(tls), pool_(pool) {
    if (pool_) {
      key_ = (target_.tls ? "https\0" : "http\0") + target_.host + '\0' + target_.port + '\0' +
             options_.tls.server_name + '\0' + options_.unix_socket + '\0';
      // A connection set up with one client certificate, or with verification off, must not serve
      // a call that has other settings.
      if (target_.tls) key_ += ClientPool::State::TlsKey(options_.tls);
    }
  }

  asio::awaitable<Result<FetchResponse>> Run(
      const std::function<bool(const FetchResponse&)>& follow) {
    // At most two rounds: the second skips the pool, so its connection is new, reused is false and
    // the loop cannot repeat again.
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Connection> conn;
      if (pool_ && attempt == 0) conn = pool_->Take(key_);
      const bool reused = conn != nullptr;
      if (!conn) {
        auto dialled = co_await Dial();
        if (!dialled) co_return dialled.error();
        conn = std::move(*dialled);
      }
      Outcome outcome;
      // (Two statements: GCC miscompiles co_await in both arms of a conditional.)
      std::optional<Result<FetchResponse>> out;
      if (conn->secure) {
        out.emplace(co_await Talk(*conn->secure, follow, outcome));
      } else if (conn->local) {
        out.emplace(co_await Talk(*conn->local, follow, outcome));
      } else {
        out.emplace(co_await Talk(*conn->plain, follow, outcome));
      }
      // The server closed the idle connection before reading the request: no answer byte came,
      // so the request is sent again, once, on a fresh connection.
      if (reused && outcome.unanswered) continue;
      // A connection that is not put back is closed as conn goes out of scope, for example after
      // an error or when the body of a redirect was left unread.
      if (pool_ && *out && outcome.reusable) pool_->Put(std::move(conn));
      co_return std::move(*out);
    }
  }

 private:
  struct Outcome {
    bool unanswered = false;  // the request failed before a byte of an answer came
    bool reusable = false;    // the answer was read whole and both sides keep the connection
  };

  // Returns a connection ready for the request, with the TLS handshake done where one is needed.
  // No time limit is set here; the timer in FetchWith cancels the whole exchange.
  asio::awaitable<Result<std::unique_ptr<Connection>>> Dial() {
    auto ex = co_await asio::this_coro::executor;
    // The URL's host and port are not resolved on this path but still supply the Host header.
    // check_connection takes TCP endpoints and is not run.
    if (!options_.unix_socket.empty()) {
      if (target_.tls) co_return Error("a unix socket is spoken to in plain HTTP only");
      auto conn = std::make_unique<Connection>();
      conn->key = key_;
      auto& local = conn->local.emplace(ex);
      auto [lec] =
          co_await local.async_connect(asio::local::stream_protocol::endpoint(options_.unix_socket),
                                       asio::as_tuple(use_awaitable));
      if (lec)
        co_return Error("connecting to " + options_.unix_socket + ": " + ErrorText(lec))
            .WithCode(ErrorCode::kIo);
      if (pool_) pool_->CountDial();
      co_return conn;
    }
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(target_.host, target_.port, asio::as_tuple(use_awaitable));
    if (rec) co_return Error("resolving " + target_.host + ": " + ErrorText(rec));
    auto conn = std::make_unique<Connection>();
    conn->key = key_;
    beast::tcp_stream tcp(ex);
    // Tries the resolved endpoints in turn until one accepts.
    auto [cec, ep] = co_await tcp.async_connect(endpoints, asio::as_tuple(use_awaitable));
    if (cec)
      co_return Error("connecting to " + target_.host_header + ": " + ErrorText(cec))
          .WithCode(ErrorCode::kIo);
    if (pool_) pool_->CountDial();
    if (options_.check_connection) {
      // The addresses the kernel gives the connection, not the ones dialled: a connection to
      // the unspecified address ("0.0.0.0") is one to this machine's loopback.
      boost::system::error_code lec, rec;
      const auto local = tcp.socket().local_endpoint(lec);
      const auto remote = tcp.socket().remote_endpoint(rec);
      if (lec || rec) co_return Error("the connection to " + target_.host_header + " ended");
      // Comes before the handshake, so a refused peer has not been sent any data.
      if (auto s = options_.check_connection(local, remote); !s) co_return s.error();
    }
    if (!target_.tls) {
      conn->plain.emplace(std::move(tcp));
      co_return conn;
    }
    auto& stream = conn->secure.emplace(std::move(tcp), *tls_);
    // server_name replaces the host for TLS only; dialling and the Host header keep the one in the
    // URL.
    const std::string& name =
        options_.tls.server_name.empty() ? target_.host : options_.tls.server_name;
    if (auto s = PrepareTlsClient(stream, name, options_.tls.insecure); !s) co_return s.error();
    auto [hec] =
        co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(use_awaitable));
    if (hec)
      co_return Error("TLS handshake with " + target_.host_header + ": " +
                      TlsHandshakeErrorText(stream.native_handle(), ErrorText(hec)))
          .WithCode(ErrorCode::kCredentials);
    co_return conn;
  }

  template <typename Stream>
  asio::awaitable<Result<FetchResponse>> Talk(
      Stream& stream, const std::function<bool(const FetchResponse&)>& follow, Outcome& outcome) {
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(request_.method), target_.target,
                                           11};
    // A method that Beast does not know is sent with the caller's own text.
    if (req.method() == bhttp::verb::unknown) req.method_string(request_.method);
    req.set(bhttp::field::host, target_.host_header);
    req.set(bhttp::field::user_agent, "zephranox");
    // Without a pool the connection ends with the call, and the server is told so.
    if (!pool_) req.set(bhttp::field::connection, "close");
    // Follows the defaults, so a caller's header replaces them, Host and User-Agent included. Of
    // two headers with the same name the last one is sent, since set replaces the earlier.
    for (const auto& [name, value] : request_.headers) req.set(name, value);
    // An empty POST or PUT still gets a Content-Length of 0, which tells the server that no body
    // follows.
    if (!request_.body.empty() || req.method() == bhttp::verb::post ||
        req.method() == bhttp::verb::put || req.method() == bhttp::verb::patch) {
      req.body() = request_.body;
      req.prepare_payload();
    }
    auto [wec, wn] = co_await bhttp::async_write(stream, req, asio::as_tuple(use_awaitable));
    if (wec) {
      outcome.unanswered = true;
      co_return Error("sending the request to " + target_.host_header + ": " + ErrorText(wec));
    }

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    // The parser's own limit is off because the body is measured below against max_body, which
    // gives an error with the kTooLarge code.
    parser.body_limit(boost::none);
    parser.header_limit(64u << 10);
    // The answer to HEAD has no body, whatever its Content-Length says; without the skip the read
    // would wait for bytes that never come.
    if (req.method() == bhttp::verb::head) parser.skip(true);
    auto [rec, rn] =
        co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(use_awaitable));
    if (rec) {
      // True only if not one byte arrived. After part of a head the server has plainly begun to
      // answer, and the request must not be sent again.
      outcome.unanswered = !parser.got_some() && buffer.size() == 0;
      co_return Error("reading the answer of " + target_.host_header + ": " + ErrorText(rec));
    }

    FetchResponse out;
    const auto& head = parser.get();
    out.status = head.result_int();
    out.reason = std::string(head.reason());
    for (const auto& field : head) out.headers.emplace_back(field.name_string(), field.value());
    // Leaves with reusable still false: the unread body would otherwise be taken for the answer to
    // the next request.
    if (follow(out)) co_return out;
    // A declared length over the limit is refused before the body is read: with max_body at 100,
    // 100 passes and 101 does not. A body without a length is caught by the running total.
    if (auto length = parser.content_length(); length && *length > options_.max_body)
      co_return TooLarge();

    std::vector<char> chunk(64u << 10);
    std::size_t total = 0;
    while (!parser.is_done()) {
      // The parser fills the chunk and leaves the unused room in size, so both are set anew each
      // round. If 1000 of 65536 bytes came, size ends at 64536 and got is 1000.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [bec, bn] =
          co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
      // need_buffer only says that the chunk is full; the next round offers it again.
      if (bec == bhttp::error::need_buffer) bec = {};
      // A TLS peer that closes without a close_notify ends a body read to the end of the stream.
      if (bec == ssl::error::stream_truncated && !parser.content_length() && !parser.chunked()) {
        // Only a body without length or chunks may end this way. One that declared its extent was
        // cut short, and stays an error.
        parser.put_eof(bec);
      }
      if (bec)
        co_return Error("reading the body from " + target_.host_header + ": " + ErrorText(bec));
      std::size_t got = chunk.size() - parser.get().body().size;
      total += got;
      // Checked before the piece is handed on, so neither on_body nor out.body receives more than
      // max_body bytes.
      if (total > options_.max_body) co_return TooLarge();
      std::string_view piece(chunk.data(), got);
      if (options_.on_body) {
        if (got == 0) continue;
        if (auto s = options_.on_body(piece); !s) co_return s.error();
      } else {
        out.body.append(piece);
      }
    }
    // Bytes past the answer would belong to nothing: such a connection is not kept.
    outcome.reusable =
        req.keep_alive() && parser.keep_alive() && !parser.need_eof() && buffer.size() == 0;
    co_return out;
  }

  Error TooLarge() const {
    return Error("the answer of " + target_.host_header + " is larger than " +
                 std::to_string(options_.max_body) + " bytes")
        .WithCode(ErrorCode::kTooLarge);
  }

  const Target& target_;
  const Request& request_;
  const FetchOptions& options_;
  ssl::context* tls_;
  ClientPool::State* pool_;
  std::string key_;
};

// Fetch's body; `pool` is null for a call of its own (fresh connections, closed after it).
asio::awaitable<Result<FetchResponse>> FetchWith(std::string url, FetchOptions options,
                                                 ClientPool::State* pool) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // One deadline for the whole call: with a timeout of 10 s, a first hop of 7 s leaves 3 s for the
  // rest.
  const auto deadline = Clock::now() + options.timeout;

  // Declared outside the loop, so it outlives the Exchange of each hop and later hops use it
  // again.
  std::optional<ssl::context> own_tls;
  ssl::context* tls = nullptr;
  Request request{options.method, options.headers, options.body};
  std::string current = std::move(url);
  std::string first_origin;
  for (int hop = 0;; ++hop) {
    auto target = ParseTarget(current, options.allow_http);
    if (!target) {
      if (hop > 0)
        co_return Error("redirect refused: " + target.error().what()).WithCodeOf(target.error());
      co_return target.error();
    }
    // Asked on each hop before the name is resolved, so the target of a redirect is checked like
    // the first host.
    if (options.check_host) {
      if (auto s = options.check_host(target->host); !s) co_return s.error();
    }
    // Runs at the first https hop only, so a plain http call needs no TLS setup and the notice
    // below comes at most once a call.
    if (target->tls && !tls) {
      if (pool) {
        auto ctx = pool->TlsContext(options.tls);
        if (!ctx) co_return ctx.error();
        tls = *ctx;
      } else {
        own_tls.emplace(ssl::context::tls_client);
        if (auto s = ConfigureTlsClient(*own_tls, options.tls); !s) co_return s.error();
        tls = &*own_tls;
      }
      if (options.tls.insecure)
        Report("TLS verification is off for " + target->origin + " (an explicit opt-out)");
    }
    if (hop == 0) first_origin = target->origin;

    auto follow = [&](const FetchResponse& r) {
      // With max_redirects at 2, redirects on hops 0 and 1 are followed; one on hop 2 goes to the
      // caller as the answer, body included.
      return IsRedirect(r.status) && hop < options.max_redirects && !r.Header("Location").empty();
    };
    Exchange exchange(*target, request, options, tls, pool);
    asio::steady_timer timer(ex, deadline);
    // The race needs a default-constructible result, hence the optional.
    auto run = [&]() -> asio::awaitable<std::optional<Result<FetchResponse>>> {
      co_return co_await exchange.Run(follow);
    };
    // The first to finish cancels the other. Index 0 is the exchange and index 1 the timer.
    auto raced = co_await (run() || timer.async_wait(asio::as_tuple(use_awaitable)));
    if (raced.index() == 1)
      co_return Error("fetching " + target->origin + ": timed out")
          .WithCode(ErrorCode::kDeadlineExceeded);
    Result<FetchResponse> response = std::move(*std::get<0>(raced));
    if (!response || !follow(*response)) {
      if (response) response->url = current;
      co_return response;
    }

    boost::urls::url next;
    auto base = boost::urls::parse_uri(current);
    const std::string location = response->Header("Location");
    auto ref = boost::urls::parse_uri_reference(location);
    // A relative Location is resolved against the URL just fetched: ../c from the path /a/b gives
    // /c.
    if (!base || !ref || !boost::urls::resolve(*base, *ref, next))
      co_return Error("redirect refused: invalid Location " + location);
    next.remove_fragment();
    unsigned status = response->status;
    // 307 and 308 keep method and body, and so does a 301 or 302 answer to anything but a POST.
    // The headers that described the body go with it.
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
      std::erase_if(request.headers, [](const auto& h) {
        return EqualsIgnoreCase(h.first, "Content-Type") ||
               EqualsIgnoreCase(h.first, "Content-Length");
      });
    }
    current = std::string(next.buffer());
    auto next_target = ParseTarget(current, options.allow_http);
    // Compared with the first origin, not the previous hop's. Headers once removed stay removed,
    // even if a later hop returns to the first origin. A target that fails to parse is refused at
    // the top of the next round.
    if (next_target && next_target->origin != first_origin) {
      std::erase_if(request.headers, [](const auto& h) {
        return EqualsIgnoreCase(h.first, "Authorization") || EqualsIgnoreCase(h.first, "Cookie");
      });
    }
  }
}

}  // namespace

// The first of several headers with the same name wins. An absent header and an empty one both
// give an empty string.
std::string FetchResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (EqualsIgnoreCase(key, name)) return value;
  return {};
}

// An empty function brings back the output to standard error.
void SetClientLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sink_mu);
  log_sink = std::move(sink);
}

asio::awaitable<Result<FetchResponse>> Fetch(std::string url, FetchOptions options) {
  co_return co_await FetchWith(std::move(url), std::move(options), nullptr);
}

// Runs the call in the calling thread on an I/O context of its own. io.run returns once the
// coroutine has ended, which is why the locals can be captured by reference.
Result<FetchResponse> FetchBlocking(std::string url, FetchOptions options) {
  asio::io_context io;
  std::optional<Result<FetchResponse>> out;
  auto run = [&]() -> asio::awaitable<void> {
    out.emplace(co_await Fetch(std::move(url), std::move(options)));
  };
  asio::co_spawn(io, run(), [&](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      out.emplace(Error(std::string("fetch failed: ") + ex.what()));
    }
  });
  io.run();
  if (!out) return Error("fetch failed: the call never ended");
  return std::move(*out);
}

ClientPool::ClientPool() : ClientPool(Limits{}) {}

ClientPool::ClientPool(Limits limits) : state_(std::make_unique<State>(limits)) {
  // Has to come before the thread starts: without the guard, io.run could find nothing to do and
  // return at once.
  state_->work.emplace(state_->io.get_executor());
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

ClientPool::~ClientPool() {
  // Calls still pending are abandoned, not finished. The join comes before the clearing, so no
  // call touches the idle lists meanwhile; it also means the pool must not be destroyed on its own
  // thread.
  state_->work.reset();
  state_->io.stop();
  state_->thread.join();
  std::lock_guard lock(state_->mu);
  state_->idle.clear();
}

namespace {

// A pool call on the pool's thread; co_spawn needs a default-constructible result.
asio::awaitable<std::optional<Result<FetchResponse>>> PoolCall(std::string url,
                                                               FetchOptions options,
                                                               ClientPool::State* pool) {
  co_return co_await FetchWith(std::move(url), std::move(options), pool);
}

}  // namespace

// The call runs on the pool's thread, and the awaiting coroutine resumes on its own executor.
// PoolCall holds a plain pointer to the State, so the pool has to outlive the call.
asio::awaitable<Result<FetchResponse>> ClientPool::Fetch(std::string url, FetchOptions options) {
  auto out = co_await asio::co_spawn(
      state_->io, PoolCall(std::move(url), std::move(options), state_.get()), use_awaitable);
  if (!out) co_return Error("fetch failed: the call never ended");
  co_return std::move(*out);
}

// Blocks until the pool's thread has finished the call, so it must not be used on that thread, for
// instance from on_body: the wait would never end.
Result<FetchResponse> ClientPool::FetchBlocking(std::string url, FetchOptions options) {
  auto done = asio::co_spawn(state_->io, PoolCall(std::move(url), std::move(options), state_.get()),
                             asio::use_future);
  try {
    auto out = done.get();
    if (!out) return Error("fetch failed: the call never ended");
    return std::move(*out);
  } catch (const std::exception& e) {
    return Error(std::string("fetch failed: ") + e.what());
  }
}

std::size_t ClientPool::Dialled() const {
  std::lock_guard lock(state_->mu);
  return state_->dialled;
}

std::size_t ClientPool::Idle() const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  // Connections past the idle limit still count until a Take for their key drops them.
  for (const auto& [key, list] : state_->idle) n += list.size();
  return n;
}

}  // namespace zx::http
