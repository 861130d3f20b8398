/*
 * Opens WebSockets to clusters whose connection settings come from a context store. Config looks
 * the settings up and Dial consumes them: it swaps in the client's token if there is one, builds a
 * transport for this one dial and upgrades it to a WebSocket. The socket is returned in a wrapper
 * that also owns the transport, so that dropping the last reference to it closes both.
 */
#include <boost/asio/this_coro.hpp>

#include "pkg/logger/logger.h"
#include "pkg/multiplexer/multiplexer.h"

namespace zephranox::multiplexer {
namespace {

constexpr const char* kBinaryProtocol = "base64.binary.k8s.io";
constexpr const char* kBearerProtocol = "base64url.bearer.authorization.k8s.io.";
constexpr std::chrono::seconds HandshakeTimeout{45};

// The upstream socket and the transport it came from, which must outlive it.
class OwnedWebSocket : public zx::kube::WebSocket {
 public:
  OwnedWebSocket(std::shared_ptr<zx::kube::Transport> transport,
                 std::unique_ptr<zx::kube::WebSocket> ws)
      : transport_(std::move(transport)), ws_(std::move(ws)) {}
  // The socket must go before the transport is shut down. Left to the member destructors, it would
  // still exist when Shutdown runs.
  ~OwnedWebSocket() override {
    ws_.reset();
    transport_->Shutdown();
  }
  const std::string& subprotocol() const override { return ws_->subprotocol(); }
  zx::Task<zx::Result<zx::kube::WebSocketMessage>> Read() override { return ws_->Read(); }
  zx::Task<zx::Status> Write(std::string data, bool binary) override {
    return ws_->Write(std::move(data), binary);
  }
  zx::Task<zx::Status> Close(std::uint16_t code, std::string reason) override {
    return ws_->Close(code, std::move(reason));
  }
  zx::Task<zx::Status> Ping() override { return ws_->Ping(); }
  void Cancel() override { ws_->Cancel(); }
  std::uint16_t close_code() const override { return ws_->close_code(); }

 private:
  std::shared_ptr<zx::kube::Transport> transport_;
  std::unique_ptr<zx::kube::WebSocket> ws_;
};

class StoreDialer : public ClusterDialer {
 public:
  explicit StoreDialer(std::shared_ptr<kubeconfig::ContextStore> store)
      : store_(std::move(store)) {}

  zx::Result<zx::kube::RestConfig> Config(const std::string& clusterId,
                                          const std::string& userId) override {
    // A context filed under the bare cluster id wins. The second key is the two ids joined without
    // a separator: "c1" and "u7" give "c1u7". When both lookups fail, only the second error is
    // reported.
    auto first = getClusterConfig(clusterId);
    if (first) return first;
    auto second = getClusterConfig(clusterId + userId);
    if (second) return second;
    return zx::Error("getting cluster config: " + second.error().what());
  }

  zx::Task<zx::Result<std::shared_ptr<zx::kube::WebSocket>>> Dial(zx::kube::RestConfig config,
                                                                  DialTarget target) override {
    std::vector<std::string> protocols;
    if (target.Token && !target.Token->empty()) {
      // The client's token replaces the context's credentials; TLS stays.
      config.bearer_token.clear();
      config.bearer_token_file.clear();
      config.username.clear();
      config.password.clear();
      config.exec.reset();
      config.auth_provider.reset();
      // The API server takes the bearer entry out of the offered protocols and needs another one
      // to answer with, so the token is not offered alone.
      protocols.push_back(kBinaryProtocol);
      protocols.push_back(std::string(kBearerProtocol) + Base64Url(*target.Token));
    }
    config.timeout = HandshakeTimeout;
    config.qps = 0;
    // Copied now, because config is moved into the transport below.
    const std::string origin = config.host;
    auto transport =
        zx::kube::Transport::Create(co_await boost::asio::this_coro::executor, std::move(config));
    if (!transport) co_return zx::Error("failed to get TLS config: " + transport.error().what());
    std::string path = target.Path;
    if (!target.Query.empty()) path += "?" + target.Query;
    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back("Origin", origin);
    auto ws = co_await (*transport)
                  ->DialWebSocket(std::move(path), std::move(protocols), std::move(headers));
    if (!ws) {
      // No wrapper exists yet to shut the transport down, so a failed dial has to do it here.
      logger::Log(logger::LevelError, {}, ws.error(), "dialing WebSocket");
      (*transport)->Shutdown();
      co_return zx::Error("dialing WebSocket: " + ws.error().what());
    }
    co_return std::shared_ptr<zx::kube::WebSocket>(
        std::make_shared<OwnedWebSocket>(*transport, std::move(*ws)));
  }

 private:
  // Each stage adds its own prefix, so a missing context surfaces from Config as "getting cluster
  // config: getting context: ...".
  zx::Result<zx::kube::RestConfig> getClusterConfig(const std::string& key) {
    auto context = store_->GetContext(key);
    if (!context) return zx::Error("getting context: " + context.error().what());
    auto rest = (*context)->RESTConfig();
    if (!rest) return zx::Error("getting REST config: " + rest.error().what());
    return rest;
  }

  std::shared_ptr<kubeconfig::ContextStore> store_;
};

}  // namespace

std::shared_ptr<ClusterDialer> NewStoreDialer(std::shared_ptr<kubeconfig::ContextStore> store) {
  return std::make_shared<StoreDialer>(std::move(store));
}

}  // namespace zephranox::multiplexer
