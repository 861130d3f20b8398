#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/cache/cache.h"
#include "pkg/kubeconfig/context.h"
#include "zx/base/result.h"
#include "zx/kube/transport.h"

// Port forwards: a local TCP port on the loopback interfaces carried to a port of a pod over the
// pod's portforward subresource (WebSocket, "v4.channel.k8s.io", one WebSocket per accepted
// local connection), with a record per forward in the general cache and a pod check every 5 s.
namespace zephranox::portforward {

inline constexpr std::chrono::seconds PodAvailabilityCheckTimer{5};
inline constexpr const char* kStatusRunning = "Running";
inline constexpr const char* kStatusStopped = "Stopped";
inline constexpr const char* kStatusError = "Error";

struct portForwardRequest {
  std::string ID;
  std::string Namespace;
  std::string Pod;
  std::string Service;
  std::string ServiceNamespace;
  std::string TargetPort;
  std::string Cluster;
  std::string Port;
  // The first missing member: "namespace is required", "pod name is required",
  // "targetPort is required", "cluster name is required"; then a targetPort, or a port given,
  // that is no number from 1 to 65535 (code kInvalidArgument).
  zx::Status Validate() const;
};

class Forward;

// The record of one forward; copies share the running forward's handle.
struct portForward {
  std::string ID;
  std::shared_ptr<Forward> closeChan;
  std::string Pod;
  std::string Service;
  std::string ServiceNamespace;
  std::string Namespace;
  std::string Cluster;
  std::string Port;
  std::string TargetPort;
  std::string Status;  // "Running", "Stopped", or "Error" once a failure ended it
  std::string Error;
  // In the JSON form also "lastError": why the forward's last connection failed, read from the
  // running forward (empty without one).
};

// JSON (one value and a line feed) of a start's reply, of a record and of the by-id payload.
std::string RequestJson(const portForwardRequest& r);
std::string RecordJson(const portForward& r);
std::string RecordsJson(const std::vector<portForward>& list);
std::string PayloadJson(const portForward& r);

// "PORT_FORWARD_" + cluster key + NUL + id. No cluster key or id holds a NUL (a request whose
// cluster or id does hold one is refused), so no two pairs share a key, and a cluster's records
// are exactly the keys that begin with its prefix.
std::string portforwardKeyGenerator(const std::string& clusterKey, const std::string& id);
std::string portforwardClusterPrefix(const std::string& clusterKey);

struct Options {
  std::chrono::milliseconds checkInterval = PodAvailabilityCheckTimer;
  std::chrono::milliseconds checkTimeout{5000};  // each pod check's deadline
};

class PortForwards {
 public:
  explicit PortForwards(std::shared_ptr<cache::Cache<std::any>> cache, Options options = {});
  // Stops every forward and waits for their tasks.
  ~PortForwards();
  PortForwards(const PortForwards&) = delete;
  PortForwards& operator=(const PortForwards&) = delete;

  // Starts a forward and returns once it listens (blocking; call it off the I/O threads).
  // `request` has its id and port filled. Errors: code kAlreadyExists for an id already used
  // under the cluster key ("portforward with id <id> already exists"); any failure before the
  // forward is ready (no such pod, a pod not running, a local port in use, a bad port).
  zx::Result<portForwardRequest> Start(const kubeconfig::Context& context,
                                       portForwardRequest request, const std::string& token,
                                       const std::string& clusterKey);
  // A stop ends the forward and keeps its record as "Stopped"; a delete ends it, then removes
  // the record. A missing record: "failed to get portforward from cache: key not found".
  zx::Status stopOrDeletePortForward(const std::string& clusterKey, const std::string& id,
                                     bool isStopRequest);
  std::vector<portForward> getPortForwardList(const std::string& clusterKey) const;
  zx::Result<portForward> getPortForwardByID(const std::string& clusterKey,
                                             const std::string& id) const;
  // Ends every forward (their records stay).
  void StopAll();

 private:
  void portforwardStore(const std::string& clusterKey, const portForward& record);

  std::shared_ptr<cache::Cache<std::any>> cache_;
  Options options_;
  std::mutex start_mu_;
  std::set<std::string> starting_;  // guarded by start_mu_: cache keys of starts in progress
  std::unique_ptr<zx::kube::IoThread> io_;
};

// A free port of "localhost", as the system picks it (the listener is closed again).
zx::Result<std::string> getFreePort();

}  // namespace zephranox::portforward
