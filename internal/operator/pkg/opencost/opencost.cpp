/*
 * Installs the OpenCost chart, removes it and reports its state in a cluster. An install comes as
 * a queue operation: the processor builds a Controller for the target cluster, searches for a
 * Prometheus server unless the values name one, and runs the blocking chart install. A status
 * request asks a process-wide memo first; on a miss it looks for the helm release, then for a
 * Deployment of the fixed name, and fills in health, version and addresses from the workload and
 * its Service. Details that can't be read stay empty; only a failed Deployment list makes the
 * status an error.
 */
#include "pkg/opencost/opencost.h"

#include <boost/json/array.hpp>

#include "pkg/logger/logger.h"
#include "pkg/utils/json_path.h"
#include "pkg/utils/kube_calls.h"
#include "pkg/utils/object_meta.h"
#include "pkg/utils/text_forms.h"
#include "zx/kube/api_error.h"

namespace zephranox::opencost {
namespace {

namespace json = boost::json;
using logger::LevelWarn;
using logger::Log;

const zx::kube::GroupVersionResource kDeployments{"apps", "v1", "deployments"};
const zx::kube::GroupVersionResource kServices{"", "v1", "services"};
const zx::kube::GroupVersionResource kNodes{"", "v1", "nodes"};

// A failed list and one without an "items" array both give an empty vector, so a caller that must
// tell failure from emptiness checks the result first. The items are copies and do not depend on
// the list's lifetime.
std::vector<json::value> Items(const zx::Result<json::object>& list) {
  std::vector<json::value> out;
  if (!list) return out;
  if (auto it = list->find("items"); it != list->end() && it->value().is_array())
    for (const auto& item : it->value().get_array()) out.emplace_back(item, json::storage_ptr());
  return out;
}

// Uses the first port of the Service: "prometheus-server" in "monitoring" with port 80 gives host
// prometheus-server.monitoring.svc.cluster.local and port 80.
std::string ServiceURL(const json::value& svc) {
  return "http://" + utils::TextAt(svc, "/metadata/name") + "." +
         utils::TextAt(svc, "/metadata/namespace") +
         ".svc.cluster.local:" + std::to_string(utils::IntAt(svc, "/spec/ports/0/port"));
}

bool PrometheusServer(const json::value& svc) {
  // In a JSON Pointer "~1" stands for a slash inside a key, so this reads the label
  // app.kubernetes.io/name; a plain slash would be taken as a step into a nested object.
  if (utils::TextAt(svc, "/metadata/labels/app.kubernetes.io~1name") == "prometheus") return true;
  const auto* ports = utils::ArrayAt(svc, "/spec/ports");
  if (!ports) return false;
  for (const auto& p : *ports)
    if (utils::IntAt(p, "/port") == 9090) return true;
  return false;
}

std::string FirstImage(const json::value& d) {
  const auto* containers = utils::ArrayAt(d, "/spec/template/spec/containers");
  if (!containers || containers->empty()) return "";
  return utils::TextAt((*containers)[0], "/image");
}

// The status answers of every cluster, shared by the controllers of the requests.
helm::StatusMemo<OpenCostStat>& Statuses() {
  static helm::StatusMemo<OpenCostStat> memo;
  return memo;
}

}  // namespace

// Only "installed" is written in every case. Empty fields are left out, so a reader must treat a
// missing key as unknown or not applicable.
json::object OpenCostStat::ToJson() const {
  json::object o;
  o["installed"] = Installed;
  if (!Version.empty()) o["version"] = Version;
  if (!Namespace.empty()) o["namespace"] = Namespace;
  if (!InstallMethod.empty()) o["installMethod"] = InstallMethod;
  if (!Status.empty()) o["status"] = Status;
  if (InstallTime) o["installTime"] = utils::Rfc3339Nano(*InstallTime);
  if (!PrometheusURL.empty()) o["prometheusUrl"] = PrometheusURL;
  if (!UIEndpoint.empty()) o["uiEndpoint"] = UIEndpoint;
  if (!APIEndpoint.empty()) o["apiEndpoint"] = APIEndpoint;
  return o;
}

// The client pointer is moved into chart_, so client_ is bound through chart_.client() and not
// through the emptied parameter. This relies on chart_ being declared before client_ in the class,
// since members are initialised in that order.
Controller::Controller(kubeconfig::ContextPtr context,
                       std::shared_ptr<const zx::kube::RestClient> client,
                       std::shared_ptr<helm::AddonClient> addons, config::EnvReader env)
    : chart_(kChart, std::move(context), std::move(client), std::move(addons), std::move(env)),
      client_(*chart_.client()) {}

zx::Task<zx::Result<std::string>> Controller::findPrometheusService() {
  // One list of every Service, read in the order of preference: the fixed names in the
  // usual namespaces, then any "prometheus..." Service in namespace order.
  auto services = co_await utils::ListClusterWide(client_, kServices, "", false);
  if (!services) co_return zx::Error("failed to list services", services.error());
  const std::vector<json::value> items = Items(services);
  // The namespace outranks the name: "prometheus-operated" in "monitoring" is chosen before
  // "prometheus-server" in "prometheus".
  for (const char* ns : {"monitoring", "prometheus", "kube-prometheus-stack", "observability"}) {
    for (const char* name : {"prometheus-server", "prometheus", "prometheus-operated"}) {
      for (const auto& svc : items)
        if (utils::TextAt(svc, "/metadata/namespace") == ns &&
            utils::TextAt(svc, "/metadata/name") == name)
          co_return ServiceURL(svc);
    }
  }
  std::optional<std::string> other;
  for (const auto& svc : items) {
    const std::string name = utils::TextAt(svc, "/metadata/name");
    // rfind with position 0 is a prefix test. The kube-prometheus-stack name needs its own test
    // because it doesn't begin with "prometheus".
    if (name.rfind("prometheus", 0) != 0 && name != "kube-prometheus-stack-prometheus") continue;
    if (PrometheusServer(svc)) co_return ServiceURL(svc);
    // Remembers the first Service that matches by name alone, for example an exporter called
    // "prometheus-node-exporter". It is returned only if the whole list holds no Service that
    // passes PrometheusServer.
    if (!other) other = ServiceURL(svc);
  }
  if (other) co_return *other;
  co_return zx::Error("prometheus service not found");
}

zx::Status Controller::InstallOpenCost(const std::string& ns, json::object values,
                                       const std::optional<std::string>& prometheus) {
  // A "prometheus" entry in the caller's values wins whatever it holds; the found URL is neither
  // merged into it nor put in its place.
  if (!values.contains("prometheus") && prometheus)
    values["prometheus"] = json::object{{"server", *prometheus}};
  Statuses().Forget(chart_.StatusKey());
  zx::Status installed = chart_.Install(ns, values);
  // Forgotten a second time because a status request during the long install may have stored a
  // record again. This happens before the result is looked at, as a failed install may also have
  // changed the cluster.
  Statuses().Forget(chart_.StatusKey());
  return installed;
}

// The namespace is taken by value because a coroutine keeps its parameters across suspensions,
// while a reference could outlive the caller's string. A false result from UninstallRelease leads
// on to the deletion by name; an error ends the removal there.
zx::Task<zx::Status> Controller::UninstallOpenCost(std::string ns_arg) {
  const std::string ns = NamespaceOr(ns_arg);
  Statuses().Forget(chart_.StatusKey());
  auto released = co_await chart_.UninstallRelease(ns);
  if (!released) co_return released.error();
  if (*released) co_return zx::Ok();
  // Installed without helm: the workload and its Service by their fixed names.
  auto d = co_await utils::DeleteObject(client_, kDeployments, ns, "opencost");
  // Not found counts as done, so a removal that stopped halfway can be repeated. Any other error
  // returns before the Service is touched.
  if (!d && !zx::kube::IsNotFound(d.error()))
    co_return zx::Error("failed to delete opencost deployment", d.error());
  auto s = co_await utils::DeleteObject(client_, kServices, ns, "opencost");
  if (!s && !zx::kube::IsNotFound(s.error()))
    co_return zx::Error("failed to delete opencost service", s.error());
  co_return zx::Ok();
}

zx::Task<std::pair<OpenCostStat, zx::Status>> Controller::GetOpenCostStatus() {
  const std::string key = chart_.StatusKey();
  if (auto known = Statuses().Get(key)) co_return std::pair{std::move(*known), zx::Ok()};
  auto read = co_await ReadOpenCostStatus();
  // Only a found add-on is kept: one installed by other means shows at the next read.
  if (read.second && read.first.Installed) Statuses().Put(key, read.first);
  co_return read;
}

zx::Task<std::pair<OpenCostStat, zx::Status>> Controller::ReadOpenCostStatus() {
  OpenCostStat stat;
  std::optional<json::value> deployment;  // the workload, when the look-up read it
  // The release by its name in any namespace; the configured namespace first.
  auto found = co_await chart_.FindRelease("");
  // A failed release look-up is only logged; the Deployment list below then decides whether the
  // add-on is installed.
  if (!found) {
    Log(LevelWarn, {}, found.error(), "checking helm installation");
  } else if (found->found) {
    stat.Installed = true;
    stat.InstallMethod = "helm";
    stat.Namespace = found->ns;
    stat.InstallTime = found->time;
  }
  if (!stat.Installed) {
    // Every deployment named "opencost" in one list; the first namespace in name order wins.
    auto named = co_await utils::ListClusterWide(client_, kDeployments, "opencost", false);
    if (!named) {
      zx::Status failed = zx::Error("failed to list deployments", named.error());
      co_return std::pair{stat, failed};
    }
    for (auto& d : Items(named)) {
      if (!d.is_object()) continue;
      stat.Installed = true;
      stat.InstallMethod = "direct";
      stat.Namespace = utils::TextAt(d, "/metadata/namespace");
      stat.InstallTime = utils::GetObjectMetaData(&d.get_object()).CreationTimestamp;
      stat.Version = utils::ImageTag(FirstImage(d));
      deployment = std::move(d);
      break;
    }
  }
  if (!stat.Installed) co_return std::pair{stat, zx::Ok()};

  // After a helm match the workload has not been read yet. If this read fails, the add-on still
  // counts as installed, with Status, Version and PrometheusURL left empty.
  if (!deployment) {
    if (auto d = co_await utils::GetObject(client_, kDeployments, stat.Namespace, "opencost"); d)
      deployment = json::value(std::move(*d));
  }
  if (deployment) {
    const json::value& v = *deployment;
    // One ready replica is enough for "running", even if more are wanted. With 1 replica and none
    // ready the answer is "pending"; with both counts at 0 it is "error".
    stat.Status = utils::IntAt(v, "/status/readyReplicas") > 0 ? "running"
                  : utils::IntAt(v, "/status/replicas") > 0    ? "pending"
                                                               : "error";
    if (stat.Version.empty()) stat.Version = utils::ImageTag(FirstImage(v));
    if (const auto* containers = utils::ArrayAt(v, "/spec/template/spec/containers")) {
      for (const auto& c : *containers) {
        if (const auto* env = utils::ArrayAt(c, "/env")) {
          for (const auto& e : *env) {
            if (utils::TextAt(e, "/name") != "PROMETHEUS_SERVER_ENDPOINT") continue;
            stat.PrometheusURL = utils::TextAt(e, "/value");
            break;
          }
        }
        // The inner break leaves only one container's variables. An empty value therefore lets the
        // search go on to the next container, and the first non-empty one ends it.
        if (!stat.PrometheusURL.empty()) break;
      }
    }
  }

  auto svc = co_await utils::GetObject(client_, kServices, stat.Namespace, "opencost");
  // A missing or unreadable Service is no error: the record goes back without endpoints, as it
  // does below when no node or host is found.
  if (!svc) co_return std::pair{stat, zx::Ok()};
  const json::value s(*svc);
  const std::string type = utils::TextAt(s, "/spec/type");
  std::string host;
  bool node_ports = false;
  if (type == "NodePort") {
    // A node port is opened on the nodes themselves, so the host is an address of the first node
    // listed.
    auto nodes = co_await utils::ListObjects(client_, kNodes, "");
    auto items = Items(nodes);
    if (items.empty()) co_return std::pair{stat, zx::Ok()};
    std::string internal;
    if (const auto* addresses = utils::ArrayAt(items[0], "/status/addresses")) {
      for (const auto& a : *addresses) {
        const std::string kind = utils::TextAt(a, "/type");
        if (kind == "ExternalIP") {
          host = utils::TextAt(a, "/address");
          break;
        }
        // The first internal address is only remembered, because an external one may follow later
        // in the list and is preferred.
        if (kind == "InternalIP" && internal.empty()) internal = utils::TextAt(a, "/address");
      }
    }
    if (host.empty()) host = internal;
    node_ports = true;
  } else if (type == "LoadBalancer") {
    // A load balancer publishes either an IP or a host name. Until it has one, both reads are
    // empty and the endpoints are left out.
    host = utils::TextAt(s, "/status/loadBalancer/ingress/0/ip");
    if (host.empty()) host = utils::TextAt(s, "/status/loadBalancer/ingress/0/hostname");
  } else {
    host = utils::TextAt(s, "/metadata/name") + "." + utils::TextAt(s, "/metadata/namespace") +
           ".svc.cluster.local";
  }
  if (host.empty()) co_return std::pair{stat, zx::Ok()};
  if (const auto* ports = utils::ArrayAt(s, "/spec/ports")) {
    for (const auto& p : *ports) {
      const std::string name = utils::TextAt(p, "/name");
      const std::int64_t port = utils::IntAt(p, "/port");
      // Only the number in the URL changes for a node port; the matching below still tests the
      // Service's own port. A port 80 named "http" with nodePort 30080 gives a UI endpoint ending
      // in :30080. A later matching port replaces an earlier one.
      const std::int64_t number = node_ports ? utils::IntAt(p, "/nodePort") : port;
      const std::string endpoint = "http://" + host + ":" + std::to_string(number);
      if (name == "ui" || name == "http" || port == 9003)
        stat.UIEndpoint = endpoint;
      else if (name == "api" || port == 9002)
        stat.APIEndpoint = endpoint;
    }
  }
  co_return std::pair{stat, zx::Ok()};
}

InstallProcessor::InstallProcessor(std::shared_ptr<clusters::Clusters> clusters,
                                   std::shared_ptr<helm::AddonClient> addons, config::EnvReader env)
    : clusters_(std::move(clusters)), addons_(std::move(addons)), env_(std::move(env)) {}

bool InstallProcessor::CanProcess(const std::string& type) const {
  return type == kInstallOperation;
}

zx::Status InstallProcessor::ProcessOperation(const utils::Operation& op) {
  auto set = clusters_->For(op.Target);
  if (!set) return zx::Error("failed to get cluster clients", set.error());
  auto data = helm::DecodeAddonOperation(op.Data);
  // An operation without values installs with an empty object, to which a found Prometheus server
  // may still be added.
  json::object values = data.values.value_or(json::object());
  Controller controller((*set)->context(), (*set)->Rest(), addons_, env_);
  std::optional<std::string> prometheus;
  if (!values.contains("prometheus")) {
    // A search that fails leaves the values without a Prometheus server.
    auto found = io_.Run(controller.findPrometheusService());
    if (found) prometheus = *found;
  }
  return controller.InstallOpenCost(data.ns, std::move(values), prometheus);
}

}  // namespace zephranox::opencost
