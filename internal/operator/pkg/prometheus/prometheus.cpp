/*
 * Installs, removes and inspects a Prometheus stack in a Kubernetes cluster, and reports where
 * metrics can be read. A status read looks for a Helm release first and otherwise searches the
 * cluster for workloads with known names; the namespace and install method it settles on decide
 * how components, version and Service endpoint are then read. Records that found the stack go into
 * one process-wide memo, which metrics detection reads through and which install and uninstall
 * clear. A queued install builds a controller for its target cluster and returns when the chart
 * operation ends.
 */
#include "pkg/prometheus/prometheus.h"

#include <algorithm>
#include <set>
#include <tuple>

#include <boost/json/array.hpp>

#include "pkg/logger/logger.h"
#include "pkg/utils/json_path.h"
#include "pkg/utils/kube_calls.h"
#include "pkg/utils/object_meta.h"
#include "pkg/utils/text_forms.h"
#include "zx/kube/api_error.h"
#include "zx/kube/yaml.h"

namespace zephranox::prometheus {
namespace {

namespace json = boost::json;
using logger::LevelWarn;
using logger::Log;

const zx::kube::GroupVersionResource kDeployments{"apps", "v1", "deployments"};
const zx::kube::GroupVersionResource kStatefulSets{"apps", "v1", "statefulsets"};
const zx::kube::GroupVersionResource kServices{"", "v1", "services"};

json::array Texts(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

// Reads only the first container of the pod template; sidecars after it are ignored. Gives an
// empty text when there is no container list or its first entry is not an object.
std::string FirstImage(const json::value& workload) {
  const auto* containers = utils::ArrayAt(workload, "/spec/template/spec/containers");
  if (!containers || containers->empty() || !(*containers)[0].is_object()) return "";
  return utils::TextAt((*containers)[0], "/image");
}

std::int64_t ReadyReplicas(const json::value& workload) {
  return utils::IntAt(workload, "/status/readyReplicas");
}

// The in-cluster address of a Service with the given port.
std::string ServiceEndpoint(const json::object& svc, std::int64_t port) {
  auto meta = utils::GetObjectMetaData(&svc);
  return "http://" + meta.Name + "." + meta.Namespace +
         ".svc.cluster.local:" + std::to_string(port);
}

// Gives 0 when the Service has no ports. Callers test for a value above 0 before building an
// endpoint from it.
std::int64_t FirstPort(const json::object& svc) {
  const json::value v(svc);
  const auto* ports = utils::ArrayAt(v, "/spec/ports");
  if (!ports || ports->empty()) return 0;
  return utils::IntAt((*ports)[0], "/port");
}

// Looks at every port, unlike FirstPort, so a Service whose second port is 9090 still counts.
bool HasPort(const json::object& svc, std::int64_t port) {
  json::value v(svc);
  const auto* ports = utils::ArrayAt(v, "/spec/ports");
  if (!ports) return false;
  return std::any_of(ports->begin(), ports->end(),
                     [&](const json::value& p) { return utils::IntAt(p, "/port") == port; });
}

// The objects of a release: labelled "release" or "app.kubernetes.io/instance" with its name,
// in name order.
zx::Task<std::vector<json::object>> ReleaseObjects(const zx::kube::RestClient& client,
                                                   zx::kube::GroupVersionResource gvr,
                                                   std::string ns, std::string release) {
  // An object may carry either label or both, so both selectors are listed and the names already
  // seen drop repeats. A selector or list that fails adds nothing and is not reported.
  std::vector<json::object> out;
  std::set<std::string> seen;
  for (const char* key : {"release", "app.kubernetes.io/instance"}) {
    auto selector = zx::kube::LabelSelector().Equals(key, release).Build();
    if (!selector) continue;
    auto list = co_await utils::ListObjects(client, gvr, ns, *selector);
    if (!list) continue;
    auto items = list->find("items");
    if (items == list->end() || !items->value().is_array()) continue;
    for (const auto& item : items->value().get_array()) {
      if (!item.is_object()) continue;
      auto name = utils::TextAt(item, "/metadata/name");
      // The empty storage argument copies the object into default memory, so it does not depend on
      // the list, which is destroyed at the end of this pass.
      if (seen.insert(name).second) out.push_back(json::object(item.get_object(), {}));
    }
  }
  // Finds of the second label were appended after those of the first. Sorting makes the order
  // independent of which label matched, which matters to callers that take the first suitable
  // object.
  std::sort(out.begin(), out.end(), [](const json::object& a, const json::object& b) {
    return utils::TextAt(json::value(a), "/metadata/name") <
           utils::TextAt(json::value(b), "/metadata/name");
  });
  co_return out;
}

// The status answers of every cluster, shared by the controllers of the requests.
helm::StatusMemo<PrometheusStat>& Statuses() {
  static helm::StatusMemo<PrometheusStat> memo;
  return memo;
}

}  // namespace

json::object PrometheusStat::ToJson() const {
  json::object o;
  o["installed"] = Installed;
  if (!Version.empty()) o["version"] = Version;
  if (!Namespace.empty()) o["namespace"] = Namespace;
  if (!InstallMethod.empty()) o["installMethod"] = InstallMethod;
  if (!ComponentsUp.empty()) o["componentsUp"] = Texts(ComponentsUp);
  if (!ComponentsDown.empty()) o["componentsDown"] = Texts(ComponentsDown);
  if (InstallTime) o["installTime"] = utils::Rfc3339Nano(*InstallTime);
  return o;
}

json::object MetricsSource::ToJson() const {
  json::object o;
  o["type"] = Type;
  if (!Endpoint.empty()) o["endpoint"] = Endpoint;
  o["status"] = Status;
  return o;
}

// client_ refers to the object held through chart_, so chart_ must stay declared, and thus
// initialised, before it. The client argument has been moved from by then, which is why the
// reference is taken from chart_.client().
Controller::Controller(kubeconfig::ContextPtr context,
                       std::shared_ptr<const zx::kube::RestClient> client,
                       std::shared_ptr<helm::AddonClient> addons, config::EnvReader env)
    : chart_(kChart, std::move(context), std::move(client), std::move(addons), std::move(env)),
      client_(*chart_.client()) {}

zx::Status Controller::InstallPrometheus(const std::string& ns,
                                         const std::optional<json::object>& values) {
  // Forgotten on both sides of the install: before, so that reads during the long chart operation
  // do not answer from the old record; after, because such a read may have stored a half-installed
  // one. The second call also follows a failed install, which can still have changed the cluster.
  Statuses().Forget(chart_.StatusKey());
  zx::Status installed = chart_.Install(ns, values);
  Statuses().Forget(chart_.StatusKey());
  return installed;
}

zx::Task<zx::Status> Controller::UninstallPrometheus(std::string ns_arg) {
  const std::string ns = NamespaceOr(ns_arg);
  Statuses().Forget(chart_.StatusKey());
  // Three outcomes: an error ends the removal, true means the Helm release was removed, and false
  // goes on to the fixed names.
  auto released = co_await chart_.UninstallRelease(ns);
  if (!released) co_return released.error();
  if (*released) co_return zx::Ok();
  // Installed without helm: the stack's workloads and Services by their fixed names.
  for (const char* name : {"prometheus-server", "prometheus-alertmanager",
                           "prometheus-kube-state-metrics", "prometheus-node-exporter"}) {
    // NotFound is expected, since a stack need not have all of these. Other failures are logged
    // and the loop goes on, so this path returns Ok even when a deletion failed.
    auto d = co_await utils::DeleteObject(client_, kDeployments, ns, name);
    if (!d && !zx::kube::IsNotFound(d.error()))
      Log(LevelWarn, {}, d.error(), std::string("failed to delete deployment ") + name);
    auto s = co_await utils::DeleteObject(client_, kServices, ns, name);
    if (!s && !zx::kube::IsNotFound(s.error()))
      Log(LevelWarn, {}, s.error(), std::string("failed to delete service ") + name);
  }
  co_return zx::Ok();
}

// Sorts the release's workloads into up and down by whether any replica is ready: 1 ready of 3
// counts as up.
zx::Task<void> Controller::HelmComponents(PrometheusStat& stat) {
  const std::string release = ReleaseName();
  std::string server_image;
  for (const auto& gvr : {kDeployments, kStatefulSets}) {
    auto objects = co_await ReleaseObjects(client_, gvr, stat.Namespace, release);
    for (const auto& obj : objects) {
      json::value v(obj);
      const std::string name = utils::TextAt(v, "/metadata/name");
      (ReadyReplicas(v) > 0 ? stat.ComponentsUp : stat.ComponentsDown).push_back(name);
      // The version is taken from the Prometheus server's own statefulset, as the other workloads
      // run different images. In the JSON pointer, ~1 stands for the slash of
      // "app.kubernetes.io/name".
      const bool server =
          gvr == kStatefulSets &&
          utils::TextAt(v, "/metadata/labels/app.kubernetes.io~1name") == "prometheus";
      if (server && server_image.empty()) server_image = FirstImage(v);
    }
  }
  stat.Version = utils::ImageTag(server_image);
}

// Asks for the fixed names one by one, as there is no Helm release whose labels could select them.
// A component that is missing or unreadable is listed as down, like one with no ready replica.
zx::Task<void> Controller::DirectComponents(PrometheusStat& stat) {
  const auto& c = client_;
  const std::string& ns = stat.Namespace;
  for (const char* name :
       {"prometheus-server", "prometheus-alertmanager", "prometheus-kube-state-metrics"}) {
    auto d = co_await utils::GetObject(c, kDeployments, ns, name);
    const bool up = d && ReadyReplicas(json::value(*d)) > 0;
    (up ? stat.ComponentsUp : stat.ComponentsDown).push_back(name);
  }
  auto sts = co_await utils::GetObject(c, kStatefulSets, ns, "prometheus");
  const bool sts_up = sts && ReadyReplicas(json::value(*sts)) > 0;
  (sts_up ? stat.ComponentsUp : stat.ComponentsDown).push_back("prometheus");
  // The version comes from the first of these that names an image: "prom/prometheus:v2.45.0" gives
  // "v2.45.0". The prometheus-server deployment is asked only when neither statefulset does.
  for (const char* name : {"prometheus-prometheus", "prometheus"}) {
    auto s = co_await utils::GetObject(c, kStatefulSets, ns, name);
    if (!s) continue;
    const std::string image = FirstImage(json::value(*s));
    if (image.empty()) continue;
    stat.Version = utils::ImageTag(image);
    co_return;
  }
  auto server = co_await utils::GetObject(c, kDeployments, ns, "prometheus-server");
  if (server) stat.Version = utils::ImageTag(FirstImage(json::value(*server)));
}

zx::Task<std::pair<PrometheusStat, zx::Status>> Controller::GetPrometheusStatus() {
  const std::string key = chart_.StatusKey();
  // A remembered record answers without a status read, and counts as success because only
  // successful reads are stored.
  if (auto known = Statuses().Get(key)) co_return std::pair{std::move(*known), zx::Ok()};
  auto read = co_await ReadPrometheusStatus();
  // Only a found add-on is kept: one installed by other means shows at the next read.
  if (read.second && read.first.Installed) Statuses().Put(key, read.first);
  co_return read;
}

// A failed Helm look-up is only logged, and the search by name still runs. Components are read
// last, since they need the namespace and method settled before.
zx::Task<std::pair<PrometheusStat, zx::Status>> Controller::ReadPrometheusStatus() {
  PrometheusStat stat;
  auto found = co_await chart_.FindRelease("");
  if (!found) {
    Log(LevelWarn, {}, found.error(), "checking helm installation");
  } else if (found->found) {
    stat.Installed = true;
    stat.InstallMethod = "helm";
    stat.Namespace = found->ns;
    stat.InstallTime = found->time;
  }
  if (!stat.Installed) {
    // Two cluster-wide lists, read in the order of preference: namespace by namespace (in
    // name order), a "prometheus-server" deployment before a "prometheus-prometheus"
    // statefulset before a "prometheus" one.
    auto servers =
        co_await utils::ListClusterWide(client_, kDeployments, "prometheus-server", true);
    if (!servers) {
      zx::Status failed = zx::Error("failed to list deployments", servers.error());
      co_return std::pair{stat, failed};
    }
    auto sets = co_await utils::ListClusterWide(client_, kStatefulSets, "", true);
    if (!sets) {
      zx::Status failed = zx::Error("failed to list statefulsets", sets.error());
      co_return std::pair{stat, failed};
    }
    struct Candidate {
      std::string ns;
      int rank;  // the order of preference within a namespace
      const char* method;
      std::optional<std::chrono::system_clock::time_point> created;
    };
    std::optional<Candidate> best;
    // Offers a list's items to `best`. Names must match exactly, and an item without a namespace
    // is passed over, since the later reads need one.
    auto consider = [&best](const json::object& list, const char* name, int rank,
                            const char* method) {
      auto items = list.find("items");
      if (items == list.end() || !items->value().is_array()) return;
      for (const auto& item : items->value().get_array()) {
        if (!item.is_object()) continue;
        auto meta = utils::GetObjectMetaData(&item.get_object());
        if (meta.Name != name || meta.Namespace.empty()) continue;
        Candidate c{meta.Namespace, rank, method, meta.CreationTimestamp};
        // The namespace is compared before the rank: a "prometheus" statefulset in "infra" (rank
        // 2) beats a "prometheus-server" deployment in "monitoring" (rank 0). Within one namespace
        // the deployment wins.
        if (!best || std::tie(c.ns, c.rank) < std::tie(best->ns, best->rank)) best = c;
      }
    };
    consider(*servers, "prometheus-server", 0, "direct");
    consider(*sets, "prometheus-prometheus", 1, "direct or operator");
    consider(*sets, "prometheus", 2, "direct or operator");
    if (best) {
      stat.Installed = true;
      stat.InstallMethod = best->method;
      stat.Namespace = best->ns;
      stat.InstallTime = best->created;
    }
  }
  if (stat.Installed) {
    if (stat.InstallMethod == "helm")
      co_await HelmComponents(stat);
    else
      co_await DirectComponents(stat);
  }
  co_return std::pair{stat, zx::Ok()};
}

zx::Task<std::vector<MetricsSource>> Controller::DetectMetricsSources() {
  std::vector<MetricsSource> out;
  if (auto groups = co_await client_.GetRaw("/apis"); groups) {
    if (const auto* list = utils::ArrayAt(*groups, "/groups")) {
      for (const auto& g : *list) {
        if (utils::TextAt(g, "/name") != "metrics.k8s.io") continue;
        out.push_back({"Kubernetes Metrics Server", "", "available"});
        break;
      }
    }
  }
  // `err` holds the Status of the read and is true on success, so an endpoint is looked for only
  // after a successful read that found the stack.
  auto [stat, err] = co_await GetPrometheusStatus();
  if (err && stat.Installed) {
    std::string endpoint;
    if (stat.InstallMethod == "helm") {
      // The release's Prometheus server: its Service with the server port 9090, else the one
      // its labels name for Prometheus.
      auto services = co_await ReleaseObjects(client_, kServices, stat.Namespace, ReleaseName());
      // Each later attempt is skipped once an endpoint is set. "available" then means that a
      // suitable Service exists; nothing is requested from it.
      for (const auto& svc : services) {
        if (!HasPort(svc, 9090)) continue;
        endpoint = ServiceEndpoint(svc, 9090);
        break;
      }
      for (const auto& svc : services) {
        if (!endpoint.empty()) break;
        const bool named =
            utils::TextAt(json::value(svc), "/metadata/labels/app.kubernetes.io~1name") ==
            "prometheus";
        if (named && FirstPort(svc) > 0) endpoint = ServiceEndpoint(svc, FirstPort(svc));
      }
    }
    // Also the fallback for a Helm release whose labelled Services gave no endpoint.
    // "prometheus-operated" is the Service that the Prometheus operator creates itself.
    for (const char* name : {"prometheus-server", "prometheus", "prometheus-operated"}) {
      if (!endpoint.empty()) break;
      auto svc = co_await utils::GetObject(client_, kServices, stat.Namespace, name);
      if (svc && FirstPort(*svc) > 0) endpoint = ServiceEndpoint(*svc, FirstPort(*svc));
    }
    if (!endpoint.empty()) out.push_back({"Prometheus", endpoint, "available"});
  }
  // Added only to an empty list, so a metrics server found above keeps this entry out.
  if (out.empty() && stat.Installed)
    out.push_back({"Prometheus", "", "installed but not accessible"});
  if (out.empty()) out.push_back({"No metrics", "", "unavailable"});
  co_return out;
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
  // Built anew for each operation, but the status memo is shared by all controllers, so the next
  // status read elsewhere does not answer from before the install.
  Controller controller((*set)->context(), (*set)->Rest(), addons_, env_);
  return controller.InstallPrometheus(data.ns, data.values);
}

}  // namespace zephranox::prometheus
