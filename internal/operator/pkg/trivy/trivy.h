#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "pkg/config/paths.h"
#include "pkg/helm/addon.h"
#include "pkg/kubeconfig/context.h"
#include "zx/base/blocking.h"
#include "zx/base/result.h"
#include "zx/kube/rest_client.h"

// The security operator in one cluster: its install and uninstall through the add-on Helm
// client, whether it is installed, and its three report kinds (group aquasecurity.github.io,
// version v1alpha1) turned into small records.
//
//   trivy::Controller c(context, rest, addons, env);
//   auto reports = co_await c.GetVulnerabilityReports("");
namespace zephranox::trivy {

// The operator's chart settings, read from the environment at every use (an empty variable
// counts as unset).
struct Settings {
  std::string RepoName;      // TRIVY_REPO_NAME, "aqua"
  std::string RepoURL;       // TRIVY_REPO_URL, the operator's public chart repository
  std::string ReleaseName;   // TRIVY_RELEASE_NAME, "trivy-operator"
  std::string ChartVersion;  // TRIVY_CHART_VERSION, "0.13.0"
  // "<RepoName>/trivy-operator".
  std::string Chart() const;
};
Settings SettingsFrom(const config::EnvReader& env);

inline constexpr const char* kDefaultRepoURL = "https://aquasecurity.github.io/helm-charts/";
inline constexpr const char* kChartName = "trivy-operator";
// The label of the operator's deployment.
inline constexpr const char* kOperatorSelector = "app.kubernetes.io/name=trivy-operator";
inline constexpr std::chrono::seconds kInstallTimeout{300};

struct VulnerabilitySummary {
  int64_t Critical = 0, High = 0, Medium = 0, Low = 0, Unknown = 0;
};

struct OwnerReference {
  std::string Name, Kind, APIVersion;
};

struct SimplifiedVulnerabilityReport {
  std::string Name, Namespace, Age;
  // The creation time; none for a missing or unreadable timestamp (the zero time).
  std::optional<std::chrono::system_clock::time_point> CreationTimestamp;
  std::string Group, Version;
  VulnerabilitySummary Summary;
  std::optional<OwnerReference> Owner;
};

struct SimplifiedComplianceReport {
  std::string Name, Group, Version;
  std::optional<std::chrono::system_clock::time_point> CreationTimestamp;
  int64_t FailCount = 0, PassCount = 0;
};

struct ConfigAuditReport {
  std::string Name, Namespace, Kind, Status;
};

// The records as the routes write them (members in record order; times in local RFC 3339, the
// zero time "0001-01-01T00:00:00Z").
boost::json::value ToJson(const SimplifiedVulnerabilityReport& r);
boost::json::value ToJson(const SimplifiedComplianceReport& r);
boost::json::value ToJson(const ConfigAuditReport& r);

// One report document as its record. Missing or mistyped members read as empty texts, zero
// counts, no owner or "Unknown"; these never fail.
SimplifiedVulnerabilityReport SimplifyVulnerabilityReport(
    const boost::json::value& report, std::chrono::system_clock::time_point now);
SimplifiedComplianceReport SimplifyComplianceReport(const boost::json::value& report);
ConfigAuditReport SimplifyConfigAuditReport(const boost::json::value& report);
// The details of one compliance report: name, creationTimestamp, group, version, and
// summaryReport and controlChecks when the status carries them (a map: keys in sorted order
// when written). Fails with "failed to extract status from report: <nil>" without a status
// object.
zx::Result<boost::json::object> ComplianceDetails(const boost::json::value& report);

class Controller {
 public:
  // `rest` is the cluster's REST client, `addons` the process's add-on Helm client; the
  // settings are read from `env` at every call. Makes no cluster call.
  Controller(kubeconfig::ContextPtr context, std::shared_ptr<const zx::kube::RestClient> rest,
             std::shared_ptr<helm::AddonClient> addons, config::EnvReader env);

  // Adds the repository entry (once per name), then installs or upgrades the release into
  // `ns`, CRDs first, waiting for its resources and jobs up to 300 s. Runs to its end even when
  // the awaiting caller goes away. Errors: "failed to add helm repo: %v",
  // "failed to install/upgrade Trivy operator: %v".
  zx::Task<zx::Status> InstallOperator(std::string ns);
  // "failed to uninstall Trivy operator: %v". The CRDs stay.
  zx::Task<zx::Status> UninstallOperator(std::string ns);
  // A deployed Helm release of the release name, or a deployment labelled
  // app.kubernetes.io/name=trivy-operator, in any namespace. One failing read counts as not
  // found; when both fail, the deployments read's error.
  zx::Task<zx::Result<bool>> IsOperatorInstalled();
  // "" for every namespace. "failed to list vulnerability reports: %v", also when the cluster
  // does not serve them.
  zx::Task<zx::Result<std::vector<SimplifiedVulnerabilityReport>>> GetVulnerabilityReports(
      std::string ns);
  // An unserved kind gives an empty list; else "failed to list cluster compliance reports: %v".
  zx::Task<zx::Result<std::vector<SimplifiedComplianceReport>>> GetClusterComplianceReports();
  // "failed to get compliance report %s: %v", "failed to extract status from report: %v".
  zx::Task<zx::Result<boost::json::object>> GetComplianceDetails(std::string name);
  // An unserved kind gives an empty list; else "failed to list config audit reports: %v".
  zx::Task<zx::Result<std::vector<ConfigAuditReport>>> GetConfigAuditReports(std::string ns);

 private:
  kubeconfig::ContextPtr context_;
  std::shared_ptr<const zx::kube::RestClient> rest_;
  std::shared_ptr<helm::AddonClient> addons_;
  config::EnvReader env_;
};

}  // namespace zephranox::trivy
