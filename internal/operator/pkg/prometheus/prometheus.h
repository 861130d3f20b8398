#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "pkg/clusters/clusters.h"
#include "pkg/config/paths.h"
#include "pkg/helm/addon.h"
#include "pkg/helm/addon_chart.h"
#include "pkg/kubeconfig/context.h"
#include "pkg/utils/queue.h"
#include "zx/base/blocking.h"
#include "zx/base/result.h"
#include "zx/kube/rest_client.h"

// The Prometheus monitoring stack of one cluster: the kube-prometheus-stack chart installed and
// removed through the add-on Helm client, its status (a Helm release found by its release
// labels, or a "direct" stack found by its fixed names), and the cluster's metrics sources.
//
//   prometheus::Controller c(context, rest, addons, env);
//   auto status = co_await c.GetPrometheusStatus();
//   auto sources = co_await c.DetectMetricsSources();
namespace zephranox::prometheus {

// The chart, each setting overridden by its PROMETHEUS_ variable.
inline const helm::AddonChart kChart{
    .env_prefix = "PROMETHEUS",
    .name = "prometheus",
    .default_namespace = "monitoring",
    .default_repo_name = "prometheus-community",
    .default_repo_url = "https://prometheus-community.github.io/helm-charts",
    .default_release = "prometheus",
    .chart = "kube-prometheus-stack",
    .default_version = "45.0.0",
    .timeout = std::chrono::seconds(600),
};

struct PrometheusStat {
  bool Installed = false;
  std::string Version;
  std::string Namespace;
  std::string InstallMethod;  // "helm", "direct" or "direct or operator"
  std::vector<std::string> ComponentsUp;
  std::vector<std::string> ComponentsDown;
  std::optional<std::chrono::system_clock::time_point> InstallTime;

  // Members left out when empty; "installed" always.
  boost::json::object ToJson() const;
};

struct MetricsSource {
  std::string Type;
  std::string Endpoint;
  std::string Status;

  boost::json::object ToJson() const;
};

class Controller {
 public:
  // `addons` runs the chart operations; helm itself is only looked for when one runs.
  Controller(kubeconfig::ContextPtr context, std::shared_ptr<const zx::kube::RestClient> client,
             std::shared_ptr<helm::AddonClient> addons, config::EnvReader env);

  // Adds the chart repository, makes sure the namespace exists and installs or upgrades the
  // release, waiting for its resources. Blocking: runs on the caller's thread (a queue worker).
  zx::Status InstallPrometheus(const std::string& ns,
                               const std::optional<boost::json::object>& values);
  // The Helm release when one is deployed in the namespace, else the stack's fixed names.
  zx::Task<zx::Status> UninstallPrometheus(std::string ns);
  // The record, and "failed to list deployments: ..." or "failed to list statefulsets: ..."
  // with the record built so far. The look-up is two cluster-wide lists, and a record that found
  // the add-on is kept for helm::kStatusTtl (an install or removal forgets it).
  zx::Task<std::pair<PrometheusStat, zx::Status>> GetPrometheusStatus();
  // Never empty, never fails.
  zx::Task<std::vector<MetricsSource>> DetectMetricsSources();

  // The namespace of install and uninstall: the argument, else PROMETHEUS_NAMESPACE, else
  // "monitoring".
  std::string NamespaceOr(const std::string& ns) const { return chart_.NamespaceOr(ns); }
  std::string ReleaseName() const { return chart_.ReleaseName(); }

 private:
  zx::Task<std::pair<PrometheusStat, zx::Status>> ReadPrometheusStatus();
  zx::Task<void> HelmComponents(PrometheusStat& stat);
  zx::Task<void> DirectComponents(PrometheusStat& stat);

  helm::AddonManager chart_;
  const zx::kube::RestClient& client_;
};

// The queue's processor of "prometheus-install" operations (target: the cluster; data:
// "namespace" and, when given, "values"): the chart operation on the queue's worker.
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
};

inline constexpr const char* kInstallOperation = "prometheus-install";

}  // namespace zephranox::prometheus
