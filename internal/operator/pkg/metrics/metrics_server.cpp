/*
 * Installs, removes and reports on metrics-server in a cluster. Install and Uninstall only queue
 * an operation; MetricsProcessor later runs it step by step through Apply or Remove, ends with a
 * verification and writes its progress to the queue. The k8s-app=metrics-server label ties both
 * directions together, since an existing object of the same name without it is not touched. An
 * install stops at the first failing step, while an uninstall goes on and reports failures in a
 * note. GetStatus does not use the queue: it reads the cluster directly and takes readiness from
 * the API registration, not from the Deployment.
 */
#include "pkg/metrics/metrics_server.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "pkg/logger/logger.h"
#include "pkg/utils/json_path.h"
#include "pkg/utils/kube_calls.h"
#include "pkg/utils/object_meta.h"
#include "pkg/utils/text_forms.h"
#include "zx/kube/api_error.h"

namespace zephranox::metrics {
namespace {

namespace json = boost::json;
namespace asio = boost::asio;
using logger::LevelInfo;
using logger::LevelWarn;
using logger::Log;
using utils::ErrorText;
using zx::kube::GroupVersionResource;

const GroupVersionResource kDeployments{"apps", "v1", "deployments"};
const GroupVersionResource kServices{"", "v1", "services"};
const GroupVersionResource kServiceAccounts{"", "v1", "serviceaccounts"};
const GroupVersionResource kClusterRoles{"rbac.authorization.k8s.io", "v1", "clusterroles"};
const GroupVersionResource kClusterRoleBindings{"rbac.authorization.k8s.io", "v1",
                                                "clusterrolebindings"};
const GroupVersionResource kRoleBindings{"rbac.authorization.k8s.io", "v1", "rolebindings"};
const GroupVersionResource kAPIServices{"apiregistration.k8s.io", "v1", "apiservices"};
constexpr const char* kNs = "kube-system";
// Serves both as the object name and as the label value that marks an object as installed from
// here. The JSON definitions below spell out this name and the namespace again, so a change has to
// be made in both places.
constexpr const char* kName = "metrics-server";

// json::parse throws on malformed text instead of returning an error, which suits the fixed
// literals below but not input from outside.
json::object Parse(std::string_view text) { return json::parse(text).as_object(); }

json::object ServiceAccount() {
  return Parse(R"({"apiVersion":"v1","kind":"ServiceAccount","metadata":{"name":"metrics-server",
    "namespace":"kube-system","labels":{"k8s-app":"metrics-server"}}})");
}

// The aggregate-to labels make Kubernetes fold these rules into the built-in admin, edit and view
// roles, so holders of those can read pod and node metrics. No binding here refers to this role;
// it is for users, not for the server.
json::object AggregatedReader() {
  return Parse(R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRole",
    "metadata":{"name":"system:aggregated-metrics-reader","labels":{"k8s-app":"metrics-server",
      "rbac.authorization.k8s.io/aggregate-to-admin":"true",
      "rbac.authorization.k8s.io/aggregate-to-edit":"true",
      "rbac.authorization.k8s.io/aggregate-to-view":"true"}},
    "rules":[{"apiGroups":["metrics.k8s.io"],"resources":["pods","nodes"],
      "verbs":["get","list","watch"]}]})");
}

// Holds what the server itself needs: nodes/metrics for reading from the kubelets, and read access
// to pods and nodes. The system:metrics-server ClusterRoleBinding refers to this role by name.
json::object ServerRole() {
  return Parse(R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRole",
    "metadata":{"name":"system:metrics-server","labels":{"k8s-app":"metrics-server"}},
    "rules":[{"apiGroups":[""],"resources":["nodes/metrics"],"verbs":["get"]},
      {"apiGroups":[""],"resources":["pods","nodes"],"verbs":["get","list","watch"]}]})");
}

