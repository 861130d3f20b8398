/*
 * Decides which kinds a cluster is watched for and starts a controller for each. A static table
 * describes the built-in kinds; ControllerSpecs filters it by the configuration's switches and
 * appends the custom resources, and startResourceWatchers turns each resulting spec into an
 * informer and a controller. The controllers made in one call share the dispatcher, the counter
 * and the stop signal, so giving that signal once stops them together.
 */
#include "pkg/controller/kinds.h"

#include <thread>

#include "pkg/controller/log.h"
#include "pkg/utils/text_forms.h"

namespace zephranox::controller {

using R = watcherconfig::Resource;

// Built once, on first use, and shared by later calls. Each row holds a pointer to its switch in
// the configuration, so adding a kind needs a matching bool there. The two event rows watch
// different API groups but report the same resourceType, "Event", so within one cluster they add
// to the same counter values.
const std::vector<WatchedKind>& WatchedKinds() {
  static const std::vector<WatchedKind> kinds = {
      {"coreevent", &R::CoreEvent, {"", "v1", "events"}, true, "Event"},
      {"event", &R::Event, {"events.k8s.io", "v1", "events"}, true, "Event"},
      {"pod", &R::Pod, {"", "v1", "pods"}, true, "Pod"},
      {"hpa",
       &R::HPA,
       {"autoscaling", "v1", "horizontalpodautoscalers"},
       true,
       "HorizontalPodAutoscaler"},
      {"daemonset", &R::DaemonSet, {"apps", "v1", "daemonsets"}, true, "DaemonSet"},
      {"statefulset", &R::StatefulSet, {"apps", "v1", "statefulsets"}, true, "StatefulSet"},
      {"replicaset", &R::ReplicaSet, {"apps", "v1", "replicasets"}, true, "ReplicaSet"},
      {"services", &R::Services, {"", "v1", "services"}, true, "Service"},
      {"deployment", &R::Deployment, {"apps", "v1", "deployments"}, true, "Deployment"},
      {"namespace", &R::Namespace, {"", "v1", "namespaces"}, false, "Namespace"},
      {"replicationcontroller",
       &R::ReplicationController,
       {"", "v1", "replicationcontrollers"},
       true,
       "ReplicationController"},
      {"job", &R::Job, {"batch", "v1", "jobs"}, true, "Job"},
      {"node", &R::Node, {"", "v1", "nodes"}, false, "Node"},
      {"serviceaccount", &R::ServiceAccount, {"", "v1", "serviceaccounts"}, true, "ServiceAccount"},
      {"clusterrole",
       &R::ClusterRole,
       {"rbac.authorization.k8s.io", "v1", "clusterroles"},
       false,
       "ClusterRole"},
      {"clusterrolebinding",
       &R::ClusterRoleBinding,
       {"rbac.authorization.k8s.io", "v1", "clusterrolebindings"},
       false,
       "ClusterRoleBinding"},
      {"persistentvolume",
       &R::PersistentVolume,
       {"", "v1", "persistentvolumes"},
       false,
       "PersistentVolume"},
      {"secret", &R::Secret, {"", "v1", "secrets"}, true, "Secret"},
      {"configmap", &R::ConfigMap, {"", "v1", "configmaps"}, true, "ConfigMap"},
      {"ingress", &R::Ingress, {"networking.k8s.io", "v1", "ingresses"}, true, "Ingress"},
  };
  return kinds;
}

std::vector<ControllerSpec> ControllerSpecs(const watcherconfig::Config& conf) {
  std::vector<ControllerSpec> out;
  for (const WatchedKind& k : WatchedKinds()) {
    if (!(conf.Resource.*k.flag)) continue;
    ControllerSpec s;
    s.informer.gvr = k.gvr;
    // The configured namespace must not reach cluster-scoped kinds such as nodes, which are not
    // listed by namespace.
    s.informer.ns = k.namespaced ? conf.Namespace : "";
    s.informer.metadata_only = true;
    s.resourceType = k.resourceType;
    s.apiVersion = k.gvr.GroupVersion();
    out.push_back(std::move(s));
  }
  // Without this section no custom specs are added. An entry with group "example.com", version
  // "v1" and resource "widgets" gives API version "example.com/v1" and resourceType "widgets", the
  // resource name and not a kind as in the table.
  if (conf.CustomResources) {
    for (const watcherconfig::CRD& crd : *conf.CustomResources) {
      ControllerSpec s;
      s.informer.gvr = {crd.Group, crd.Version, crd.Resource};
      s.informer.metadata_only = true;
      s.resourceType = crd.Resource;
      s.apiVersion = crd.Group + "/" + crd.Version;
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::vector<std::shared_ptr<Controller>> startResourceWatchers(
    const std::string& clusterName, clusters::ClusterClients& clients,
    const watcherconfig::Config& conf, std::shared_ptr<dispatchers::Dispatcher> eventHandler,
    std::shared_ptr<zx::metrics::CounterVec> counter, std::shared_ptr<OneShot> stopCh,
    ControllerOptions options, const std::function<void(std::shared_ptr<Controller>)>& run) {
  std::vector<std::shared_ptr<Controller>> controllers;
  for (const ControllerSpec& spec : ControllerSpecs(conf)) {
    auto informer = clients.Informer(spec.informer);
    if (!informer) {
      WatcherLog("error", "Failed to watch " + spec.resourceType + " on cluster " + clusterName +
                              ": " + utils::ErrorText(informer.error()));
      continue;
    }
    // The handlers are registered before run starts the controller, so changes arriving in between
    // wait in its queue. The controller is also stored first, which keeps it in the returned list
    // whatever run does with its own reference.
    auto c = Controller::newResourceController(clusterName, eventHandler, *informer, counter,
                                               spec.resourceType, spec.apiVersion, stopCh, options);
    controllers.push_back(c);
    run(c);
  }
  return controllers;
}

}  // namespace zephranox::controller
