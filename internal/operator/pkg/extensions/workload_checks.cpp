// The lint checks of workloads (replicas ready, selectors that match) and of services
// (selected pods, endpoints, target ports).
#include "pkg/extensions/check_reads.h"

namespace zephranox::extensions {

using namespace check_reads;

namespace {

// --- workloads ---

void CheckSelectorHasPods(const json::object* spec, const std::string& ns, const Index& idx,
                          int64_t desired, Findings& f) {
  // A workload that wants no pods is expected to match none, so ZX132 would be noise.
  if (desired <= 0) return;
  if (!idx.PodsRead()) return f.Unchecked("pods");
  const LabelSelector sel = SelectorOf(spec != nullptr ? spec->if_contains("selector") : nullptr);
  if (idx.PodsMatching(ns, sel).empty()) f.Add(kLevelError, "ZX132", "Selector matches no pods");
}

}  // namespace

// Compares the replicas wanted with those ready, then checks that the selector finds pods. Daemon
// sets take a branch of their own because their spec has no replica count: the wanted number comes
// from the status, as one pod per eligible node. With 3 scheduled and 2 ready, ZX131 says "2 of 3
// pods ready".
void CheckWorkload(const std::string& resource, const json::object& obj, const Index& idx,
                   Findings& f) {
  const json::object* meta = Obj(&obj, "metadata");
  const json::object* spec = Obj(&obj, "spec");
  const json::object* status = Obj(&obj, "status");
  const std::string ns = Str(meta, "namespace");
  if (resource == "daemonsets") {
    const int64_t desired = Int(status, "desiredNumberScheduled").value_or(0);
    const int64_t ready = Int(status, "numberReady").value_or(0);
    if (ready < desired)
      f.Add(kLevelError, "ZX131",
            std::to_string(ready) + " of " + std::to_string(desired) + " pods ready");
    CheckSelectorHasPods(spec, ns, idx, desired, f);
    return;
  }
  // Kubernetes takes an absent replica count as 1, so it must not be read as scaled to zero.
  const int64_t desired = Int(spec, "replicas").value_or(1);
  const json::array* owners = Arr(meta, "ownerReferences");
  const bool owned = owners != nullptr && !owners->empty();
  // A deployment's older replica sets are scaled to zero by design.
  if (desired == 0 && !(resource == "replicasets" && owned))
    f.Add(kLevelWarning, "ZX130", "Scaled to zero replicas");
  // Deployments are held to the stricter count: an available replica has also been ready for the
  // deployment's minReadySeconds. A count absent from the status reads as 0.
  const int64_t ready = resource == "deployments" ? Int(status, "availableReplicas").value_or(0)
                                                  : Int(status, "readyReplicas").value_or(0);
  if (ready < desired)
    f.Add(kLevelError, "ZX131",
          std::to_string(ready) + " of " + std::to_string(desired) + " replicas ready");
  CheckSelectorHasPods(spec, ns, idx, desired, f);
}

// --- services ---

void CheckService(const json::object& svc, const Index& idx, Findings& f) {
  const json::object* meta = Obj(&svc, "metadata");
  const json::object* spec = Obj(&svc, "spec");
  const std::string ns = Str(meta, "namespace");
  const std::string name = Str(meta, "name");
  // Such a service is only a DNS alias, with no pods or endpoints of its own to check.
  if (Str(spec, "type") == "ExternalName") return;
  // A service's selector is a plain map of labels, unlike the matchLabels form of workloads, hence
  // the other reader.
  const LabelSelector sel = MapSelector(spec != nullptr ? spec->if_contains("selector") : nullptr);
  std::vector<const Index::Pod*> pods;
  if (!sel.Empty() && !idx.PodsRead()) return f.Unchecked("pods");
  if (!sel.Empty()) {
    pods = idx.PodsMatching(ns, sel);
    if (pods.empty()) f.Add(kLevelWarning, "ZX140", "Selector matches no pods");
  }
  // Endpoints are judged when the service has no selector, as they are then maintained apart from
  // it, or when its selector found pods. When the selector matched nothing, ZX140 already gives
  // the cause and ZX141 would repeat it.
  if (!idx.Read("endpoints") && (sel.Empty() || !pods.empty())) f.Unchecked("endpoints");
  if (idx.Read("endpoints") && (sel.Empty() || !pods.empty())) {
    size_t ready = 0;
    // The endpoints object bears the service's name. Only "addresses" is summed, so pods listed as
    // not ready do not count: subsets with 2 and 1 addresses give 3. A missing object leaves 0 and
    // is reported like an empty one.
    if (const json::object* ep = idx.Find("endpoints", Join(ns, name)))
      Each(ep, "subsets", [&](const json::object& s) {
        if (const json::array* a = Arr(&s, "addresses")) ready += a->size();
      });
    if (ready == 0) f.Add(kLevelError, "ZX141", "No ready endpoints");
  }
  // Covers services without a selector too: there are no pods to compare the target ports with.
  if (pods.empty()) return;
  Each(spec, "ports", [&](const json::object& p) {
    // The pods' port: by name for a named target port, else by number (the port itself when
    // no target port is given).
    const json::value* target = p.if_contains("targetPort");
    const bool named = target != nullptr && target->is_string();
    const std::string want_name = named ? std::string(target->as_string()) : "";
    // A port of 80 with a target port of 8080 wants 8080; without a target port it wants 80. The
    // value is not used when the target is named.
    const int64_t want_number = Int(&p, "targetPort").value_or(Int(&p, "port").value_or(0));
    bool found = false;
    // One container in one selected pod that declares the port is enough; the pods need not all
    // agree.
    for (const Index::Pod* pod : pods) {
      EachContainer(Obj(pod->obj, "spec"), [&](const json::object& c) {
        Each(&c, "ports", [&](const json::object& cp) {
          // The callback cannot stop the walk, so an earlier hit is carried along. The fallback of
          // -1 keeps an absent container port from matching a wanted 0.
          found = found || (named ? Str(&cp, "name") == want_name
                                  : Int(&cp, "containerPort").value_or(-1) == want_number);
        });
      });
      if (found) break;
    }
    if (!found)
      f.Add(kLevelWarning, "ZX142",
            "Target port " + (named ? want_name : std::to_string(want_number)) +
                " is not declared by the selected pods");
  });
}

}  // namespace zephranox::extensions