// Builds either kind of binding with the metrics-server account as its one subject. A RoleBinding
// lives in a namespace and a ClusterRoleBinding does not, hence the test on the kind. Apply reads
// the namespace back from this metadata to address the request.
json::object Binding(std::string_view kind, std::string_view name, std::string_view role_kind,
                     std::string_view role) {
  json::object o = Parse(R"({"apiVersion":"rbac.authorization.k8s.io/v1",
    "subjects":[{"kind":"ServiceAccount","name":"metrics-server","namespace":"kube-system"}]})");
  o["kind"] = kind;
  json::object meta{{"name", name}, {"labels", json::object{{"k8s-app", "metrics-server"}}}};
  if (kind == "RoleBinding") meta["namespace"] = kNs;
  o["metadata"] = std::move(meta);
  // Kubernetes does not let roleRef change on an existing binding, so pointing one at another role
  // means deleting it first; the update in Apply would be refused.
  o["roleRef"] =
      json::object{{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", role_kind}, {"name", role}};
  return o;
}

// Linked to the other definitions by name: the selector is the pod label set in
// MetricsServerDeployment, and targetPort "https" is the name of its container port, so 443 here
// reaches 10250 there. APIService in turn points to this Service.
json::object Service() {
  return Parse(R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"metrics-server",
    "namespace":"kube-system","labels":{"k8s-app":"metrics-server"}},
    "spec":{"selector":{"k8s-app":"metrics-server"},"ports":[{"name":"https","port":443,
      "protocol":"TCP","targetPort":"https","appProtocol":"https"}]}})");
}

// The name has to be the version, a dot and the group: v1beta1 and metrics.k8s.io give
// v1beta1.metrics.k8s.io. Once it exists, the API server forwards requests for that group and
// version to the Service.
json::object APIService() {
  return Parse(R"({"apiVersion":"apiregistration.k8s.io/v1","kind":"APIService",
    "metadata":{"name":"v1beta1.metrics.k8s.io","labels":{"k8s-app":"metrics-server"}},
    "spec":{"group":"metrics.k8s.io","version":"v1beta1","groupPriorityMinimum":100,
      "versionPriority":100,"insecureSkipTLSVerify":true,
      "service":{"name":"metrics-server","namespace":"kube-system"}}})");
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Creates the object. One that exists already is brought to this definition when it carries
// k8s-app=metrics-server, and left alone (named in `left_alone`) when it does not.
zx::Task<zx::Status> Apply(const zx::kube::RestClient& client, GroupVersionResource gvr,
                           json::object desired, std::vector<std::string>& left_alone) {
  // The create comes first and a read follows only when the name is taken, so there is no earlier
  // existence check that could go stale. The lookups use this copy, because desired itself is
  // changed before an update.
  json::value dv(desired);
  const std::string ns = utils::TextAt(dv, "/metadata/namespace");
  const std::string name = utils::TextAt(dv, "/metadata/name");
  auto created = co_await utils::CreateObject(client, gvr, ns, desired);
  if (created) co_return zx::Ok();
  if (!zx::kube::IsAlreadyExists(created.error())) co_return created.error();
  auto existing = co_await utils::GetObject(client, gvr, ns, name);
  if (!existing) co_return existing.error();
  json::value ev(*existing);
  if (utils::TextAt(ev, "/metadata/labels/k8s-app") != kName) {
    left_alone.push_back(utils::TextAt(dv, "/kind") + " " + name);
    co_return zx::Ok();
  }
  auto& meta = desired["metadata"].as_object();
  // The update carries the version just read, so if another client writes the object in between,
  // the API server answers with a conflict and that change is not overwritten.
  meta["resourceVersion"] = utils::TextAt(ev, "/metadata/resourceVersion");
  if (gvr == kServices) {
    // The cluster address of a Service cannot change.
    auto& spec = desired["spec"].as_object();
    if (const auto* ip = utils::At(ev, "/spec/clusterIP")) spec["clusterIP"] = *ip;
    if (const auto* ips = utils::At(ev, "/spec/clusterIPs")) spec["clusterIPs"] = *ips;
  }
  // The whole definition is sent, so labels that others added to the object and that are not in
  // the definition are dropped.
  auto updated = co_await utils::UpdateObject(client, gvr, ns, desired);
  if (!updated) co_return updated.error();
  co_return zx::Ok();
}

// Deletes the object when it carries the install's mark (k8s-app=metrics-server), the mark
// Apply goes by; one without it was left alone by the install and stays (named in
// `left_alone`). The delete is bound to the uid read, so an object made again meanwhile stays.
zx::Task<zx::Status> Remove(const zx::kube::RestClient& client, GroupVersionResource gvr,
                            std::string ns, std::string name,
                            std::vector<std::string>& left_alone) {
  // The read comes first because the label and the uid are both taken from the live object. An
  // object that is already gone counts as removed, which lets an uninstall be repeated.
  auto existing = co_await utils::GetObject(client, gvr, ns, name);
  if (!existing) {
    if (zx::kube::IsNotFound(existing.error())) co_return zx::Ok();
    co_return existing.error();
  }
  json::value ev(*existing);
  if (utils::TextAt(ev, "/metadata/labels/k8s-app") != kName) {
    left_alone.push_back(utils::TextAt(ev, "/kind") + " " + name);
    co_return zx::Ok();
  }
  zx::kube::DeleteOptions opts;
  opts.precondition_uid = utils::TextAt(ev, "/metadata/uid");
  auto rc = client.Resource(std::move(gvr)).Namespace(std::move(ns));
  auto r = co_await rc.Delete(name, opts);
  // Disappearing between the read and the delete is success too. If the uid no longer matches, the
  // delete comes back as an error, which processUninstall records as a failed step.
  if (!r && !zx::kube::IsNotFound(r.error())) co_return r.error();
  co_return zx::Ok();
}

