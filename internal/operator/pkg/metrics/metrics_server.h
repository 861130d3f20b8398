#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "pkg/clusters/clusters.h"
#include "pkg/kubeconfig/store.h"
#include "pkg/utils/queue.h"
#include "zx/base/blocking.h"
#include "zx/base/result.h"
#include "zx/kube/rest_client.h"
#include "zx/kube/transport.h"

// The metrics server of a cluster: its status, and its install and removal as operations of
// the service's queue ("metrics-install", "metrics-uninstall"), run step by step by the
// MetricsProcessor with progress on the operation.
//
//   auto manager = std::make_shared<metrics::MetricsServerManager>(store, clusters, queue);
//   metrics::RegisterMetricsProcessor(manager);
//   utils::Operation op = manager->Install("dev", "production");
namespace zephranox::metrics {

inline constexpr const char* kMetricsServerImage =
    "registry.k8s.io/metrics-server/metrics-server:v0.8.0";
inline constexpr const char* kMetricsAPIService = "v1beta1.metrics.k8s.io";

struct DeploymentInfo {
  std::string Name, Namespace;
  std::int64_t Replicas = 0, ReadyReplicas = 0, AvailableReplicas = 0;
  std::optional<std::chrono::system_clock::time_point> CreationTimestamp;
  std::string Image;
  std::vector<std::string> Args;
};

struct ServiceInfo {
  std::string Name, Namespace, ClusterIP;
  std::int64_t Port = 0;
  std::string Type;
};

struct ComponentInfo {
  std::string Name, Type, Status, Error;
};

struct MetricsServerStatus {
  bool Installed = false;
  bool Ready = false;
  std::string Version;
  std::string ServiceAddress;
  std::string Error;
  // Why the metrics API is registered but not Available ("FailedDiscoveryCheck: ...").
  std::string Reason;
  std::optional<DeploymentInfo> Deployment;
  std::optional<ServiceInfo> Service;
  std::vector<ComponentInfo> Components;

  boost::json::object ToJson() const;
};

struct MetricsServerOptions {
  // The wait of "Verifying installation" for a ready Deployment, and its polling period.
  std::chrono::milliseconds verify_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds verify_interval = std::chrono::seconds(5);
};

// The clients of one cluster for a run or a status.
struct KubeClients {
  kubeconfig::ContextPtr context;
  std::shared_ptr<const zx::kube::RestClient> rest;
};

class MetricsServerManager {
 public:
  MetricsServerManager(std::shared_ptr<kubeconfig::ContextStore> store,
                       std::shared_ptr<clusters::Clusters> clusters,
                       std::shared_ptr<utils::Queue> queue, MetricsServerOptions options = {});
  // Ends the waits of runs in flight ("Verifying installation" fails at its next check).
  void Stop();
  bool stopping() const { return stopping_.load(); }

  // The status record, and the failure ("context not found: ...", "Error checking
  // deployment: ...") that the record's "error" repeats.
  zx::Task<std::pair<MetricsServerStatus, zx::Status>> GetStatus(std::string cluster);
  // Queue the operations; a full queue shows as an operation already "failed".
  utils::Operation Install(const std::string& cluster, const std::string& install_type);
  utils::Operation Uninstall(const std::string& cluster);

  // "context not found: ...", "failed to create REST config: ...", "failed to create
  // kubernetes clientset: ...".
  zx::Result<KubeClients> getKubernetesClients(const std::string& cluster) const;
  utils::Queue& GetQueue() const { return queue_; }
  const MetricsServerOptions& options() const { return options_; }

 private:
  std::shared_ptr<kubeconfig::ContextStore> store_;
  std::shared_ptr<clusters::Clusters> clusters_;
  // The queue outlives the manager: it holds the processor that holds the manager (a shared
  // reference back would keep both alive for ever).
  utils::Queue& queue_;
  MetricsServerOptions options_;
  std::atomic<bool> stopping_{false};
};

// The queue's processor of "metrics-install" and "metrics-uninstall".
class MetricsProcessor : public utils::OperationProcessor {
 public:
  explicit MetricsProcessor(std::shared_ptr<MetricsServerManager> manager);
  bool CanProcess(const std::string& operation_type) const override;
  zx::Status ProcessOperation(const utils::Operation& operation) override;

 private:
  zx::Task<zx::Status> processInstall(utils::Operation op);
  zx::Task<zx::Status> processUninstall(utils::Operation op);

  std::shared_ptr<MetricsServerManager> manager_;
  zx::kube::IoThread io_;  // runs the steps of the queue's workers
};

// Files one MetricsProcessor under both operation types.
void RegisterMetricsProcessor(const std::shared_ptr<MetricsServerManager>& manager);

// The Deployment of the install form ("local", in any case, adds --kubelet-insecure-tls).
boost::json::object MetricsServerDeployment(const std::string& install_type);

}  // namespace zephranox::metrics
