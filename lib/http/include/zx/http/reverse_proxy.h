#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zx/base/result.h"
#include "zx/http/exchange.h"
#include "zx/http/request.h"
#include "zx/http/task.h"

namespace boost::asio::ssl {
class context;
}

namespace zx::http {

// Where a reverse proxy sends requests.
struct ProxyTarget {
  std::string scheme = "http";  // "http" or "https"
  std::string host;             // name or address, without brackets
  uint16_t port = 80;
  std::string base_path;  // prefixed to every path ("/k8s/clusters/c-1"); no final "/"
  // For https: trust roots, client certificate and verification mode. Required for https.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Name sent as SNI and checked against the server's certificate; `host` when empty.
  std::string server_name;
  // Set on every forwarded request, replacing what the client sent (e.g. Authorization).
  Headers set_headers;
};

// "https://host:6443/prefix" -> ProxyTarget (port defaults by scheme). Errors for other schemes,
// a missing host, a query or a fragment.
Result<ProxyTarget> ParseProxyTarget(std::string_view url);

struct ProxyOptions {
  // Request headers never forwarded (matched without regard to case), beside the hop-by-hop ones.
  std::vector<std::string> strip_headers;
  std::chrono::seconds connect_timeout{30};
};

// Serves one exchange against `target`, with `path` (raw, starting with "/") in place of the
// request's path and the query string unchanged:
//   - method, headers and body are forwarded; hop-by-hop headers and `strip_headers` are dropped
//     and Host names the target;
//   - the answer's status and headers are relayed, and its body piece by piece as it arrives
//     (watch streams), with Content-Length kept when the upstream sent one;
//   - an upgrade that the upstream accepts (101) becomes a two-way byte relay of the client
//     connection and the upstream connection until both ends close;
//   - when the upstream cannot be reached or fails before anything was relayed: 502 with an
//     empty body; a failure in the middle of a body cuts the client's reply off.
// Returns the failure, if any, for the caller's log; the exchange is always answered.
Task<Status> ServeProxy(Exchange& ex, const ProxyTarget& target, std::string path,
                        const ProxyOptions& options = {});

}  // namespace zx::http