std::string Join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

// "Ready" says only that the read succeeded, not that the object works; GetStatus corrects it for
// the APIService. A failed read gives "NotFound", and the error text tells the cause.
ComponentInfo Component(std::string name, std::string type, const zx::Result<json::object>& read) {
  if (read) return {std::move(name), std::move(type), "Ready", ""};
  return {std::move(name), std::move(type), "NotFound", ErrorText(read.error())};
}

}  // namespace

// Several values here have to agree: the selector with the template's labels, --secure-port with
// containerPort 10250, and the port name "https" with the probes and the Service. The root
// filesystem is read-only, so the certificate directory /tmp is backed by an emptyDir volume. With
// maxUnavailable 0 the old pod stays until a new one is available.
json::object MetricsServerDeployment(const std::string& install_type) {
  json::object d = Parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":"metrics-server","namespace":"kube-system",
      "labels":{"k8s-app":"metrics-server"}},
    "spec":{"replicas":1,"selector":{"matchLabels":{"k8s-app":"metrics-server"}},
      "strategy":{"rollingUpdate":{"maxUnavailable":0}},
      "template":{"metadata":{"labels":{"k8s-app":"metrics-server"}},
        "spec":{"serviceAccountName":"metrics-server",
          "priorityClassName":"system-cluster-critical",
          "nodeSelector":{"kubernetes.io/os":"linux"},
          "volumes":[{"name":"tmp-dir","emptyDir":{}}],
          "containers":[{"name":"metrics-server","imagePullPolicy":"IfNotPresent",
            "args":["--cert-dir=/tmp","--secure-port=10250",
              "--kubelet-preferred-address-types=InternalIP,ExternalIP,Hostname",
              "--kubelet-use-node-status-port","--metric-resolution=15s"],
            "ports":[{"name":"https","containerPort":10250,"protocol":"TCP"}],
            "livenessProbe":{"httpGet":{"path":"/livez","port":"https","scheme":"HTTPS"},
              "periodSeconds":10,"failureThreshold":3},
            "readinessProbe":{"httpGet":{"path":"/readyz","port":"https","scheme":"HTTPS"},
              "initialDelaySeconds":20,"periodSeconds":10,"failureThreshold":3},
            "resources":{"requests":{"cpu":"100m","memory":"200Mi"}},
            "securityContext":{"allowPrivilegeEscalation":false,
              "capabilities":{"drop":["ALL"]},"readOnlyRootFilesystem":true,
              "runAsNonRoot":true,"runAsUser":1000,
              "seccompProfile":{"type":"RuntimeDefault"}},
            "volumeMounts":[{"name":"tmp-dir","mountPath":"/tmp"}]}]}}}})");
  // The literal has one container and no image, so the image is filled in here. The as_object and
  // as_array calls throw when the shape differs, so this path must follow the literal.
  auto& container = d["spec"]
                        .as_object()["template"]
                        .as_object()["spec"]
                        .as_object()["containers"]
                        .as_array()[0]
                        .as_object();
  container["image"] = kMetricsServerImage;
  // Case is ignored, so "Local" counts too, and other install types keep the arguments as they
  // stand. The flag makes metrics-server accept kubelet certificates it cannot verify, which local
  // clusters often have.
  if (Lower(install_type) == "local")
    container["args"].as_array().emplace_back("--kubelet-insecure-tls");
  return d;
}

