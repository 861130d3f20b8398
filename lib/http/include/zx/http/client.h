#pragma once

// The one outbound HTTP client: chart repositories, the chart hub, webhooks, image registries
// and the vulnerability database all fetch through it, each with the options of its own call.
//
// By default a call speaks HTTPS only, verifies the server against the system's roots, follows
// no redirect, ends after 30 s and keeps at most 16 MiB of body. Plain HTTP, an insecure TLS
// opt-out, more redirects or a bigger body are asked for per call; the insecure opt-out is
// always reported to the client log sink. A redirect to another host drops the Authorization
// header, and a redirect from HTTPS to plain HTTP is refused unless the call allows HTTP.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zx/base/result.h"
#include "zx/base/tls.h"

namespace zx::http {

struct FetchOptions {
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // How many redirects are followed (0: none; the 3xx answer is then the result).
  int max_redirects = 0;
  // Plain http:// URLs are allowed (for loopback peers such as the orchestrator).
  bool allow_http = false;
  // Roots, client certificate and the explicit verification opt-out (`tls.insecure`).
  TlsOptions tls;
  // The whole exchange, redirects included.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // The most body bytes kept; a longer body fails with ErrorCode::kTooLarge.
  std::size_t max_body = 16u << 20;
  // When set, the body is handed over in pieces as it arrives instead of being kept (the
  // cap above still applies to the total). An error from it ends the call with that error.
  std::function<Status(std::string_view)> on_body;
  // Called before every connection with the host about to be dialled (the first one and each
  // redirect's); an error refuses the host (a registry refusing link-local addresses).
  std::function<Status(std::string_view host)> check_host;
  // Called on every new TCP connection of the call once it is made, before the TLS handshake or
  // a byte of the request, with its two ends as this side sees them (`local` ours); an error
  // ends the call with that error and nothing is sent on it (a peer that must be proven, such
  // as a listener of this account). A pooled connection was checked when it was made.
  std::function<Status(const boost::asio::ip::tcp::endpoint& local,
                       const boost::asio::ip::tcp::endpoint& remote)>
      check_connection;
  // When set, every connection of the call is dialled to this unix socket instead of the URL's
  // host (a local engine's API: "http://localhost/images/..." with allow_http); the URL still
  // gives the path and the Host header.
  std::string unix_socket;
};

struct FetchResponse {
  unsigned status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty when on_body took it
  std::string url;   // the URL that gave this answer (after redirects)

  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

// Fetches `url`. Transport failures, refused URLs, time-outs and caps are errors; any HTTP status
// is a response. Cancelling the awaiting coroutine cancels the call.
boost::asio::awaitable<Result<FetchResponse>> Fetch(std::string url, FetchOptions options);

// The same from blocking code (a RunBlocking job, a command-line tool): runs the call on an I/O
// context of its own in the calling thread.
Result<FetchResponse> FetchBlocking(std::string url, FetchOptions options);

// The same client with connection reuse, for callers that talk to one peer again and again (a
// webhook). The pool keeps the idle keep-alive connections of each origin and TLS setting, and
// runs every call on an I/O thread of its own; the rules of a call are those of Fetch. A
// connection goes back to the pool only when its answer was read whole and neither side asked to
// close it; an idle connection is dropped after `idle_limit`. A request on a reused connection
// that the server had closed meanwhile is sent once more on a fresh connection, only when no byte
// of an answer came. The TLS context of each setting is made once, files read at its first use.
class ClientPool {
 public:
  struct Limits {
    std::size_t max_idle_per_origin = 4;
    std::chrono::milliseconds idle_limit{std::chrono::seconds(30)};
  };
  ClientPool();
  explicit ClientPool(Limits limits);
  ~ClientPool();  // ends the calls in flight
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  // As Fetch and FetchBlocking; FetchBlocking must not be called on the pool's own thread.
  boost::asio::awaitable<Result<FetchResponse>> Fetch(std::string url, FetchOptions options);
  Result<FetchResponse> FetchBlocking(std::string url, FetchOptions options);

  // Connections dialled so far, and those idle now.
  std::size_t Dialled() const;
  std::size_t Idle() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Where the client reports what must be seen in the log (an insecure opt-out). The service
// points it at its logger; by default it writes to standard error.
void SetClientLogSink(std::function<void(std::string_view)> sink);

}  // namespace zx::http
