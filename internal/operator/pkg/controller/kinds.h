#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/watcher_config.h"
#include "pkg/clusters/clusters.h"
#include "pkg/controller/controller.h"

namespace zephranox::controller {

// One watched kind: its switch in watcher.yaml and how it is listed and watched.
struct WatchedKind {
  const char* key;  // the switch's key in "resource"
  bool watcherconfig::Resource::*flag;
  zx::kube::GroupVersionResource gvr;
  bool namespaced;  // listed in the configured namespace; else across the cluster
  const char* resourceType;
};

// The built-in kinds in start order.
const std::vector<WatchedKind>& WatchedKinds();

// What one controller of a cluster watches. Its informer keeps each object's apiVersion, kind
// and metadata only: nothing the watcher posts needs more.
struct ControllerSpec {
  clusters::InformerSpec informer;
  std::string resourceType;
  std::string apiVersion;
};

// The controllers a configuration asks for: the enabled built-in kinds in table order, then one
// per custom resource entry (across all namespaces, named by the entry's resource as written,
// API version "group/version").
std::vector<ControllerSpec> ControllerSpecs(const watcherconfig::Config& conf);

// Makes one controller per watched kind on the cluster's shared informers and hands each to `run`
// (which starts it on a thread of its own) before making the next. A spec whose informer cannot
// be had is logged and left out. Never fails.
std::vector<std::shared_ptr<Controller>> startResourceWatchers(
    const std::string& clusterName, clusters::ClusterClients& clients,
    const watcherconfig::Config& conf, std::shared_ptr<dispatchers::Dispatcher> eventHandler,
    std::shared_ptr<zx::metrics::CounterVec> counter, std::shared_ptr<OneShot> stopCh,
    ControllerOptions options, const std::function<void(std::shared_ptr<Controller>)>& run);

}  // namespace zephranox::controller