// Empty strings, absent optionals and an empty component list are left out, while installed and
// ready are written every time. A client has to expect the other keys to be missing.
json::object MetricsServerStatus::ToJson() const {
  json::object o;
  o["installed"] = Installed;
  o["ready"] = Ready;
  if (!Version.empty()) o["version"] = Version;
  if (!ServiceAddress.empty()) o["serviceAddress"] = ServiceAddress;
  if (!Error.empty()) o["error"] = Error;
  if (!Reason.empty()) o["reason"] = Reason;
  if (Deployment) {
    json::object d;
    d["name"] = Deployment->Name;
    d["namespace"] = Deployment->Namespace;
    d["replicas"] = Deployment->Replicas;
    d["readyReplicas"] = Deployment->ReadyReplicas;
    d["availableReplicas"] = Deployment->AvailableReplicas;
    // A missing creation time is written as the clock's epoch, in 1970, and not left out.
    d["creationTimestamp"] = utils::Rfc3339Nano(
        Deployment->CreationTimestamp.value_or(std::chrono::system_clock::time_point{}));
    if (!Deployment->Image.empty()) d["image"] = Deployment->Image;
    if (!Deployment->Args.empty()) {
      json::array args;
      for (const auto& a : Deployment->Args) args.emplace_back(a);
      d["args"] = std::move(args);
    }
    o["deployment"] = std::move(d);
  }
  if (Service) {
    o["service"] = json::object{{"name", Service->Name},
                                {"namespace", Service->Namespace},
                                {"clusterIP", Service->ClusterIP},
                                {"port", Service->Port},
                                {"type", Service->Type}};
  }
  if (!Components.empty()) {
    json::array list;
    for (const auto& c : Components) {
      json::object co{{"name", c.Name}, {"type", c.Type}, {"status", c.Status}};
      if (!c.Error.empty()) co["error"] = c.Error;
      list.push_back(std::move(co));
    }
    o["components"] = std::move(list);
  }
  return o;
}

MetricsServerManager::MetricsServerManager(std::shared_ptr<kubeconfig::ContextStore> store,
                                           std::shared_ptr<clusters::Clusters> clusters,
                                           std::shared_ptr<utils::Queue> queue,
                                           MetricsServerOptions options)
    : store_(std::move(store)), clusters_(std::move(clusters)), queue_(*queue), options_(options) {}

// Only sets a flag. VerifyInstallation looks at it between polls, so a waiting install ends at its
// next check and not in the middle of a pause; the other steps do not look at it.
void MetricsServerManager::Stop() { stopping_ = true; }

// Checks in order that the context is known, that its REST config can be built and that a client
// can be had, each with its own error text. The config is discarded: building it only tells a bad
// config apart from a client failure.
zx::Result<KubeClients> MetricsServerManager::getKubernetesClients(
    const std::string& cluster) const {
  auto context = store_->GetContext(cluster);
  if (!context) return zx::Error("context not found", context.error());
  if (auto config = (*context)->RESTConfig(); !config)
    return zx::Error("failed to create REST config", config.error());
  auto set = clusters_->For(cluster);
  if (!set) return zx::Error("failed to create kubernetes clientset", set.error());
  return KubeClients{*context, (*set)->Rest()};
}

