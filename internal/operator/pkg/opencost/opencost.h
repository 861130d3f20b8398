#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "pkg/clusters/clusters.h"
#include "pkg/config/paths.h"
#include "pkg/helm/addon.h"
#include "pkg/helm/addon_chart.h"
#include "pkg/kubeconfig/context.h"
#include "pkg/utils/queue.h"
#include "zx/base/blocking.h"
#include "zx/base/result.h"
#include "zx/kube/rest_client.h"
#include "zx/kube/transport.h"

// The OpenCost add-on of one cluster: the chart installed with values that point it at the
// cluster's Prometheus server, its removal (the release, or the workload by its fixed name),
// and its status with the addresses of its user interface and API.
namespace zephranox::opencost {

// The chart, each setting overridden by its OPENCOST_ variable.
inline const helm::AddonChart kChart{
    .env_prefix = "OPENCOST",
    .name = "opencost",
    .default_namespace = "opencost",
    .default_repo_name = "opencost",
    .default_repo_url = "https://opencost.github.io/opencost-helm-chart",
    .default_release = "opencost",
    .chart = "opencost",
    .default_version = "1.15.1",
    .timeout = std::chrono::seconds(300),
};
inline constexpr const char* kInstallOperation = "opencost-install";

struct OpenCostStat {
  bool Installed = false;
  std::string Version;
  std::string Namespace;
  std::string InstallMethod;  // "helm" or "direct"
  std::string Status;         // "running", "pending" or "error"
  std::optional<std::chrono::system_clock::time_point> InstallTime;
  std::string PrometheusURL;
  std::string UIEndpoint;
  std::string APIEndpoint;

  boost::json::object ToJson() const;
};

class Controller {
 public:
  Controller(kubeconfig::ContextPtr context, std::shared_ptr<const zx::kube::RestClient> client,
             std::shared_ptr<helm::AddonClient> addons, config::EnvReader env);

  // The chart operation, blocking (a queue worker runs it); `prometheus` is the server URL
  // that findPrometheusService gave, put into the values when they hold no "prometheus".
  zx::Status InstallOpenCost(const std::string& ns, boost::json::object values,
                             const std::optional<std::string>& prometheus);
  zx::Task<zx::Status> UninstallOpenCost(std::string ns);
  // The record, and "failed to list deployments: ..." with the record built so far. The
  // look-up is one cluster-wide list, and a record that found the add-on is kept for
  // helm::kStatusTtl (an install or removal forgets it).
  zx::Task<std::pair<OpenCostStat, zx::Status>> GetOpenCostStatus();
  // The in-cluster URL of the cluster's Prometheus server, from one list of every Service: the
  // fixed names first, then the first "prometheus..." Service, a Prometheus server (port 9090
  // or labelled app.kubernetes.io/name=prometheus) before any other such Service. Fails with
  // "failed to list services: ..." or "prometheus service not found".
  zx::Task<zx::Result<std::string>> findPrometheusService();

  // The namespace of install and uninstall: the argument, else OPENCOST_NAMESPACE, else
  // "opencost".
  std::string NamespaceOr(const std::string& ns) const { return chart_.NamespaceOr(ns); }
  std::string ReleaseName() const { return chart_.ReleaseName(); }

 private:
  zx::Task<std::pair<OpenCostStat, zx::Status>> ReadOpenCostStatus();

  helm::AddonManager chart_;
  const zx::kube::RestClient& client_;
};

// The queue's processor of "opencost-install" (data: "namespace", "values").
class InstallProcessor : public utils::OperationProcessor {
 public:
  InstallProcessor(std::shared_ptr<clusters::Clusters> clusters,
                   std::shared_ptr<helm::AddonClient> addons, config::EnvReader env);
  bool CanProcess(const std::string& operation_type) const override;
  zx::Status ProcessOperation(const utils::Operation& operation) override;

 private:
  std::shared_ptr<clusters::Clusters> clusters_;
  std::shared_ptr<helm::AddonClient> addons_;
  config::EnvReader env_;
  zx::kube::IoThread io_;  // the cluster reads of a run
};

}  // namespace zephranox::opencost
