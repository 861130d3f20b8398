// The lint checks of objects that refer to others: role bindings, ingresses, autoscalers,
// disruption budgets, cron jobs and network policies.
#include "pkg/extensions/check_reads.h"

#include <map>

namespace zephranox::extensions {

using namespace check_reads;

// --- RBAC, ingresses, autoscaling, budgets, cron jobs, network policies ---

void CheckBinding(const json::object& b, const Index& idx, Findings& f) {
  // A binding is checked in two independent parts, its role and then its subjects. An unread role
  // list is noted as unchecked and does not keep the subjects from being checked.
  const std::string ns = Str(Obj(&b, "metadata"), "namespace");
  const json::object* ref = Obj(&b, "roleRef");
  const std::string kind = Str(ref, "kind"), name = Str(ref, "name");
  const bool cluster = kind == "ClusterRole";
  // Cluster roles have no namespace and are looked up by bare name; any other kind is looked up as
  // a role in the binding's own namespace. A RoleBinding in "dev" to the Role "view" needs the
  // entry Join("dev", "view").
  const char* roles = cluster ? "clusterroles" : "roles";
  if (!idx.Read(roles))
    f.Unchecked(roles);
  else if (!idx.Has(roles, cluster ? name : Join(ns, name)))
    f.Add(kLevelError, "ZX190", "Refers to the missing " + kind + " \"" + name + "\"");
  Each(&b, "subjects", [&](const json::object& s) {
    // Users and groups are not stored as Kubernetes objects, so there is nothing to look them up
    // in. The return leaves only this subject; the next one is still checked.
    if (Str(&s, "kind") != "ServiceAccount") return;
    if (!idx.Read("serviceaccounts")) return f.Unchecked("serviceaccounts");
    std::string sns = Str(&s, "namespace");
    // A subject without a namespace is taken to live in the binding's.
    if (sns.empty()) sns = ns;
    const std::string path = Join(sns, Str(&s, "name"));
    if (!idx.Has("serviceaccounts", path))
      f.Add(kLevelWarning, "ZX191", "Subject service account \"" + path + "\" is missing");
  });
}

namespace {

void CheckIngressBackend(const json::object* backend, const std::string& ns, const Index& idx,
                         Findings& f) {
  const json::object* svc = Obj(backend, "service");
  // An absent backend, or one that points to something other than a service, has nothing to check
  // here.
  if (svc == nullptr) return;
  // An unread list must not look like a missing service, so this comes before the lookup.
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
    // A port name, when given, wins over the number. The fallbacks differ on purpose of the
    // comparison: 0 for the backend and -1 for the service, so two absent numbers never match.
    // With a backend number of 8080 and service ports 80 and 443, ok stays false and ZX201 names
    // port 8080.
    ok = ok || (!pname.empty() ? Str(&p, "name") == pname : Int(&p, "port").value_or(-1) == pnum);
  });
  if (!ok)
    f.Add(kLevelWarning, "ZX201",
          "Backend service \"" + name + "\" has no port " +
              (pname.empty() ? std::to_string(pnum) : pname));
}

}  // namespace

void CheckIngress(const json::object& ing, const Index& idx, Findings& f) {
  const std::string ns = Str(Obj(&ing, "metadata"), "namespace");
  const json::object* spec = Obj(&ing, "spec");
  // Backends come first, since an unread class list ends the method further down and would
  // otherwise hide their findings.
  CheckIngressBackend(Obj(spec, "defaultBackend"), ns, idx, f);
  Each(spec, "rules", [&](const json::object& rule) {
    Each(Obj(&rule, "http"), "paths",
         [&](const json::object& p) { CheckIngressBackend(Obj(&p, "backend"), ns, idx, f); });
  });
  if (!idx.Read("ingressclasses")) return f.Unchecked("ingressclasses");
  // The spec field wins; the annotation, the older way to name a class, is read only when the
  // field is empty.
  std::string cls = Str(spec, "ingressClassName");
  if (cls.empty())
    cls = Str(Obj(Obj(&ing, "metadata"), "annotations"), "kubernetes.io/ingress.class");
  if (cls.empty()) {
    // An ingress without a class is fine as long as the cluster has a default one to take it.
    if (!idx.HasDefaultIngressClass())
      f.Add(kLevelWarning, "ZX202", "No ingress class, and the cluster has no default class");
  } else if (!idx.Has("ingressclasses", cls)) {
    f.Add(kLevelWarning, "ZX203", "Ingress class \"" + cls + "\" is missing");
  }
}