// Returns the status and the error side by side. A failed connection or Deployment read fills
// status.Error and also returns the error, whereas an absent metrics server is a normal answer and
// comes with Ok.
zx::Task<std::pair<MetricsServerStatus, zx::Status>> MetricsServerManager::GetStatus(
    std::string cluster) {
  MetricsServerStatus status;
  auto clients = getKubernetesClients(cluster);
  if (!clients) {
    status.Error = "Failed to connect to cluster: " + ErrorText(clients.error());
    co_return std::pair{status, zx::Status(clients.error())};
  }
  const auto& rest = *clients->rest;
  // The metrics API is served once its registration is Available, whatever serves it: a
  // metrics-server of another name or namespace, or a provider built into the cluster.
  auto registration = co_await utils::GetObject(rest, kAPIServices, "", kMetricsAPIService);
  bool available = false;
  ComponentInfo api = Component("apiservice", "APIService", registration);
  if (registration) {
    const json::value r(*registration);
    if (const auto* conditions = utils::ArrayAt(r, "/status/conditions")) {
      for (const auto& c : *conditions) {
        if (utils::TextAt(c, "/type") != "Available") continue;
        available = utils::TextAt(c, "/status") == "True";
        if (!available)
          api.Error = utils::TextAt(c, "/reason") + ": " + utils::TextAt(c, "/message");
      }
    }
    if (!available) {
      api.Status = "NotReady";
      // A registration may have no Available condition yet; the fallback text gives NotReady a
      // reason in that case too.
      if (api.Error.empty()) api.Error = "the Available condition is not True";
      status.Reason = api.Error;
    }
  }
  auto deployment = co_await utils::GetObject(rest, kDeployments, kNs, kName);
  if (!deployment) {
    // Only NotFound may go on as absence. Another error, such as a refused request, says nothing
    // about whether the Deployment exists, so it is returned.
    if (!zx::kube::IsNotFound(deployment.error())) {
      status.Error = "Error checking deployment: " + ErrorText(deployment.error());
      co_return std::pair{status, zx::Status(deployment.error())};
    }
    status.Components.push_back({"deployment", "Deployment", "NotFound", ""});
    // A registration serves the metrics API whatever runs behind it; one that is not Available
    // is not an absent metrics server, and an install would not repoint it.
    if (registration) {
      status.Installed = true;
      status.Ready = available;
      status.Components.push_back(std::move(api));
    }
    // This path ends before the Service, account and role reads, so those components are not
    // listed when the Deployment is absent.
    co_return std::pair{status, zx::Ok()};
  }
  json::value d(*deployment);
  status.Installed = true;
  const std::int64_t ready = utils::IntAt(d, "/status/readyReplicas");
  if (const auto* containers = utils::ArrayAt(d, "/spec/template/spec/containers");
      containers && !containers->empty()) {
    const json::value& c = (*containers)[0];
    DeploymentInfo info;
    auto meta = utils::GetObjectMetaData(&*deployment);
    info.Name = meta.Name;
    info.Namespace = meta.Namespace;
    info.Replicas = utils::IntAt(d, "/spec/replicas");
    info.ReadyReplicas = ready;
    info.AvailableReplicas = utils::IntAt(d, "/status/availableReplicas");
    info.CreationTimestamp = meta.CreationTimestamp;
    info.Image = utils::TextAt(c, "/image");
    if (const auto* args = utils::ArrayAt(c, "/args"))
      for (const auto& a : *args)
        if (a.is_string()) info.Args.emplace_back(a.get_string());
    // An image "repo/img:tag" gives the version "tag". Without a colon Version stays empty and is
    // left out of the JSON.
    if (const size_t colon = info.Image.rfind(':'); colon != std::string::npos)
      status.Version = info.Image.substr(colon + 1);
    status.Deployment = std::move(info);
  }
  // Ready means a replica that serves: a deployment with none ready is not.
  if (ready > 0)
    status.Components.push_back({"deployment", "Deployment", "Ready", ""});
  else
    status.Components.push_back(
        {"deployment", "Deployment", "NotReady",
         "0 of " + std::to_string(utils::IntAt(d, "/spec/replicas")) + " replicas ready"});

  // From here on a failed read is not fatal: it becomes a component entry and the status is still
  // returned with Ok. A Service error other than NotFound is logged as well.
  auto service = co_await utils::GetObject(rest, kServices, kNs, kName);
  if (!service) {
    if (!zx::kube::IsNotFound(service.error()))
      Log(LevelWarn, {{"cluster", cluster}}, service.error(),
          "Failed to get metrics server service");
    status.Components.push_back({"service", "Service", "NotFound", ErrorText(service.error())});
  } else {
    json::value s(*service);
    ServiceInfo info;
    info.Name = utils::TextAt(s, "/metadata/name");
    info.Namespace = utils::TextAt(s, "/metadata/namespace");
    info.ClusterIP = utils::TextAt(s, "/spec/clusterIP");
    info.Port = utils::IntAt(s, "/spec/ports/0/port");
    info.Type = utils::TextAt(s, "/spec/type");
    status.ServiceAddress =
        info.Name + "." + info.Namespace + ".svc.cluster.local:" + std::to_string(info.Port);
    status.Service = std::move(info);
    status.Components.push_back({"service", "Service", "Ready", ""});
  }
  // The reads below cover only part of what an install creates: the aggregated reader role, the
  // RoleBinding and the auth-delegator binding are not reported.
  auto account = co_await utils::GetObject(rest, kServiceAccounts, kNs, kName);
  status.Components.push_back(Component("serviceaccount", "ServiceAccount", account));
  auto role = co_await utils::GetObject(rest, kClusterRoles, "", "system:metrics-server");
  status.Components.push_back(Component("clusterrole", "ClusterRole", role));
  auto binding = co_await utils::GetObject(rest, kClusterRoleBindings, "", "system:metrics-server");
  status.Components.push_back(Component("clusterrolebinding", "ClusterRoleBinding", binding));
  status.Components.push_back(std::move(api));
  // The API answering is what counts; a deployment still rolling out beside it does not stop it.
  status.Ready = available;
  co_return std::pair{status, zx::Ok()};
}

