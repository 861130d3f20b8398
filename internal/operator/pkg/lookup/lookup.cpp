/*
 * Searches a cluster for a known tool by listing its namespaces, then the Services in each, and
 * testing every listed Service against one row of a fixed table. A match becomes a ToolInstance in
 * two passes over its ports: the Service's own port list gives the URL, and that list is then
 * matched with the containers of the selected pods to fill in container ports. Failing to list
 * namespaces ends the search, while failing to list Services or pods only narrows the result.
 */
#include "pkg/lookup/lookup.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "pkg/utils/json_path.h"
#include "pkg/utils/kube_calls.h"
#include "pkg/utils/text_forms.h"
#include "zx/kube/api_path.h"

namespace zephranox::lookup {
namespace {

namespace json = boost::json;

const zx::kube::GroupVersionResource kNamespaces{"", "v1", "namespaces"};
const zx::kube::GroupVersionResource kServices{"", "v1", "services"};
const zx::kube::GroupVersionResource kPods{"", "v1", "pods"};

std::string Lower(std::string s) {
  // The lambda takes an unsigned char because tolower is undefined for a negative char, which a
  // non-ASCII byte can be.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Builds a row for a tool labelled with one value under both common keys, so the label "grafana"
// matches either app=grafana or app.kubernetes.io/name=grafana. A tool with other label keys needs
// its ToolMatcher written out, as argocd has.
ToolMatcher Row(std::vector<std::string> names, const std::string& label,
                std::vector<std::string> pods, std::vector<std::string> deployments,
                std::vector<std::string> statefulsets) {
  return {std::move(names),
          {{"app", label}, {"app.kubernetes.io/name", label}},
          std::move(pods),
          std::move(deployments),
          std::move(statefulsets)};
}

// Gives an empty vector both for a failed list and for one without an items array, so a caller
// that must tell these apart tests the Result first. Elements are copies in default storage and do
// not depend on the list.
std::vector<json::value> Items(const zx::Result<json::object>& list) {
  std::vector<json::value> out;
  if (!list) return out;
  if (auto it = list->find("items"); it != list->end() && it->value().is_array())
    for (const auto& item : it->value().get_array()) out.emplace_back(item, json::storage_ptr());
  return out;
}

std::int32_t Int32(const json::value& v, std::string_view pointer) {
  return static_cast<std::int32_t>(utils::IntAt(v, pointer));
}

}  // namespace

json::object ServicePort::ToJson() const {
  json::object o;
  o["name"] = Name;
  o["port"] = Port;
  o["targetPort"] = TargetPort;
  o["containerPort"] = ContainerPort;
  o["protocol"] = Protocol;
  if (NodePort != 0) o["nodePort"] = NodePort;
  return o;
}

json::object ToolInstance::ToJson() const {
  json::object o;
  o["serviceAddress"] = ServiceAddress;
  o["namespace"] = Namespace;
  o["serviceType"] = ServiceType;
  o["serviceUrl"] = ServiceURL;
  // An instance without ports is written as null, not as an empty array.
  if (Ports.empty()) {
    o["ports"] = nullptr;
  } else {
    json::array ports;
    for (const auto& p : Ports) ports.push_back(p.ToJson());
    o["ports"] = std::move(ports);
  }
  return o;
}

// An engaged but empty vector, which FindToolInCluster returns for an unknown tool, becomes [] and
// so stays distinct from null.
json::value InstancesJson(const std::optional<std::vector<ToolInstance>>& instances) {
  if (!instances) return nullptr;
  json::array out;
  for (const auto& i : *instances) out.push_back(i.ToJson());
  return out;
}

// Keys must be lower case, because FindToolInCluster lowers the requested name before the search:
// "Grafana" finds the "grafana" row, but a row keyed "Grafana" could not be reached. The map's
// order is also the order of GetSupportedTools.
const std::map<std::string, ToolMatcher>& toolMatchers() {
  static const std::map<std::string, ToolMatcher> table = [] {
    std::map<std::string, ToolMatcher> t;
    t["grafana"] = Row({"grafana", "grafana-service", "kube-prometheus-stack-grafana"}, "grafana",
                       {"grafana"}, {"grafana", "grafana-deployment"}, {"grafana"});
    t["newrelic"] = Row({"newrelic", "newrelic-bundle", "nri-bundle"}, "newrelic", {"newrelic"},
                        {"newrelic", "newrelic-agent"}, {});
    t["datadog"] = Row({"datadog", "datadog-agent", "dd-agent"}, "datadog", {"datadog"},
                       {"datadog", "datadog-agent"}, {});
    t["signoz"] = Row({"signoz", "signoz-frontend", "signoz-query-service"}, "signoz", {"signoz"},
                      {"signoz", "signoz-frontend", "signoz-query-service"}, {"signoz-clickhouse"});
    t["prometheus"] =
        Row({"prometheus", "prometheus-server", "kube-prometheus-stack-prometheus"}, "prometheus",
            {"prometheus"}, {"prometheus", "prometheus-server"}, {"prometheus"});
    t["jaeger"] = Row({"jaeger", "jaeger-query", "jaeger-collector"}, "jaeger", {"jaeger"},
                      {"jaeger", "jaeger-query", "jaeger-collector"}, {});
    t["elastic"] = Row({"elasticsearch", "elastic", "elasticsearch-master"}, "elasticsearch",
                       {"elasticsearch"}, {"elasticsearch"}, {"elasticsearch-master"});
    t["kibana"] = Row({"kibana", "kibana-service"}, "kibana", {"kibana"}, {"kibana"}, {});
    t["argocd"] = ToolMatcher{{"argocd-server", "argo-cd-argocd-server", "argocd-server-service"},
                              {{"app.kubernetes.io/name", "argocd-server"},
                               {"app.kubernetes.io/component", "server"},
                               {"app", "argocd-server"}},
                              {"argocd-server"},
                              {"argocd-server", "argo-cd-argocd-server"},
                              {}};
    t["loki"] = Row({"loki", "loki-service", "loki-gateway", "loki-read", "loki-write"}, "loki",
                    {"loki"}, {"loki", "loki-gateway"}, {"loki", "loki-read", "loki-write"});
    t["alertmanager"] =
        Row({"alertmanager", "alertmanager-service", "kube-prometheus-stack-alertmanager"},
            "alertmanager", {"alertmanager"}, {"alertmanager"}, {"alertmanager"});
    t["opencost"] =
        Row({"opencost", "opencost-service"}, "opencost", {"opencost"}, {"opencost"}, {});
    return t;
  }();
  return table;
}

// Names match by substring, ignoring case, so prefixes and suffixes are allowed:
// "my-Grafana-proxy" contains "grafana". One Service can therefore match several tools. Labels are
// consulted only when no name matched.
bool matchesService(const std::string& name, const std::map<std::string, std::string>& labels,
                    const ToolMatcher& matcher) {
  const std::string lower = Lower(name);
  for (const auto& candidate : matcher.ServiceNames)
    if (lower.find(Lower(candidate)) != std::string::npos) return true;
  for (const auto& [key, value] : matcher.LabelSelectors) {
    auto it = labels.find(key);
    // Label values are compared exactly, unlike names, and one equal label is enough.
    if (it != labels.end() && it->second == value) return true;
  }
  return false;
}

// Ports 9090 "grpc" and 3000 "web" give port 3000: the first fails every test in the loop, the
// second passes on its number. With a lone port 9100 "metrics" nothing passes, so the preset first
// port stays.
std::string buildServiceURL(const std::string& service, const std::string& ns,
                            const std::vector<ServicePort>& ports) {
  const std::string host = service + "." + ns + ".svc.cluster.local";
  if (ports.empty()) return host;
  const ServicePort* chosen = &ports[0];
  for (const auto& p : ports) {
    // Searching for "http" also finds "https", so a port named for HTTPS can be chosen here and
    // gets its scheme below. Port 443 is not in this test: without such a name it is used only
    // when it comes first and no other port passes.
    if (Lower(p.Name).find("http") != std::string::npos || p.Port == 80 || p.Port == 3000 ||
        p.Port == 8080) {
      chosen = &p;
      break;
    }
  }
  const bool https = chosen->Port == 443 || Lower(chosen->Name).find("https") != std::string::npos;
  return std::string(https ? "https" : "http") + "://" + host + ":" + std::to_string(chosen->Port);
}

// Works on a copy of each port and keeps the order and count of the input. A port without a match
// is still returned, with its numbers as they came.
std::vector<ServicePort> resolvePorts(const std::vector<ServicePort>& ports,
                                      const json::array& pods) {
  std::vector<ServicePort> out;
  for (const auto& given : ports) {
    ServicePort copy = given;
    for (const auto& pod : pods) {
      const auto* containers = utils::ArrayAt(pod, "/spec/containers");
      for (const auto& c : containers ? *containers : json::array()) {
        const auto* cports = utils::ArrayAt(c, "/ports");
        for (const auto& cp : cports ? *cports : json::array()) {
          const std::string name = utils::TextAt(cp, "/name");
          const std::int32_t number = Int32(cp, "/containerPort");
          // The two tests exclude each other: a pending name is matched by name alone, and only a
          // port without one is matched by TargetPort. An empty name or a zero target matches
          // nothing.
          const bool by_name =
              !given.NamedPortToResolve.empty() && given.NamedPortToResolve == name;
          const bool by_number = given.NamedPortToResolve.empty() && given.TargetPort != 0 &&
                                 given.TargetPort == number;
          if (!by_name && !by_number) continue;
          copy.ContainerPort = number;
          // A port whose target was given by name arrives with TargetPort 0 and takes the
          // container's number: target "web" and a container port web=8080 end as 8080 in both
          // fields.
          if (copy.TargetPort == 0) copy.TargetPort = number;
          copy.NamedPortToResolve.clear();
          break;
        }
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

ToolLookup::ToolLookup(std::shared_ptr<kubeconfig::ContextStore> store,
                       std::shared_ptr<clusters::Clusters> clusters)
    : store_(std::move(store)), clusters_(std::move(clusters)) {}

std::vector<std::string> ToolLookup::GetSupportedTools() const {
  std::vector<std::string> out;
  for (const auto& [key, matcher] : toolMatchers()) out.push_back(key);
  return out;
}

// The strings are taken by value so that they live in the coroutine's frame across the awaits.
zx::Task<zx::Result<std::optional<std::vector<ToolInstance>>>> ToolLookup::FindToolInCluster(
    std::string cluster, std::string tool) {
  const auto& table = toolMatchers();
  auto row = table.find(Lower(tool));
  if (row == table.end())
    co_return std::optional<std::vector<ToolInstance>>(std::vector<ToolInstance>{});
  const ToolMatcher& matcher = row->second;
  auto context = store_->GetContext(cluster);
  if (!context)
    co_return zx::Error("failed to get context for cluster " + cluster, context.error());
  auto set = clusters_->For(cluster);
  if (!set) co_return zx::Error("failed to create clientset", set.error());
  const auto& rest = *(*set)->Rest();

  auto namespaces = co_await utils::ListObjects(rest, kNamespaces, "");
  if (!namespaces) co_return zx::Error("failed to list namespaces", namespaces.error());
  std::vector<ToolInstance> found;
  std::set<std::string> seen;
  for (const auto& ns_obj : Items(namespaces)) {
    const std::string ns = utils::TextAt(ns_obj, "/metadata/name");
    auto services = co_await utils::ListObjects(rest, kServices, ns);
    // A namespace whose Services cannot be listed is skipped, so the rest of the cluster can still
    // give results.
    if (!services) continue;
    for (const auto& svc : Items(services)) {
      const std::string name = utils::TextAt(svc, "/metadata/name");
      std::map<std::string, std::string> labels;
      if (const auto* l = utils::ObjectAt(svc, "/metadata/labels"))
        for (const auto& kv : *l)
          if (kv.value().is_string()) labels[kv.key()] = std::string(kv.value().get_string());
      if (!matchesService(name, labels, matcher)) continue;
      std::vector<ServicePort> ports;
      if (const auto* list = utils::ArrayAt(svc, "/spec/ports")) {
        for (const auto& p : *list) {
          ServicePort port;
          port.Name = utils::TextAt(p, "/name");
          port.Port = Int32(p, "/port");
          port.Protocol = utils::TextAt(p, "/protocol");
          port.NodePort = Int32(p, "/nodePort");
          const auto* target = utils::At(p, "/targetPort");
          // Kubernetes allows a name or a number here. A name is left for resolvePorts, with
          // TargetPort still 0; a missing or zero value falls back to the Service's own port,
          // which is also the Kubernetes default.
          if (target && target->is_string() && !target->get_string().empty()) {
            port.NamedPortToResolve = std::string(target->get_string());
          } else if (target && target->is_number() && utils::IntAt(p, "/targetPort") != 0) {
            port.TargetPort = Int32(p, "/targetPort");
          } else {
            port.TargetPort = port.Port;
          }
          ports.push_back(std::move(port));
        }
      }
      ToolInstance inst;
      // The URL uses Service ports, not target ports, so it does not have to wait for the pods.
      inst.ServiceURL = buildServiceURL(name, ns, ports);
      inst.ServiceAddress = name + "." + ns + ".svc.cluster.local";
      inst.Namespace = ns;
      inst.ServiceType = utils::TextAt(svc, "/spec/type");
      // Ports resolve against the pods the Service selects; without a selector it has none.
      std::map<std::string, std::string> selector;
      if (const auto* s = utils::ObjectAt(svc, "/spec/selector"))
        for (const auto& kv : *s)
          if (kv.value().is_string()) selector[kv.key()] = std::string(kv.value().get_string());
      json::array pods;
      // An empty selector must not reach the pod list, since a list without label terms returns
      // every pod in the namespace.
      if (!selector.empty()) {
        zx::kube::LabelSelector ls;
        for (const auto& [k, v] : selector) ls.Equals(k, v);
        if (auto text = ls.Build(); text) {
          auto list = co_await utils::ListObjects(rest, kPods, ns, *text);
          for (auto& p : Items(list)) pods.push_back(std::move(p));
        }
      }
      inst.Ports = resolvePorts(ports, pods);
      if (seen.insert(inst.Namespace + "-" + inst.ServiceAddress).second)
        found.push_back(std::move(inst));
    }
  }
  if (found.empty()) co_return std::optional<std::vector<ToolInstance>>();
  co_return std::optional<std::vector<ToolInstance>>(std::move(found));
}

}  // namespace zephranox::lookup
