#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "pkg/clusters/clusters.h"
#include "pkg/kubeconfig/store.h"
#include "zx/base/blocking.h"
#include "zx/base/result.h"
#include "zx/kube/rest_client.h"

// Finds well-known observability tools among a cluster's Services, by name and by label, with
// the in-cluster address, a URL and the ports resolved against the Services' pods.
namespace zephranox::lookup {

struct ToolMatcher {
  std::vector<std::string> ServiceNames;
  std::map<std::string, std::string> LabelSelectors;
  // Kept with the table; matching reads only the two above.
  std::vector<std::string> PodLabels;
  std::vector<std::string> DeploymentNames;
  std::vector<std::string> StatefulSetNames;
};

struct ServicePort {
  std::string Name;
  std::int32_t Port = 0;
  std::int32_t TargetPort = 0;
  std::int32_t ContainerPort = 0;
  std::string Protocol;
  std::int32_t NodePort = 0;       // left out of the JSON when 0
  std::string NamedPortToResolve;  // never written

  boost::json::object ToJson() const;
};

struct ToolInstance {
  std::string ServiceAddress;
  std::string Namespace;
  std::string ServiceType;
  std::string ServiceURL;
  std::vector<ServicePort> Ports;

  boost::json::object ToJson() const;
};

// The instances as JSON: null for none (a known tool not found).
boost::json::value InstancesJson(const std::optional<std::vector<ToolInstance>>& instances);

// The table of known tools, built once.
const std::map<std::string, ToolMatcher>& toolMatchers();

bool matchesService(const std::string& name, const std::map<std::string, std::string>& labels,
                    const ToolMatcher& matcher);
// "https" for port 443 or a port whose name contains "https", else "http"; the first port
// named for HTTP or on 80, 3000 or 8080, else the first; the bare address without ports.
std::string buildServiceURL(const std::string& service, const std::string& ns,
                            const std::vector<ServicePort>& ports);
// Each port's container port from the pods: by the target port's name or number only.
std::vector<ServicePort> resolvePorts(const std::vector<ServicePort>& ports,
                                      const boost::json::array& pods);

class ToolLookup {
 public:
  ToolLookup(std::shared_ptr<kubeconfig::ContextStore> store,
             std::shared_ptr<clusters::Clusters> clusters);

  std::vector<std::string> GetSupportedTools() const;
  // An unknown tool: an empty list, no cluster call. A known tool not found: none.
  // "failed to get context for cluster <name>: ...", "failed to list namespaces: ...".
  zx::Task<zx::Result<std::optional<std::vector<ToolInstance>>>> FindToolInCluster(
      std::string cluster, std::string tool);

 private:
  std::shared_ptr<kubeconfig::ContextStore> store_;
  std::shared_ptr<clusters::Clusters> clusters_;
};

}  // namespace zephranox::lookup