// Returns once the operation is queued; the work is done in processInstall. The type string has to
// match the one in RegisterMetricsProcessor, CanProcess and ProcessOperation, and processInstall
// reads the "installType" key back.
utils::Operation MetricsServerManager::Install(const std::string& cluster,
                                               const std::string& install_type) {
  utils::Operation op = queue_.AddOperation("metrics-install", cluster, "system",
                                            json::object{{"installType", install_type}},
                                            {"metrics-server", "installation"});
  Log(LevelInfo, {{"cluster", cluster}, {"type", install_type}, {"operationId", op.ID}}, nullptr,
      "Queued metrics server installation");
  return op;
}

utils::Operation MetricsServerManager::Uninstall(const std::string& cluster) {
  utils::Operation op = queue_.AddOperation("metrics-uninstall", cluster, "system", {},
                                            {"metrics-server", "uninstallation"});
  Log(LevelInfo, {{"cluster", cluster}, {"operationId", op.ID}}, nullptr,
      "Queued metrics server uninstallation");
  return op;
}

MetricsProcessor::MetricsProcessor(std::shared_ptr<MetricsServerManager> manager)
    : manager_(std::move(manager)) {}

bool MetricsProcessor::CanProcess(const std::string& type) const {
  return type == "metrics-install" || type == "metrics-uninstall";
}

// Run turns the coroutine's task into a plain Status, so this call lasts as long as the whole
// operation, including the wait in VerifyInstallation.
zx::Status MetricsProcessor::ProcessOperation(const utils::Operation& operation) {
  if (operation.Type == "metrics-install") return io_.Run(processInstall(operation));
  if (operation.Type == "metrics-uninstall") return io_.Run(processUninstall(operation));
  return zx::Error("unsupported operation type: " + operation.Type);
}

void RegisterMetricsProcessor(const std::shared_ptr<MetricsServerManager>& manager) {
  auto processor = std::make_shared<MetricsProcessor>(manager);
  manager->GetQueue().RegisterProcessor("metrics-install", processor);
  manager->GetQueue().RegisterProcessor("metrics-uninstall", processor);
}

