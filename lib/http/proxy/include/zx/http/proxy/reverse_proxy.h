#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zx/base/result.h"
#include "zx/base/splice.h"
#include "zx/http/exchange.h"
#include "zx/http/task.h"
#include "zx/kube/rest_config.h"
#include "zx/kube/transport.h"

// A single-host reverse proxy to one Kubernetes API server, reached with that server's TLS
// settings and the user's credentials (the transport of lib/kube).
namespace zx::http::proxy {

struct Options {
  // Request headers never passed on (names compare without regard to case), besides the
  // hop-by-hop ones.
  std::vector<std::string> strip_headers;
  // Where the proxy reports a failed exchange ("http: proxy error: <cause>").
  std::function<void(const std::string&)> log_error;
  // How long a plain request that is no watch waits for the upstream's answer to begin before
  // it is answered 504. The API server ends its own such requests within a minute.
  std::chrono::milliseconds answer_head_timeout{std::chrono::minutes(2)};
};

// Where an upstream's redirect may lead the client, and what it is made into (see
// RelayedLocation).
struct LocationScope {
  std::string_view upstream;      // the server URL ("https://10.0.0.1:6443/k8s/clusters/c-1")
  std::string_view request_path;  // the path sent upstream, the server URL's path in front
  std::string_view mount;         // the client's path in front of the upstream's own paths
  std::string_view client_host;   // the client's Host field: the service as the client names it
  uint16_t local_port = 0;        // the service's port the request came in on
};

// What an upstream's Location becomes for the client. The value is read as a browser's URL
// parser reads it (tabs and newlines dropped, backslashes as slashes, hosts as numbers in any
// base and length, IPv6 in any form, any number of slashes before the host, the user part
// skipped), against the request it answers, and is passed on as that parser writes it back, so
// that the browser goes where it was judged to lead:
//   - an address on the upstream's own scheme, host and port (relative ones among them): the
//     upstream path it names under the mount, the server URL's own path taken off; an address
//     outside the server URL's path is refused;
//   - an address of the service itself (its Host, or any host of this machine on its port) that
//     leaves the mount for another of its routes is refused; one inside the mount is kept;
//   - a request served from a workload through the API server's proxy
//     (".../namespaces/<ns>/services/<svc>/proxy/...", pods' and nodes' alike) may be led only
//     inside that path, as the API server's own proxy keeps it: anywhere else in the cluster
//     (its Secrets list, say) is refused;
//   - any other address (another site) is kept.
// A value the parser cannot read, or whose host it would read in a way this one cannot follow
// (anything not ASCII), is refused. A refusal is an error whose text says why.
Result<std::string> RelayedLocation(std::string_view location, const LocationScope& scope);

// Marks errors of Serve that mean "nothing was sent: the credentials or TLS settings of the
// upstream cannot be had".

class ReverseProxy {
 public:
  // Checks the server URL; nothing is connected and no credential is fetched here.
  static Result<std::shared_ptr<ReverseProxy>> Create(zx::kube::RestConfig config,
                                                      Options options = {});
  ~ReverseProxy();
  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;

  // Serves the exchange against the upstream, with the request's path and query as they stand
  // (the server URL's path is put in front). `mount` is the client's path in front of that
  // path ("/api/v1/clusters/dev"): the upstream's redirects are made to lead under it
  // (RelayedLocation), and one that cannot is answered 502 with the reason. The Host header is the
  // server's; hop-by-hop and stripped headers are dropped; the client's address is appended to
  // X-Forwarded-For.
  //   - plain requests: the answer's status and headers, then each body piece as it arrives.
  //     A client that closes its connection ends the upstream exchange at once, before the
  //     answer's head and after it (a watch it left). The head of a request that is no watch
  //     is awaited for Options::answer_head_timeout at most, then answered 504;
  //   - upgrades: interim (1xx) heads read past, then the upstream's answer as it is; after
  //     101 a two-way byte relay until either side closes (the switch's head carries what the
  //     exchange adds to every answer);
  //   - an unreachable upstream or a failed exchange: 502 with {"error": the reason}, logged.
  // Returns an error, having written nothing, only when the TLS settings or the credentials
  // cannot be had (code() zx::ErrorCode::kCredentials).
  Task<Status> Serve(Exchange& ex, std::string_view mount = {});

  const zx::kube::RestConfig& config() const { return config_; }

 private:
  ReverseProxy(zx::kube::RestConfig config, Options options);
  Task<Status> ServePlain(Exchange& ex, std::string mount);
  Task<Status> ServeUpgrade(Exchange& ex, std::string mount);
  // The upstream's Location made to lead where it may (RelayedLocation), or the reason not.
  Status RelayLocation(const Exchange& ex, std::string_view mount, Headers& headers) const;
  // The parts of ServePlain once the upstream answered: its head, its body, one piece of it
  // (false once the body ended or failed).
  Task<void> PassAnswer(Exchange& ex, std::shared_ptr<zx::kube::ResponseStream> stream,
                        std::string mount) const;
  Task<void> PassBody(Exchange& ex, zx::kube::ResponseStream& stream) const;
  Task<bool> SplicePiece(Exchange& ex, zx::kube::ResponseStream& stream, SplicePipe& pipe) const;
  Task<bool> CopyPiece(Exchange& ex, zx::kube::ResponseStream& stream) const;
  Result<std::shared_ptr<zx::kube::Transport>> GetTransport(boost::asio::any_io_executor ex);
  void LogError(const std::string& text) const;

  const zx::kube::RestConfig config_;
  const Options options_;
  // One transport (its connection pool and strand) per io_context that exchanges come from,
  // so that an exchange and its upstream connection stay on one thread; one for all when an
  // exec plugin supplies the credential, so that it runs once.
  struct ContextTransport {
    const void* context;  // the io_context's identity, never dereferenced
    std::shared_ptr<zx::kube::Transport> transport;
  };
  std::mutex mu_;                             // guards transports_
  std::vector<ContextTransport> transports_;  // built on first use
  // This proxy's identity in each thread's note of the last transport it used.
  const std::uint64_t id_;
};

}  // namespace zx::http::proxy