namespace {

// Maps the kind in a scale target to the resource name its list is indexed under. The map is
// static, so iterators into it stay valid after the call.
const std::map<std::string, std::string>& ScaleTargets() {
  static const std::map<std::string, std::string> kinds = {{"Deployment", "deployments"},
                                                           {"StatefulSet", "statefulsets"},
                                                           {"ReplicaSet", "replicasets"}};
  return kinds;
}

}  // namespace

void CheckAutoscaler(const json::object& hpa, const Index& idx, Findings& f) {
  const std::string ns = Str(Obj(&hpa, "metadata"), "namespace");
  const json::object* ref = Obj(Obj(&hpa, "spec"), "scaleTargetRef");
  const std::string kind = Str(ref, "kind"), name = Str(ref, "name");
  auto it = ScaleTargets().find(kind);
  // An autoscaler may also target other kinds, such as custom resources. Those are passed over
  // without a finding, because no list here could show whether they exist.
  if (it == ScaleTargets().end()) return;
  if (!idx.Read(it->second)) return f.Unchecked(it->second);
  if (!idx.Has(it->second, Join(ns, name)))
    f.Add(kLevelError, "ZX210", "Scale target " + kind + " \"" + name + "\" is missing");
}

void CheckBudget(const json::object& pdb, const Index& idx, Findings& f) {
  // Without the pod list each selector would seem to match nothing, and every budget would get
  // ZX211.
  if (!idx.PodsRead()) return f.Unchecked("pods");
  const std::string ns = Str(Obj(&pdb, "metadata"), "namespace");
  const json::object* spec = Obj(&pdb, "spec");
  const LabelSelector sel = SelectorOf(spec != nullptr ? spec->if_contains("selector") : nullptr);
  if (idx.PodsMatching(ns, sel, true).empty())
    f.Add(kLevelWarning, "ZX211", "Selector matches no pods");
}

void CheckCronJob(const json::object& cj, const Index& idx, Findings& f) {
  // Suspension is read from the cron job itself, so it is reported even when the jobs could not be
  // listed.
  if (Bool(Obj(&cj, "spec"), "suspend").value_or(false))
    f.Add(kLevelInfo, "ZX220", "Cron job is suspended");
  if (!idx.Read("jobs")) return f.Unchecked("jobs");
  const json::object* last = nullptr;
  std::string last_time;
  for (const json::object* job : idx.JobsOf(Str(Obj(&cj, "metadata"), "uid"))) {
    const std::string t = Str(Obj(job, "metadata"), "creationTimestamp");
    // Finds the newest job by comparing timestamps as text, which works because Kubernetes writes
    // them in UTC with a fixed width: on one day "T09:59:00Z" sorts before "T10:00:00Z". The null
    // test lets the first job in even if its timestamp is empty; on a tie the earlier one in the
    // list stays.
    if (last == nullptr || t > last_time) {
      last = job;
      last_time = t;
    }
  }
  // Only the newest job counts: a failure followed by a success gives no finding, nor does a
  // newest job that is still running.
  if (last != nullptr && ConditionStatus(Obj(last, "status"), "Failed") == "True")
    f.Add(kLevelError, "ZX221", "Last job \"" + Str(Obj(last, "metadata"), "name") + "\" failed");
}

void CheckNetworkPolicy(const json::object& np, const Index& idx, Findings& f) {
  const std::string ns = Str(Obj(&np, "metadata"), "namespace");
  const json::object* spec = Obj(&np, "spec");
  const LabelSelector sel =
      SelectorOf(spec != nullptr ? spec->if_contains("podSelector") : nullptr);
  // Decided before the pod list is consulted, so a policy for the whole namespace is not noted as
  // unchecked when pods are unread.
  if (sel.Empty()) return;  // every pod of the namespace
  if (!idx.PodsRead()) return f.Unchecked("pods");
  if (idx.PodsMatching(ns, sel).empty())
    f.Add(kLevelWarning, "ZX230", "Pod selector matches no pods");
}

}  // namespace zephranox::extensions
