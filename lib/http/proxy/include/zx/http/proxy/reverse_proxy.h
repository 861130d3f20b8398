#pragma once

#include <atomic>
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
};

// What every answer of the proxy carries, on top of the upstream's own headers (whose own
// Content-Security-Policy, if any, still holds as well): a page that a cluster serves renders
// and runs its scripts, but sandboxed, in an opaque origin of its own, so that its requests
// carry "Origin: null" and never act with the service's origin; and no answer is sniffed into
// another type than it declares.
inline constexpr std::string_view kAnswerContentSecurityPolicy = "sandbox allow-scripts";
void AddAnswerHeaders(Headers& headers);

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
  // (the server URL's path is put in front). The Host header is the server's; hop-by-hop and
  // stripped headers are dropped; the client's address is appended to X-Forwarded-For.
  //   - plain requests: the answer's status and headers, then each body piece as it arrives;
  //   - upgrades: the upstream's answer as it is; after 101 a two-way byte relay until either
  //     side closes;
  //   - an unreachable upstream or a failed exchange: 502 with an empty body, logged.
  // Returns an error, having written nothing, only when the TLS settings or the credentials
  // cannot be had (code() zx::ErrorCode::kCredentials).
  Task<Status> Serve(Exchange& ex);

  const zx::kube::RestConfig& config() const { return config_; }

 private:
  ReverseProxy(zx::kube::RestConfig config, Options options);
  Task<Status> ServePlain(Exchange& ex);
  Task<Status> ServeUpgrade(Exchange& ex);
  // The parts of ServePlain once the upstream answered: its head, its body, one piece of it
  // (false once the body ended or failed).
  Task<void> PassAnswer(Exchange& ex, std::unique_ptr<zx::kube::ResponseStream> stream) const;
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
