#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "pkg/kubeconfig/store.h"
#include "pkg/multiplexer/message.h"
#include "pkg/multiplexer/throttle.h"
#include "zx/base/blocking.h"
#include "zx/base/result.h"
#include "zx/kube/rest_config.h"
#include "zx/kube/transport.h"

// Many Kubernetes WebSocket streams (watches, mostly) of many clusters over one client socket.
//
// A stream belongs to the client socket that opened it: its key is the cluster id, the path,
// the user id and the socket, so another socket can neither take it over nor close it. The
// throttle and the cap of streams per cluster count by cluster id, path and user id across
// sockets. Every end of a stream that the client did not ask for is announced: STATUS "closed"
// after a normal close of the cluster side, STATUS "error" with the failure text otherwise; the
// socket's repeated-request filter then forgets the stream, so it may be requested again.
namespace zephranox::multiplexer {

// A client socket as the multiplexer writes to it. WriteText may be called from any task at
// once; frames keep the order of the calls.
class WSConnLock {
 public:
  virtual ~WSConnLock() = default;
  virtual zx::Status WriteText(std::string text) = 0;
  zx::Status WriteJSON(const Message& m) { return WriteText(EncodeMessage(m)); }
};

// What a dial needs besides the REST configuration.
struct DialTarget {
  std::string ClusterID;
  std::string UserID;
  std::string Path;
  std::string Query;
  std::optional<std::string> Token;  // the client's token; replaces the context's credentials
};

// How the multiplexer reaches the clusters (tests put a double here).
class ClusterDialer {
 public:
  virtual ~ClusterDialer() = default;
  // The REST configuration of the cluster id, else of the cluster id followed by the user id
  // (a header-supplied context). Fails with "getting cluster config: getting context: ...".
  virtual zx::Result<zx::kube::RestConfig> Config(const std::string& clusterId,
                                                  const std::string& userId) = 0;
  // Opens the upstream WebSocket. Fails with "failed to get TLS config: ..." or
  // "dialing WebSocket: ...".
  virtual zx::Task<zx::Result<std::shared_ptr<zx::kube::WebSocket>>> Dial(
      zx::kube::RestConfig config, DialTarget target) = 0;
};

// The dialer over the context store: the context's own credentials (token, token file, basic
// auth, client certificate, exec plugin, impersonation) through the transport, or the client's
// token, offered as the sub-protocols "base64.binary.k8s.io" and
// "base64url.bearer.authorization.k8s.io.<token in URL-safe base64>". "Origin" is the REST host;
// the scheme follows the host (ws for http, wss for https).
std::shared_ptr<ClusterDialer> NewStoreDialer(std::shared_ptr<kubeconfig::ContextStore> store);

struct Options {
  std::chrono::milliseconds heartbeatInterval{30000};
  int maxReconnects = 3;
  // A new stream is refused when more than this many of its cluster exist.
  int maxPerCluster = 50;
  ThrottleOptions throttle;
  Clock clock = [] { return std::chrono::steady_clock::now(); };
};

struct Connection;

// One client socket: its writer, its token look-up and its repeated-request filter.
class Session {
 public:
  // The token for a cluster when a message carries none (cookie, then headers), or none.
  using TokenLookup = std::function<std::optional<std::string>(const std::string& clusterId)>;
  Session(std::uint64_t id, std::shared_ptr<WSConnLock> client, TokenLookup tokens)
      : id_(id), client_(std::move(client)), tokens_(std::move(tokens)) {}

  std::uint64_t id() const { return id_; }
  const std::shared_ptr<WSConnLock>& client() const { return client_; }

 private:
  friend class Multiplexer;
  // True when the key was new (and is now remembered).
  bool Remember(const std::string& key);
  void Forget(const std::string& key);

  const std::uint64_t id_;
  const std::shared_ptr<WSConnLock> client_;
  const TokenLookup tokens_;
  std::mutex mu_;
  std::set<std::string> seen_;  // guarded by mu_
};

class Multiplexer : public std::enable_shared_from_this<Multiplexer> {
 public:
  explicit Multiplexer(std::shared_ptr<ClusterDialer> dialer, Options options = {});
  ~Multiplexer();
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;

  std::shared_ptr<Session> OpenSession(std::shared_ptr<WSConnLock> client,
                                       Session::TokenLookup tokens = {});
  // One decoded client message. Runs on the socket's task; streams' tasks run on the same
  // executor. The dial of a new stream runs outside the table lock.
  zx::Task<void> HandleMessage(std::shared_ptr<Session> session, Message m);
  // A client's CLOSE: ends only this socket's stream and sends nothing.
  void CloseConnection(Session& session, const std::string& clusterId, const std::string& path,
                       const std::string& userId);
  // The socket ended: closes every stream it opened, silently.
  void cleanupClientConnections(Session& session);
  // Closes every stream (at shutdown).
  void Stop();

  // Streams in the table (connecting ones included).
  std::size_t ConnectionCount() const;

 private:
  using ConnPtr = std::shared_ptr<Connection>;

  zx::Task<zx::Result<ConnPtr>> getOrCreateConnection(std::shared_ptr<Session> session,
                                                      std::optional<std::string> token,
                                                      const Message& m);
  zx::Task<zx::Status> establish(const ConnPtr& c);
  zx::Task<zx::Status> reconnect(const ConnPtr& c);
  void handleConnectionError(Session& session, const Message& m, const zx::Error& err);
  zx::Status writeMessageToCluster(const ConnPtr& c, std::string data);
  void updateStatus(const ConnPtr& c, const std::string& state, const std::string& error);
  // The cluster side ended: announce it (unless the client closed it), forget the request in
  // the socket's filter and drop the table entry.
  void endConnection(const ConnPtr& c, const std::string& state, const std::string& error);
  void removeFromTable(const ConnPtr& c);
  void startTasks(const ConnPtr& c, std::uint64_t generation,
                  std::shared_ptr<zx::kube::WebSocket> ws);
  zx::Task<void> handleClusterMessages(ConnPtr c, std::uint64_t generation,
                                       std::shared_ptr<zx::kube::WebSocket> ws);
  zx::Task<void> monitorConnection(ConnPtr c);
  static void closeUpstream(const ConnPtr& c);

  const std::shared_ptr<ClusterDialer> dialer_;
  const Options options_;
  ConnectionThrottle throttle_;
  std::atomic<std::uint64_t> nextSession_{1};

  mutable std::shared_mutex mutex_;
  std::map<std::string, ConnPtr> connections_;  // guarded by mutex_; key: stream key + socket
};

}  // namespace zephranox::multiplexer
