#include "pkg/extensions/checks.h"

#include <algorithm>
#include <optional>

#include <boost/json/array.hpp>

#include "pkg/utils/text_forms.h"

namespace zephranox::extensions {
namespace {

namespace json = boost::json;

// Reads that never fail: a missing or mistyped member is empty, zero or false.
const json::object* Obj(const json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const json::value* v = o->if_contains(key);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}
const json::array* Arr(const json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const json::value* v = o->if_contains(key);
  return v != nullptr && v->is_array() ? &v->as_array() : nullptr;
}
std::string Str(const json::object* o, std::string_view key) {
  if (o == nullptr) return "";
  const json::value* v = o->if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}
bool Has(const json::object* o, std::string_view key) { return o != nullptr && o->contains(key); }
std::optional<int64_t> Int(const json::object* o, std::string_view key) {
  if (o == nullptr) return std::nullopt;
  const json::value* v = o->if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->as_double());
  return std::nullopt;
}
std::optional<bool> Bool(const json::object* o, std::string_view key) {
  if (o == nullptr) return std::nullopt;
  const json::value* v = o->if_contains(key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}
// Each object element of a list member.
template <class F>
void Each(const json::object* o, std::string_view key, F fn) {
  if (const json::array* a = Arr(o, key))
    for (const auto& v : *a)
      if (v.is_object()) fn(v.as_object());
}

std::map<std::string, std::string> Labels(const json::object* meta) {
  std::map<std::string, std::string> out;
  if (const json::object* l = Obj(meta, "labels"))
    for (const auto& kv : *l)
      if (kv.value().is_string()) out[std::string(kv.key())] = std::string(kv.value().as_string());
  return out;
}

std::string Join(const std::string& ns, const std::string& name) {
  return ns.empty() ? name : ns + "/" + name;
}

// The condition of a type's status ("True", "False", "Unknown"), empty when absent.
std::string ConditionStatus(const json::object* status, std::string_view type) {
  std::string out;
  Each(status, "conditions", [&](const json::object& c) {
    if (Str(&c, "type") == type) out = Str(&c, "status");
  });
  return out;
}

// Every container of a pod spec: init containers, containers, ephemeral containers.
template <class F>
void EachContainer(const json::object* spec, F fn) {
  for (const char* list : {"initContainers", "containers", "ephemeralContainers"})
    Each(spec, list, fn);
}

// The names a pod spec refers to, by kind.
struct PodRefs {
  std::vector<std::pair<std::string, bool>> secrets;  // name, optional
  std::vector<std::string> configmaps;
  std::vector<std::string> pull_secrets;
};
PodRefs RefsOf(const json::object* spec) {
  PodRefs r;
  auto optional = [](const json::object* o) { return Bool(o, "optional").value_or(false); };
  Each(spec, "volumes", [&](const json::object& v) {
    if (const json::object* s = Obj(&v, "secret"))
      r.secrets.emplace_back(Str(s, "secretName"), optional(s));
    if (const json::object* c = Obj(&v, "configMap")) r.configmaps.push_back(Str(c, "name"));
    Each(Obj(&v, "projected"), "sources", [&](const json::object& src) {
      if (const json::object* s = Obj(&src, "secret"))
        r.secrets.emplace_back(Str(s, "name"), optional(s));
      if (const json::object* c = Obj(&src, "configMap")) r.configmaps.push_back(Str(c, "name"));
    });
  });
  EachContainer(spec, [&](const json::object& c) {
    Each(&c, "envFrom", [&](const json::object& e) {
      if (const json::object* s = Obj(&e, "secretRef"))
        r.secrets.emplace_back(Str(s, "name"), optional(s));
      if (const json::object* m = Obj(&e, "configMapRef")) r.configmaps.push_back(Str(m, "name"));
    });
    Each(&c, "env", [&](const json::object& e) {
      const json::object* from = Obj(&e, "valueFrom");
      if (const json::object* s = Obj(from, "secretKeyRef"))
        r.secrets.emplace_back(Str(s, "name"), optional(s));
      if (const json::object* m = Obj(from, "configMapKeyRef"))
        r.configmaps.push_back(Str(m, "name"));
    });
  });
  Each(spec, "imagePullSecrets",
       [&](const json::object& s) { r.pull_secrets.push_back(Str(&s, "name")); });
  return r;
}

std::string ServiceAccountOf(const json::object* spec) {
  std::string sa = Str(spec, "serviceAccountName");
  if (sa.empty()) sa = Str(spec, "serviceAccount");
  return sa.empty() ? "default" : sa;
}

// --- containers ---

// The tag of an image reference: empty without one; a digest counts as pinned.
bool PinnedByDigest(const std::string& image) { return image.find('@') != std::string::npos; }
std::string TagOf(const std::string& image) {
  const auto slash = image.rfind('/');
  const auto colon = image.rfind(':');
  if (colon == std::string::npos || (slash != std::string::npos && colon < slash)) return "";
  return image.substr(colon + 1);
}

void CheckContainer(const json::object& c, bool init, Findings& f) {
  const std::string name = Str(&c, "name");
  const std::string image = Str(&c, "image");
  if (!PinnedByDigest(image)) {
    const std::string tag = TagOf(image);
    if (tag.empty())
      f.Add(kLevelWarning, "ZX100", "Image \"" + image + "\" has no tag", name);
    else if (tag == "latest")
      f.Add(kLevelWarning, "ZX101", "Image \"" + image + "\" uses the latest tag", name);
  }
  if (!init) {
    if (!Has(&c, "livenessProbe")) f.Add(kLevelWarning, "ZX102", "No liveness probe", name);
    if (!Has(&c, "readinessProbe")) f.Add(kLevelWarning, "ZX103", "No readiness probe", name);
  }
  const json::object* res = Obj(&c, "resources");
  const json::object* req = Obj(res, "requests");
  const json::object* lim = Obj(res, "limits");
  if (req == nullptr || req->empty())
    f.Add(kLevelWarning, "ZX104", "No CPU or memory requests", name);
  if (lim == nullptr || lim->empty()) f.Add(kLevelInfo, "ZX105", "No CPU or memory limits", name);
  std::set<std::string> port_names;
  Each(&c, "ports", [&](const json::object& p) {
    const std::string pname = Str(&p, "name");
    if (pname.empty())
      f.Add(kLevelInfo, "ZX106",
            "Port " + std::to_string(Int(&p, "containerPort").value_or(0)) + " has no name", name);
    else
      port_names.insert(pname);
  });
  for (const char* probe : {"livenessProbe", "readinessProbe", "startupProbe"}) {
    const json::object* p = Obj(&c, probe);
    for (const char* handler : {"httpGet", "tcpSocket", "grpc"}) {
      const json::object* h = Obj(p, handler);
      if (h == nullptr) continue;
      const json::value* port = h->if_contains("port");
      if (port != nullptr && port->is_string() && !port_names.count(std::string(port->as_string())))
        f.Add(kLevelError, "ZX107",
              std::string(probe) + " uses the port \"" + std::string(port->as_string()) +
                  "\", which the container does not declare",
              name);
    }
  }
}

// --- pods and their security ---

void CheckPod(const json::object& pod, const Index& idx, Findings& f) {
  const json::object* meta = Obj(&pod, "metadata");
  const json::object* spec = Obj(&pod, "spec");
  const json::object* status = Obj(&pod, "status");
  const std::string ns = Str(meta, "namespace");

  Each(spec, "initContainers", [&](const json::object& c) { CheckContainer(c, true, f); });
  Each(spec, "containers", [&](const json::object& c) { CheckContainer(c, false, f); });

  const std::string phase = Str(status, "phase");
  if (phase == "Running") {
    if (ConditionStatus(status, "Ready") != "True") f.Add(kLevelError, "ZX110", "Pod is not ready");
  } else if (phase != "Succeeded") {
    f.Add(kLevelError, "ZX112", "Pod is in phase " + (phase.empty() ? "unknown" : phase));
  }
  for (const char* list : {"initContainerStatuses", "containerStatuses"}) {
    Each(status, list, [&](const json::object& cs) {
      const int64_t restarts = Int(&cs, "restartCount").value_or(0);
      if (restarts >= 5)
        f.Add(kLevelWarning, "ZX111", "Restarted " + std::to_string(restarts) + " times",
              Str(&cs, "name"));
    });
  }
  const json::array* owners = Arr(meta, "ownerReferences");
  if (owners == nullptr || owners->empty())
    f.Add(kLevelWarning, "ZX113", "Pod is not managed by a controller");

  // Security.
  const std::string sa = ServiceAccountOf(spec);
  if (sa == "default") f.Add(kLevelWarning, "ZX120", "Uses the default service account");
  std::optional<bool> automount = Bool(spec, "automountServiceAccountToken");
  if (!automount) {
    if (const json::object* account = idx.Find("serviceaccounts", Join(ns, sa)))
      automount = Bool(account, "automountServiceAccountToken");
  }
  if (automount.value_or(true))
    f.Add(kLevelInfo, "ZX121", "Mounts the service account's API token");
  const json::object* pod_sec = Obj(spec, "securityContext");
  const bool pod_non_root = Bool(pod_sec, "runAsNonRoot").value_or(false);
  const int64_t pod_user = Int(pod_sec, "runAsUser").value_or(-1);
  EachContainer(spec, [&](const json::object& c) {
    const json::object* sec = Obj(&c, "securityContext");
    const bool non_root = Bool(sec, "runAsNonRoot").value_or(pod_non_root);
    const int64_t user = Int(sec, "runAsUser").value_or(pod_user);
    if (!non_root && user <= 0) f.Add(kLevelWarning, "ZX122", "May run as root", Str(&c, "name"));
  });
  if (!idx.Read("secrets")) {
    const PodRefs refs = RefsOf(spec);
    if (!refs.secrets.empty() || !refs.pull_secrets.empty()) f.Unchecked("secrets");
  } else {
    const PodRefs refs = RefsOf(spec);
    std::set<std::string> told;
    for (const auto& [name, optional] : refs.secrets) {
      if (optional || name.empty() || idx.Has("secrets", Join(ns, name)) ||
          !told.insert(name).second)
        continue;
      f.Add(kLevelError, "ZX123", "Refers to the missing secret \"" + name + "\"");
    }
    for (const auto& name : refs.pull_secrets) {
      if (name.empty() || idx.Has("secrets", Join(ns, name))) continue;
      f.Add(kLevelError, "ZX124", "Refers to the missing image pull secret \"" + name + "\"");
    }
  }
}

// --- workloads ---

void CheckSelectorHasPods(const json::object* spec, const std::string& ns, const Index& idx,
                          int64_t desired, Findings& f) {
  if (desired <= 0) return;
  if (!idx.PodsRead()) return f.Unchecked("pods");
  const LabelSelector sel = SelectorOf(spec != nullptr ? spec->if_contains("selector") : nullptr);
  if (idx.PodsMatching(ns, sel).empty()) f.Add(kLevelError, "ZX132", "Selector matches no pods");
}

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
  const int64_t desired = Int(spec, "replicas").value_or(1);
  const json::array* owners = Arr(meta, "ownerReferences");
  const bool owned = owners != nullptr && !owners->empty();
  // A deployment's older replica sets are scaled to zero by design.
  if (desired == 0 && !(resource == "replicasets" && owned))
    f.Add(kLevelWarning, "ZX130", "Scaled to zero replicas");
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
  if (Str(spec, "type") == "ExternalName") return;
  const LabelSelector sel = MapSelector(spec != nullptr ? spec->if_contains("selector") : nullptr);
  std::vector<const Index::Pod*> pods;
  if (!sel.Empty() && !idx.PodsRead()) return f.Unchecked("pods");
  if (!sel.Empty()) {
    pods = idx.PodsMatching(ns, sel);
    if (pods.empty()) f.Add(kLevelWarning, "ZX140", "Selector matches no pods");
  }
  if (!idx.Read("endpoints") && (sel.Empty() || !pods.empty())) f.Unchecked("endpoints");
  if (idx.Read("endpoints") && (sel.Empty() || !pods.empty())) {
    size_t ready = 0;
    if (const json::object* ep = idx.Find("endpoints", Join(ns, name)))
      Each(ep, "subsets", [&](const json::object& s) {
        if (const json::array* a = Arr(&s, "addresses")) ready += a->size();
      });
    if (ready == 0) f.Add(kLevelError, "ZX141", "No ready endpoints");
  }
  if (pods.empty()) return;
  Each(spec, "ports", [&](const json::object& p) {
    // The pods' port: by name for a named target port, else by number (the port itself when
    // no target port is given).
    const json::value* target = p.if_contains("targetPort");
    const bool named = target != nullptr && target->is_string();
    const std::string want_name = named ? std::string(target->as_string()) : "";
    const int64_t want_number = Int(&p, "targetPort").value_or(Int(&p, "port").value_or(0));
    bool found = false;
    for (const Index::Pod* pod : pods) {
      EachContainer(Obj(pod->obj, "spec"), [&](const json::object& c) {
        Each(&c, "ports", [&](const json::object& cp) {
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

// --- nodes, namespaces, storage ---

bool Tolerates(const json::object& tol, const json::object& taint) {
  const std::string key = Str(&tol, "key"), op = Str(&tol, "operator");
  const std::string effect = Str(&tol, "effect");
  if (!effect.empty() && effect != Str(&taint, "effect")) return false;
  if (key.empty()) return op == "Exists";
  if (key != Str(&taint, "key")) return false;
  return op == "Exists" || Str(&tol, "value") == Str(&taint, "value");
}

void CheckNode(const json::object& node, const Index& idx, Findings& f) {
  const json::object* spec = Obj(&node, "spec");
  const json::object* status = Obj(&node, "status");
  if (ConditionStatus(status, "Ready") != "True") f.Add(kLevelError, "ZX150", "Node is not ready");
  for (const char* type : {"MemoryPressure", "DiskPressure", "PIDPressure", "NetworkUnavailable"})
    if (ConditionStatus(status, type) == "True")
      f.Add(kLevelWarning, "ZX151", std::string("Node reports ") + type);
  if (Bool(spec, "unschedulable").value_or(false))
    f.Add(kLevelWarning, "ZX152", "Node is cordoned");
  if (!idx.PodsRead()) return;
  Each(spec, "taints", [&](const json::object& taint) {
    const std::string effect = Str(&taint, "effect");
    if (effect != "NoSchedule" && effect != "NoExecute") return;
    // A cordon's own taint is told by ZX152.
    if (Str(&taint, "key") == "node.kubernetes.io/unschedulable") return;
    for (const json::object* tol : idx.Tolerations())
      if (Tolerates(*tol, taint)) return;
    const std::string value = Str(&taint, "value");
    f.Add(kLevelInfo, "ZX153",
          "Taint " + Str(&taint, "key") + (value.empty() ? "" : "=" + value) + ":" + effect +
              " is tolerated by no pod");
  });
}

void CheckNamespace(const json::object& ns, Findings& f) {
  const std::string phase = Str(Obj(&ns, "status"), "phase");
  if (!phase.empty() && phase != "Active") f.Add(kLevelError, "ZX160", "Namespace is " + phase);
}

void CheckVolume(const json::object& pv, Findings& f) {
  const std::string phase = Str(Obj(&pv, "status"), "phase");
  if (phase == "Available") f.Add(kLevelInfo, "ZX170", "Volume is not bound");
  if (phase == "Released") f.Add(kLevelWarning, "ZX171", "Volume was released by its claim");
  if (phase == "Failed") f.Add(kLevelError, "ZX172", "Volume failed");
}

void CheckClaim(const json::object& pvc, Findings& f) {
  const std::string phase = Str(Obj(&pvc, "status"), "phase");
  if (phase == "Pending") f.Add(kLevelWarning, "ZX175", "Claim is not bound");
  if (phase == "Lost") f.Add(kLevelError, "ZX176", "Claim lost its volume");
}

// --- unused configuration ---

void CheckConfigMap(const json::object& cm, const Index& idx, Findings& f) {
  const std::string path = PathOf(cm);
  if (Str(Obj(&cm, "metadata"), "name") == "kube-root-ca.crt" || !idx.PodsRead()) return;
  if (!idx.ConfigMapUsed(path)) f.Add(kLevelInfo, "ZX180", "Used by no pod");
}

void CheckSecret(const json::object& secret, const Index& idx, Findings& f) {
  const json::object* meta = Obj(&secret, "metadata");
  // Service-account tokens and helm's release records are not ours to use.
  if (Has(Obj(meta, "annotations"), "kubernetes.io/service-account.name")) return;
  if (Str(Obj(meta, "labels"), "owner") == "helm") return;
  if (Str(&secret, "type") == "kubernetes.io/service-account-token") return;
  if (!idx.PodsRead()) return;
  if (!idx.SecretUsed(PathOf(secret)))
    f.Add(kLevelInfo, "ZX181", "Used by no pod, service account or ingress");
}

void CheckServiceAccount(const json::object& sa, const Index& idx, Findings& f) {
  if (Str(Obj(&sa, "metadata"), "name") == "default" || !idx.PodsRead()) return;
  if (!idx.ServiceAccountUsed(PathOf(sa))) f.Add(kLevelInfo, "ZX182", "Used by no pod");
}

// --- RBAC, ingresses, autoscaling, budgets, cron jobs, network policies ---

void CheckBinding(const json::object& b, const Index& idx, Findings& f) {
  const std::string ns = Str(Obj(&b, "metadata"), "namespace");
  const json::object* ref = Obj(&b, "roleRef");
  const std::string kind = Str(ref, "kind"), name = Str(ref, "name");
  const bool cluster = kind == "ClusterRole";
  const char* roles = cluster ? "clusterroles" : "roles";
  if (!idx.Read(roles))
    f.Unchecked(roles);
  else if (!idx.Has(roles, cluster ? name : Join(ns, name)))
    f.Add(kLevelError, "ZX190", "Refers to the missing " + kind + " \"" + name + "\"");
  Each(&b, "subjects", [&](const json::object& s) {
    if (Str(&s, "kind") != "ServiceAccount") return;
    if (!idx.Read("serviceaccounts")) return f.Unchecked("serviceaccounts");
    std::string sns = Str(&s, "namespace");
    if (sns.empty()) sns = ns;
    const std::string path = Join(sns, Str(&s, "name"));
    if (!idx.Has("serviceaccounts", path))
      f.Add(kLevelWarning, "ZX191", "Subject service account \"" + path + "\" is missing");
  });
}

void CheckIngressBackend(const json::object* backend, const std::string& ns, const Index& idx,
                         Findings& f) {
  const json::object* svc = Obj(backend, "service");
  if (svc == nullptr) return;
  if (!idx.Read("services")) return f.Unchecked("services");
  const std::string name = Str(svc, "name");
  const json::object* found = idx.Find("services", Join(ns, name));
  if (found == nullptr) {
    f.Add(kLevelError, "ZX200", "Backend service \"" + name + "\" is missing");
    return;
  }
  const json::object* port = Obj(svc, "port");
  const std::string pname = Str(port, "name");
  const int64_t pnum = Int(port, "number").value_or(0);
  bool ok = false;
  Each(Obj(found, "spec"), "ports", [&](const json::object& p) {
    ok = ok || (!pname.empty() ? Str(&p, "name") == pname : Int(&p, "port").value_or(-1) == pnum);
  });
  if (!ok)
    f.Add(kLevelWarning, "ZX201",
          "Backend service \"" + name + "\" has no port " +
              (pname.empty() ? std::to_string(pnum) : pname));
}

void CheckIngress(const json::object& ing, const Index& idx, Findings& f) {
  const std::string ns = Str(Obj(&ing, "metadata"), "namespace");
  const json::object* spec = Obj(&ing, "spec");
  CheckIngressBackend(Obj(spec, "defaultBackend"), ns, idx, f);
  Each(spec, "rules", [&](const json::object& rule) {
    Each(Obj(&rule, "http"), "paths",
         [&](const json::object& p) { CheckIngressBackend(Obj(&p, "backend"), ns, idx, f); });
  });
  if (!idx.Read("ingressclasses")) return f.Unchecked("ingressclasses");
  std::string cls = Str(spec, "ingressClassName");
  if (cls.empty())
    cls = Str(Obj(Obj(&ing, "metadata"), "annotations"), "kubernetes.io/ingress.class");
  if (cls.empty()) {
    if (!idx.HasDefaultIngressClass())
      f.Add(kLevelWarning, "ZX202", "No ingress class, and the cluster has no default class");
  } else if (!idx.Has("ingressclasses", cls)) {
    f.Add(kLevelWarning, "ZX203", "Ingress class \"" + cls + "\" is missing");
  }
}

const std::map<std::string, std::string>& ScaleTargets() {
  static const std::map<std::string, std::string> kinds = {{"Deployment", "deployments"},
                                                           {"StatefulSet", "statefulsets"},
                                                           {"ReplicaSet", "replicasets"}};
  return kinds;
}

void CheckAutoscaler(const json::object& hpa, const Index& idx, Findings& f) {
  const std::string ns = Str(Obj(&hpa, "metadata"), "namespace");
  const json::object* ref = Obj(Obj(&hpa, "spec"), "scaleTargetRef");
  const std::string kind = Str(ref, "kind"), name = Str(ref, "name");
  auto it = ScaleTargets().find(kind);
  if (it == ScaleTargets().end()) return;
  if (!idx.Read(it->second)) return f.Unchecked(it->second);
  if (!idx.Has(it->second, Join(ns, name)))
    f.Add(kLevelError, "ZX210", "Scale target " + kind + " \"" + name + "\" is missing");
}

void CheckBudget(const json::object& pdb, const Index& idx, Findings& f) {
  if (!idx.PodsRead()) return f.Unchecked("pods");
  const std::string ns = Str(Obj(&pdb, "metadata"), "namespace");
  const json::object* spec = Obj(&pdb, "spec");
  const LabelSelector sel = SelectorOf(spec != nullptr ? spec->if_contains("selector") : nullptr);
  if (idx.PodsMatching(ns, sel, true).empty())
    f.Add(kLevelWarning, "ZX211", "Selector matches no pods");
}

void CheckCronJob(const json::object& cj, const Index& idx, Findings& f) {
  if (Bool(Obj(&cj, "spec"), "suspend").value_or(false))
    f.Add(kLevelInfo, "ZX220", "Cron job is suspended");
  if (!idx.Read("jobs")) return f.Unchecked("jobs");
  const json::object* last = nullptr;
  std::string last_time;
  for (const json::object* job : idx.JobsOf(Str(Obj(&cj, "metadata"), "uid"))) {
    const std::string t = Str(Obj(job, "metadata"), "creationTimestamp");
    if (last == nullptr || t > last_time) {
      last = job;
      last_time = t;
    }
  }
  if (last != nullptr && ConditionStatus(Obj(last, "status"), "Failed") == "True")
    f.Add(kLevelError, "ZX221", "Last job \"" + Str(Obj(last, "metadata"), "name") + "\" failed");
}

void CheckNetworkPolicy(const json::object& np, const Index& idx, Findings& f) {
  const std::string ns = Str(Obj(&np, "metadata"), "namespace");
  const json::object* spec = Obj(&np, "spec");
  const LabelSelector sel =
      SelectorOf(spec != nullptr ? spec->if_contains("podSelector") : nullptr);
  if (sel.Empty()) return;  // every pod of the namespace
  if (!idx.PodsRead()) return f.Unchecked("pods");
  if (idx.PodsMatching(ns, sel).empty())
    f.Add(kLevelWarning, "ZX230", "Pod selector matches no pods");
}

}  // namespace

bool LabelSelector::Matches(const std::map<std::string, std::string>& l) const {
  for (const auto& [k, v] : labels) {
    auto it = l.find(k);
    if (it == l.end() || it->second != v) return false;
  }
  for (const auto& r : expressions) {
    auto it = l.find(r.key);
    const bool has = it != l.end();
    const bool in =
        has && std::find(r.values.begin(), r.values.end(), it->second) != r.values.end();
    if (r.op == "In" && !in) return false;
    if (r.op == "NotIn" && in) return false;
    if (r.op == "Exists" && !has) return false;
    if (r.op == "DoesNotExist" && has) return false;
  }
  return true;
}

LabelSelector SelectorOf(const json::value* selector) {
  LabelSelector s;
  if (selector == nullptr || !selector->is_object()) return s;
  const json::object* o = &selector->as_object();
  if (const json::object* m = Obj(o, "matchLabels"))
    for (const auto& kv : *m)
      if (kv.value().is_string())
        s.labels[std::string(kv.key())] = std::string(kv.value().as_string());
  Each(o, "matchExpressions", [&](const json::object& e) {
    LabelSelector::Requirement r{Str(&e, "key"), Str(&e, "operator"), {}};
    if (const json::array* vals = Arr(&e, "values"))
      for (const auto& v : *vals)
        if (v.is_string()) r.values.emplace_back(v.as_string());
    s.expressions.push_back(std::move(r));
  });
  return s;
}

LabelSelector MapSelector(const json::value* selector) {
  LabelSelector s;
  if (selector == nullptr || !selector->is_object()) return s;
  for (const auto& kv : selector->as_object())
    if (kv.value().is_string())
      s.labels[std::string(kv.key())] = std::string(kv.value().as_string());
  return s;
}

std::string PathOf(const json::object& obj) {
  const json::object* meta = Obj(&obj, "metadata");
  return Join(Str(meta, "namespace"), Str(meta, "name"));
}

Index::Index(const Snapshot& snapshot) : snapshot_(snapshot) {
  for (const auto& [resource, list] : snapshot.lists) {
    const json::array* items_of = snapshot.Items(resource);
    if (items_of == nullptr) continue;
    const json::array& items = *items_of;
    auto& paths = by_path_[resource];
    paths.reserve(items.size());
    for (const auto& item : items)
      if (item.is_object()) paths.emplace(PathOf(item.as_object()), &item.as_object());
  }
  if (const json::array* pods = snapshot.Items("pods")) {
    pods_read_ = true;
    pods_.reserve(pods->size());
    for (const auto& item : *pods) {
      if (!item.is_object()) continue;
      const json::object* meta = Obj(&item.as_object(), "metadata");
      pods_.push_back(Pod{&item.as_object(), Labels(meta)});
    }
    for (size_t i = 0; i < pods_.size(); ++i) {
      const json::object* meta = Obj(pods_[i].obj, "metadata");
      const json::object* spec = Obj(pods_[i].obj, "spec");
      const std::string ns = Str(meta, "namespace");
      pods_by_ns_[ns].push_back(i);
      auto& by_label = pods_by_label_[ns];
      for (const auto& [k, v] : pods_[i].labels) by_label[k + "=" + v].push_back(i);
      const PodRefs refs = RefsOf(spec);
      for (const auto& [name, optional] : refs.secrets) secrets_used_.insert(Join(ns, name));
      for (const auto& name : refs.pull_secrets) secrets_used_.insert(Join(ns, name));
      for (const auto& name : refs.configmaps) configmaps_used_.insert(Join(ns, name));
      accounts_used_.insert(Join(ns, ServiceAccountOf(spec)));
      Each(spec, "tolerations", [&](const json::object& t) { tolerations_.push_back(&t); });
    }
  }
  if (const json::array* accounts = snapshot.Items("serviceaccounts")) {
    for (const auto& item : *accounts) {
      if (!item.is_object()) continue;
      const std::string ns = Str(Obj(&item.as_object(), "metadata"), "namespace");
      Each(&item.as_object(), "secrets",
           [&](const json::object& s) { secrets_used_.insert(Join(ns, Str(&s, "name"))); });
      Each(&item.as_object(), "imagePullSecrets",
           [&](const json::object& s) { secrets_used_.insert(Join(ns, Str(&s, "name"))); });
    }
  }
  if (const json::array* ingresses = snapshot.Items("ingresses")) {
    for (const auto& item : *ingresses) {
      if (!item.is_object()) continue;
      const std::string ns = Str(Obj(&item.as_object(), "metadata"), "namespace");
      Each(Obj(&item.as_object(), "spec"), "tls",
           [&](const json::object& t) { secrets_used_.insert(Join(ns, Str(&t, "secretName"))); });
    }
  }
  if (const json::array* classes = snapshot.Items("ingressclasses")) {
    for (const auto& item : *classes) {
      if (!item.is_object()) continue;
      const json::object* ann = Obj(Obj(&item.as_object(), "metadata"), "annotations");
      if (Str(ann, "ingressclass.kubernetes.io/is-default-class") == "true")
        default_ingress_class_ = true;
    }
  }
  if (const json::array* jobs = snapshot.Items("jobs")) {
    for (const auto& item : *jobs) {
      if (!item.is_object()) continue;
      Each(Obj(&item.as_object(), "metadata"), "ownerReferences", [&](const json::object& r) {
        if (Str(&r, "kind") == "CronJob")
          jobs_by_owner_[Str(&r, "uid")].push_back(&item.as_object());
      });
    }
  }
}

std::vector<const Index::Pod*> Index::PodsMatching(const std::string& ns,
                                                   const LabelSelector& selector,
                                                   bool empty_matches_all) const {
  std::vector<const Pod*> out;
  if (selector.Empty() && !empty_matches_all) return out;
  const std::vector<size_t>* candidates = nullptr;
  if (!selector.labels.empty()) {
    // The pods that carry one of the wanted labels; the rest of the selector is checked below.
    auto by_ns = pods_by_label_.find(ns);
    if (by_ns == pods_by_label_.end()) return out;
    for (const auto& [k, v] : selector.labels) {
      auto it = by_ns->second.find(k + "=" + v);
      if (it == by_ns->second.end()) return out;
      if (candidates == nullptr || it->second.size() < candidates->size()) candidates = &it->second;
    }
  } else {
    auto it = pods_by_ns_.find(ns);
    if (it == pods_by_ns_.end()) return out;
    candidates = &it->second;
  }
  for (size_t i : *candidates)
    if (selector.Matches(pods_[i].labels)) out.push_back(&pods_[i]);
  return out;
}

bool Index::Read(std::string_view resource) const { return snapshot_.Items(resource) != nullptr; }

bool Index::Has(std::string_view resource, const std::string& path) const {
  return Find(resource, path) != nullptr;
}

const json::object* Index::Find(std::string_view resource, const std::string& path) const {
  auto it = by_path_.find(resource);
  if (it == by_path_.end()) return nullptr;
  auto found = it->second.find(path);
  return found == it->second.end() ? nullptr : found->second;
}

std::vector<const json::object*> Index::JobsOf(const std::string& uid) const {
  auto it = jobs_by_owner_.find(uid);
  return it == jobs_by_owner_.end() ? std::vector<const json::object*>{} : it->second;
}

void Findings::Add(int level, const std::string& code, const std::string& text,
                   const std::string& group) {
  issues.push_back(Issue{group, gvr_, level, "[" + code + "] " + text});
  worst_ = std::max(worst_, level);
}

void Findings::Unchecked(const std::string& resource) {
  const std::string text = "[ZX010] Not checked against " + resource;
  for (const auto& i : issues)
    if (i.Message.rfind(text + ":", 0) == 0) return;
  Add(kLevelWarning, "ZX010", "Not checked against " + resource + ": the list could not be read");
}

void RunChecks(const std::string& resource, const json::object& obj, const Index& index,
               Findings& found) {
  if (resource == "pods") return CheckPod(obj, index, found);
  if (resource == "deployments" || resource == "statefulsets" || resource == "daemonsets" ||
      resource == "replicasets")
    return CheckWorkload(resource, obj, index, found);
  if (resource == "services") return CheckService(obj, index, found);
  if (resource == "nodes") return CheckNode(obj, index, found);
  if (resource == "namespaces") return CheckNamespace(obj, found);
  if (resource == "persistentvolumes") return CheckVolume(obj, found);
  if (resource == "persistentvolumeclaims") return CheckClaim(obj, found);
  if (resource == "configmaps") return CheckConfigMap(obj, index, found);
  if (resource == "secrets") return CheckSecret(obj, index, found);
  if (resource == "serviceaccounts") return CheckServiceAccount(obj, index, found);
  if (resource == "rolebindings" || resource == "clusterrolebindings")
    return CheckBinding(obj, index, found);
  if (resource == "ingresses") return CheckIngress(obj, index, found);
  if (resource == "horizontalpodautoscalers") return CheckAutoscaler(obj, index, found);
  if (resource == "poddisruptionbudgets") return CheckBudget(obj, index, found);
  if (resource == "cronjobs") return CheckCronJob(obj, index, found);
  if (resource == "networkpolicies") return CheckNetworkPolicy(obj, index, found);
}

}  // namespace zephranox::extensions