namespace {

// Polls the Deployment until it is ready. The first poll comes before the deadline check, so one
// look is taken even when the timeout is shorter than the interval. A missing Deployment is waited
// for, while another read error ends the wait at once.
zx::Task<zx::Status> VerifyInstallation(const zx::kube::RestClient& client,
                                        const MetricsServerManager& manager) {
  const MetricsServerOptions& options = manager.options();
  Log(LevelInfo, {}, nullptr, "Waiting for metrics server deployment to be ready...");
  const auto deadline = std::chrono::steady_clock::now() + options.verify_timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto d = co_await utils::GetObject(client, kDeployments, kNs, kName);
    if (!d && !zx::kube::IsNotFound(d.error()))
      co_return zx::Error("deployment failed to become ready within timeout", d.error());
    if (!d) {
      Log(LevelWarn, {}, nullptr, "Deployment not found, waiting...");
    } else {
      json::value v(*d);
      const std::int64_t ready = utils::IntAt(v, "/status/readyReplicas");
      const std::int64_t total = utils::IntAt(v, "/status/replicas");
      logger::Fields fields{{"readyReplicas", std::to_string(ready)},
                            {"totalReplicas", std::to_string(total)}};
      // During a rollout old and new pods both count, so 1 ready of 2 keeps waiting and 1 of 1 is
      // done. The ready > 0 part keeps 0 of 0, as seen before a pod exists, from passing.
      if (ready > 0 && ready == total) {
        Log(LevelInfo, fields, nullptr, "Metrics server deployment is ready");
        co_return zx::Ok();
      }
      Log(LevelInfo, fields, nullptr, "Deployment not ready yet, waiting...");
    }
    if (manager.stopping())
      co_return zx::Error("deployment failed to become ready within timeout",
                          zx::Error("the service is stopping"));
    // Gives up as soon as the next poll would fall after the deadline. With a timeout of 60 s and
    // an interval of 5 s, a check at 56 s gives 61 > 60 and returns without a last pause.
    if (std::chrono::steady_clock::now() + options.verify_interval > deadline)
      co_return zx::Error("deployment failed to become ready within timeout",
                          zx::Error("context deadline exceeded"));
    timer.expires_after(options.verify_interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Looks once and does not wait. A failed read is the expected outcome here, provided the error is
// NotFound.
zx::Task<zx::Status> VerifyUninstallation(const zx::kube::RestClient& client) {
  auto d = co_await utils::GetObject(client, kDeployments, kNs, kName);
  // A Deployment without the install's mark was never ours, and stays.
  if (d && utils::TextAt(json::value(*d), "/metadata/labels/k8s-app") != kName) co_return zx::Ok();
  if (d) co_return zx::Error("deployment still exists");
  if (zx::kube::IsNotFound(d.error())) co_return zx::Ok();
  co_return zx::Error("unexpected error checking deployment", d.error());
}

}  // namespace

// The operation is taken by value, so the reference to its Target points into the coroutine's own
// frame and stays valid across the awaits.
zx::Task<zx::Status> MetricsProcessor::processInstall(utils::Operation op) {
  const std::string& cluster = op.Target;
  std::string install_type = "production";
  if (auto it = op.Data.find("installType"); it != op.Data.end() && it->value().is_string())
    install_type = std::string(it->value().get_string());
  Log(LevelInfo, {{"cluster", cluster}, {"type", install_type}, {"operationId", op.ID}}, nullptr,
      "Starting metrics server installation");
  auto& queue = manager_->GetQueue();
  queue.UpdateOperation(op.ID, utils::StatusRunning, 10, "Creating Kubernetes clients");
  auto clients = manager_->getKubernetesClients(cluster);
  if (!clients) co_return zx::Error("failed to create kubernetes clients", clients.error());
  const auto& rest = *clients->rest;
  std::vector<std::string> left_alone;
  struct Step {
    const char* message;
    int progress;
  };
  // The table and the switch are tied by index: row i describes case i, and the loop bound 8 is
  // the number of rows. A new step changes all three, and verification has to stay last because it
  // is the default branch.
  const Step steps[] = {{"Creating ServiceAccount", 20}, {"Creating ClusterRoles", 30},
                        {"Creating RoleBinding", 40},    {"Creating ClusterRoleBindings", 50},
                        {"Creating Service", 60},        {"Creating Deployment", 70},
                        {"Creating APIService", 80},     {"Verifying installation", 90}};
  // The order follows the dependencies: the account and the roles come before the bindings that
  // name them, and all of these before the Deployment, so its pods start with their account and
  // rights in place. The APIService is registered once the Service it points to has been handled.
  for (int i = 0; i < 8; ++i) {
    queue.UpdateOperation(op.ID, utils::StatusRunning, steps[i].progress, steps[i].message);
    zx::Status s = zx::Ok();
    switch (i) {
      case 0:
        s = co_await Apply(rest, kServiceAccounts, ServiceAccount(), left_alone);
        break;
      case 1:
        s = co_await Apply(rest, kClusterRoles, AggregatedReader(), left_alone);
        if (s) s = co_await Apply(rest, kClusterRoles, ServerRole(), left_alone);
        break;
      case 2:
        // This built-in Role lives in kube-system and lets the server read the settings by which
        // it authenticates requests forwarded by the API server.
        s = co_await Apply(rest, kRoleBindings,
                           Binding("RoleBinding", "metrics-server-auth-reader", "Role",
                                   "extension-apiserver-authentication-reader"),
                           left_alone);
        break;
      case 3:
        // system:auth-delegator lets the server hand token and access checks back to the API
        // server.
        s = co_await Apply(rest, kClusterRoleBindings,
                           Binding("ClusterRoleBinding", "metrics-server:system:auth-delegator",
                                   "ClusterRole", "system:auth-delegator"),
                           left_alone);
        if (s)
          s = co_await Apply(rest, kClusterRoleBindings,
                             Binding("ClusterRoleBinding", "system:metrics-server", "ClusterRole",
                                     "system:metrics-server"),
                             left_alone);
        break;
      case 4:
        s = co_await Apply(rest, kServices, Service(), left_alone);
        break;
      case 5:
        s = co_await Apply(rest, kDeployments, MetricsServerDeployment(install_type), left_alone);
        break;
      case 6:
        s = co_await Apply(rest, kAPIServices, APIService(), left_alone);
        if (!s) s = zx::Error("failed to create APIService", s.error());
        break;
      default:
        s = co_await VerifyInstallation(rest, *manager_);
    }
    // The first failure ends the install and nothing is rolled back. Objects made so far keep
    // their label, so a later install brings them up to date through Apply and an uninstall can
    // remove them.
    if (!s)
      co_return zx::Error(std::string("failed at step '") + steps[i].message + "'", s.error());
  }
  if (!left_alone.empty())
    queue.SetCompletionNote(
        op.ID, "left unchanged (not labelled k8s-app=metrics-server): " + Join(left_alone, ", "));
  // The queue completes the operation with its own message once this run returns.
  Log(LevelInfo, {{"cluster", cluster}, {"operationId", op.ID}}, nullptr,
      "Metrics server installation completed");
  co_return zx::Ok();
}

// Deletes by fixed names, so it does not need the install type. Only a failure to get clients
// makes the operation fail; failed steps are collected and the run still returns Ok, with the
// details in the completion note.
zx::Task<zx::Status> MetricsProcessor::processUninstall(utils::Operation op) {
  const std::string& cluster = op.Target;
  Log(LevelInfo, {{"cluster", cluster}, {"operationId", op.ID}}, nullptr,
      "Starting metrics server uninstallation");
  auto& queue = manager_->GetQueue();
  queue.UpdateOperation(op.ID, utils::StatusRunning, 10, "Creating Kubernetes clients");
  auto clients = manager_->getKubernetesClients(cluster);
  if (!clients) co_return zx::Error("failed to create kubernetes clients", clients.error());
  const auto& rest = *clients->rest;
  struct Step {
    const char* message;
    int progress;
  };
  // Rows and cases are tied by index here too, and the loop bound has to match.
  const Step steps[] = {{"Deleting Deployment", 20},     {"Deleting APIService", 25},
                        {"Deleting Service", 30},        {"Deleting ClusterRoleBindings", 40},
                        {"Deleting RoleBinding", 50},    {"Deleting ClusterRoles", 60},
                        {"Deleting ServiceAccount", 70}, {"Verifying uninstallation", 90}};
  std::vector<std::string> failed, left_alone;
  for (int i = 0; i < 8; ++i) {
    queue.UpdateOperation(op.ID, utils::StatusRunning, steps[i].progress, steps[i].message);
    zx::Status s = zx::Ok();
    switch (i) {
      case 0:
        // The Deployment goes first, so its pods are not left running after their roles and
        // account have been deleted.
        s = co_await Remove(rest, kDeployments, kNs, kName, left_alone);
        break;
      case 1:
        // The registration is removed before its Service, because one that points to a missing
        // Service makes requests for its API group fail.
        s = co_await Remove(rest, kAPIServices, "", kMetricsAPIService, left_alone);
        break;
      case 2:
        s = co_await Remove(rest, kServices, kNs, kName, left_alone);
        break;
      case 3:
        s = co_await Remove(rest, kClusterRoleBindings, "", "metrics-server:system:auth-delegator",
                            left_alone);
        // The second binding is tried only when the first step succeeded, and a first binding that
        // is already gone counts as success.
        if (s)
          s = co_await Remove(rest, kClusterRoleBindings, "", "system:metrics-server", left_alone);
        break;
      case 4:
        s = co_await Remove(rest, kRoleBindings, kNs, "metrics-server-auth-reader", left_alone);
        break;
      case 5:
        s = co_await Remove(rest, kClusterRoles, "", "system:aggregated-metrics-reader",
                            left_alone);
        if (s) s = co_await Remove(rest, kClusterRoles, "", "system:metrics-server", left_alone);
        break;
      case 6:
        s = co_await Remove(rest, kServiceAccounts, kNs, kName, left_alone);
        break;
      default:
        s = co_await VerifyUninstallation(rest);
    }
    // A failed step is logged and remembered, and the loop goes on, so one refused delete does not
    // keep the remaining steps from being tried.
    if (!s) {
      Log(LevelWarn, {{"cluster", cluster}, {"step", steps[i].message}}, s.error(),
          "Failed to delete component during uninstallation");
      failed.push_back(std::string(steps[i].message) + ": " + ErrorText(s.error()));
    }
  }
  // The note joins up to two parts. If deleting the Service failed and an unlabelled Deployment
  // was found, it reads "steps that failed: Deleting Service: <error>; left in place (not labelled
  // k8s-app=metrics-server): Deployment metrics-server". With nothing to tell, no note is set.
  std::vector<std::string> notes;
  if (!failed.empty()) notes.push_back("steps that failed: " + Join(failed, "; "));
  if (!left_alone.empty())
    notes.push_back("left in place (not labelled k8s-app=metrics-server): " +
                    Join(left_alone, ", "));
  if (!notes.empty()) queue.SetCompletionNote(op.ID, Join(notes, "; "));
  Log(LevelInfo, {{"cluster", cluster}, {"operationId", op.ID}}, nullptr,
      "Metrics server uninstallation completed");
  co_return zx::Ok();
}

}  // namespace zephranox::metrics
