// The finders of the canvas: the objects related to one object in one fixed way.
#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include <boost/json/array.hpp>

#include "pkg/canvas/canvas_builder.h"
#include "zx/kube/api_path.h"

namespace zephranox::canvas::detail {

// ---------------------------------------------------------------------------------------------
// Finders

Task<zx::Result<IdentList>> Canvas::FindReplicaSets(const Ident& dep) {
  // The deployment itself is not read: its replica sets are picked from the namespace's list by
  // the kind and name in their owner references. A failed list is returned as the error, while a
  // deployment without replica sets gives an empty list.
  auto items = co_await r_.List(Kind("apps", "v1", "replicasets"), dep.Namespace);
  if (!items) co_return items.error();
  IdentList out;
  for (const json::value& v : **items) {
    const json::object* o = v.if_object();
    if (!o) continue;
    for (const json::object* ref : OwnerRefs(*o)) {
      if (TextAt(*ref, {"kind"}) == "Deployment" && TextAt(*ref, {"name"}) == dep.ResourceName) {
        out.push_back(
            {dep.Namespace, "apps", "v1", "replicasets", TextAt(*o, {"metadata", "name"})});
        // One matching reference is enough. Going on would add the same replica set again if a
        // second reference matched too.
        break;
      }
    }
  }
  co_return out;
}

// The common last step of FindPods and FindControlledPods, which differ only in how they learn the
// owner's uid. Matching by uid keeps out pods left by an earlier owner that had the same name.
Task<zx::Result<IdentList>> Canvas::PodsOwnedBy(const std::string& ns, const std::string& uid) {
  auto pods = co_await r_.List(Kind("", "v1", "pods"), ns);
  if (!pods) co_return pods.error();
  IdentList out;
  // An empty uid must not reach the comparison below, where a reference whose uid text is empty
  // would count as a match. The list is read before this test, so a failed list is reported in
  // either case.
  if (uid.empty()) co_return out;
  for (const json::value& v : **pods) {
    const json::object* o = v.if_object();
    if (!o) continue;
    for (const json::object* ref : OwnerRefs(*o)) {
      if (TextAt(*ref, {"uid"}) == uid) {
        out.push_back(PodIdent(ns, TextAt(*o, {"metadata", "name"})));
        break;
      }
    }
  }
  co_return out;
}

Task<zx::Result<IdentList>> Canvas::FindPods(const Ident& rs) {
  // The replica set's uid from its list, which the replica set finder read already.
  auto sets = co_await r_.List(Kind("apps", "v1", "replicasets"), rs.Namespace);
  if (!sets) co_return sets.error();
  // Stays empty when the list holds no set of that name. PodsOwnedBy then answers with an empty
  // list, so a replica set that is gone is not an error here.
  std::string uid;
  for (const json::value& v : **sets)
    if (TextAt(v, {"metadata", "name"}) == rs.ResourceName) uid = TextAt(v, {"metadata", "uid"});
  co_return co_await PodsOwnedBy(rs.Namespace, uid);
}

// Reads the owner itself for its uid, so it serves an owner of whatever kind the identifier names.
// Unlike in FindPods, an owner that cannot be read is an error.
Task<zx::Result<IdentList>> Canvas::FindControlledPods(const Ident& owner) {
  auto obj = co_await r_.Get(owner);
  if (!obj) co_return obj.error();
  const std::string uid = TextAt(*obj, {"metadata", "uid"});
  co_return co_await PodsOwnedBy(owner.Namespace, uid);
}

Task<zx::Result<IdentList>> Canvas::FindServicePods(const Ident& svc) {
  // Group, version and type are set here and not taken from `svc`, so only its namespace and name
  // matter.
  auto obj = co_await r_.Get(Ident(svc.Namespace, "", "v1", "services", svc.ResourceName));
  if (!obj) co_return obj.error();
  StringMapRead selector = StringMapAt(*obj, {"spec", "selector"});
  // A service without a readable selector is an error and not an empty list. The text ends in the
  // reason the map reader gave, or in "<nil>" when it gave none.
  if (!selector.found)
    co_return zx::Error("failed to get service selector: " +
                        (selector.error.empty() ? std::string("<nil>") : selector.error));
  auto pods = co_await r_.List(Kind("", "v1", "pods"), svc.Namespace);
  if (!pods) co_return pods.error();
  IdentList out;
  for (const json::value& v : **pods) {
    // The pod's labels may hold more than the selector asks for: app=web takes a pod labelled
    // app=web, x=y and leaves one labelled app=api. A selector that was found but is empty matches
    // no pod.
    if (SelectorMatches(selector.values, StringMapAt(v, {"metadata", "labels"}).values))
      out.push_back(PodIdent(svc.Namespace, TextAt(v, {"metadata", "name"})));
  }
  co_return out;
}

Task<zx::Result<IdentList>> Canvas::FindCronJobJobs(const Ident& cj) {
  // Works as FindReplicaSets does, by owner kind and name, so the cron job is not read and its uid
  // is not compared.
  auto items = co_await r_.List(Kind("batch", "v1", "jobs"), cj.Namespace);
  if (!items) co_return items.error();
  IdentList out;
  for (const json::value& v : **items) {
    const json::object* o = v.if_object();
    if (!o) continue;
    for (const json::object* ref : OwnerRefs(*o)) {
      if (TextAt(*ref, {"kind"}) == "CronJob" && TextAt(*ref, {"name"}) == cj.ResourceName) {
        out.push_back({cj.Namespace, "batch", "v1", "jobs", TextAt(*o, {"metadata", "name"})});
        break;
      }
    }
  }
  co_return out;
}

Task<zx::Result<IdentList>> Canvas::FindEndpointSlices(const Ident& svc) {
  // Slices are tied to their service by this well-known label; their own names are generated and
  // cannot be derived from the service's. A name the selector builder refuses ends the search
  // before anything is listed.
  auto selector =
      zx::kube::LabelSelector().Equals("kubernetes.io/service-name", svc.ResourceName).Build();
  if (!selector) co_return selector.error();
  auto items =
      co_await r_.List(Kind("discovery.k8s.io", "v1", "endpointslices"), svc.Namespace, *selector);
  if (!items) co_return items.error();
  IdentList out;
  for (const json::value& v : **items)
    out.push_back({TextAt(v, {"metadata", "namespace"}), "discovery.k8s.io", "v1", "endpointslices",
                   TextAt(v, {"metadata", "name"})});
  co_return out;
}

Task<zx::Result<IdentList>> Canvas::FindPodsUsingServiceAccount(const Ident& sa) {
  auto pods = co_await r_.List(Kind("", "v1", "pods"), sa.Namespace);
  if (!pods) co_return pods.error();
  IdentList out;
  for (const json::value& v : **pods) {
    const json::object* o = v.if_object();
    // These pods come from a list, so the account is read with the list variant of the two account
    // readers and not with FetchedAccount.
    if (o && ListedAccount(*o) == sa.ResourceName)
      out.push_back(
          PodIdent(TextAt(*o, {"metadata", "namespace"}), TextAt(*o, {"metadata", "name"})));
  }
  co_return out;
}

namespace {
// Filters a list of bindings for the three finders below. Kind and name are compared together
// because a Role and a ClusterRole may share a name. `cluster` must say which list `items` came
// from: it decides the type of the results and leaves their namespace empty.
IdentList BindingsWithRoleRef(const json::array& items, const char* kind, const std::string& name,
                              bool cluster) {
  IdentList out;
  for (const json::value& v : items) {
    if (TextAt(v, {"roleRef", "kind"}) == kind && TextAt(v, {"roleRef", "name"}) == name)
      out.push_back({cluster ? "" : TextAt(v, {"metadata", "namespace"}), kRbac, "v1",
                     cluster ? "clusterrolebindings" : "rolebindings",
                     TextAt(v, {"metadata", "name"})});
  }
  return out;
}
}  // namespace

Task<zx::Result<IdentList>> Canvas::FindRoleBindingsForRole(const Ident& role) {
  // A Role can be referred to only by role bindings of its own namespace, so this one list is
  // enough.
  auto items = co_await r_.List(Kind(kRbac, "v1", "rolebindings"), role.Namespace);
  if (!items) co_return items.error();
  co_return BindingsWithRoleRef(**items, "Role", role.ResourceName, false);
}

Task<zx::Result<IdentList>> Canvas::FindRoleBindingsForClusterRole(const Ident& cr) {
  // A role binding in whichever namespace may refer to a cluster role, so the namespaces are
  // listed first and then the role bindings of one after another.
  auto namespaces = co_await r_.List(Kind("", "v1", "namespaces"), "");
  if (!namespaces) co_return namespaces.error();
  IdentList out;
  for (const json::value& ns : **namespaces) {
    const std::string name = TextAt(ns, {"metadata", "name"});
    auto items = co_await r_.List(Kind(kRbac, "v1", "rolebindings"), name);
    // A namespace whose bindings cannot be listed is passed over, so the result may be partial.
    // Only a failure to list the namespaces themselves is an error.
    if (!items) continue;
    // The returned vector lives until the loop ends, so its elements can be moved out of it.
    for (Ident& b : BindingsWithRoleRef(**items, "ClusterRole", cr.ResourceName, false))
      out.push_back(std::move(b));
  }
  co_return out;
}

Task<zx::Result<IdentList>> Canvas::FindClusterRoleBindingsForClusterRole(const Ident& cr) {
  auto items = co_await r_.List(Kind(kRbac, "v1", "clusterrolebindings"), "");
  if (!items) co_return items.error();
  co_return BindingsWithRoleRef(**items, "ClusterRole", cr.ResourceName, true);
}

Task<zx::Result<IdentList>> Canvas::FindServiceAccountsForBinding(const Ident& binding,
                                                                  bool cluster) {
  // The type follows from `cluster` and not from the identifier passed in. Cluster role bindings
  // have no namespace, so it is left empty for them.
  const Ident named(cluster ? "" : binding.Namespace, kRbac, "v1",
                    cluster ? "clusterrolebindings" : "rolebindings", binding.ResourceName);
  auto obj = co_await r_.Get(named);
  if (!obj) co_return obj.error();
  IdentList out;
  const json::array* subjects = ArrayAt(*obj, {"subjects"});
  // A binding without subjects is valid and gives an empty list.
  if (!subjects) co_return out;
  for (const json::value& s : *subjects) {
    const json::object* o = s.if_object();
    if (!o || TextAt(*o, {"kind"}) != "ServiceAccount") continue;
    std::string name = TextAt(*o, {"name"}), ns = TextAt(*o, {"namespace"});
    if (name.empty()) continue;
    // A cluster role binding has no namespace to fall back on, so a subject without one is
    // dropped. In a role binding of team-a the same subject, named ci, becomes the account
    // team-a/ci.
    if (cluster && ns.empty()) continue;
    if (ns.empty()) ns = binding.Namespace;
    out.push_back({ns, "", "v1", "serviceaccounts", name});
  }
  co_return out;
}

// The reverse of FindServiceAccountsForBinding: it searches the subjects of the listed bindings
// for one account. For role bindings only those in the account's own namespace are listed.
Task<zx::Result<IdentList>> Canvas::FindBindingsForServiceAccount(const Ident& sa, bool cluster) {
  const Kind kind(kRbac, "v1", cluster ? "clusterrolebindings" : "rolebindings");
  const std::string ns = cluster ? "" : sa.Namespace;
  auto items = co_await r_.List(kind, ns);
  if (!items) co_return items.error();
  IdentList out;
  for (const json::value& v : **items) {
    const json::array* subjects = ArrayAt(v, {"subjects"});
    if (!subjects) continue;
    for (const json::value& s : *subjects) {
      const json::object* o = s.if_object();
      if (!o || TextAt(*o, {"kind"}) != "ServiceAccount" || TextAt(*o, {"name"}) != sa.ResourceName)
        continue;
      std::string ns = TextAt(*o, {"namespace"});
      // An empty subject namespace stands for the binding's own, which here is the listed one and
      // so the account's. In a cluster role binding the namespace has to be written out and equal.
      if (cluster ? ns != sa.Namespace : !(ns.empty() || ns == sa.Namespace)) continue;
      out.push_back({cluster ? "" : TextAt(v, {"metadata", "namespace"}), kRbac, "v1",
                     cluster ? "clusterrolebindings" : "rolebindings",
                     TextAt(v, {"metadata", "name"})});
      // A binding that names the account in two subjects is still added once.
      break;
    }
  }
  co_return out;
}

Task<zx::Result<Ident>> Canvas::GetRoleFromRoleBinding(const Ident& rb) {
  auto obj = co_await r_.Get(Ident(rb.Namespace, kRbac, "v1", "rolebindings", rb.ResourceName));
  if (!obj) co_return obj.error();
  const json::value* kind = Field(*obj, {"roleRef", "kind"});
  if (!kind || !kind->is_string()) co_return zx::Error("roleRef not found in rolebinding");
  const json::value* name = Field(*obj, {"roleRef", "name"});
  if (!name || !name->is_string()) co_return zx::Error("roleRef name not found in rolebinding");
  std::string k(kind->get_string()), n(name->get_string());
  // A Role lives in the namespace of its binding, while a ClusterRole has none. Other kinds are
  // refused below, since there is no resource type to read them as.
  if (k == "Role") co_return Ident{rb.Namespace, kRbac, "v1", "roles", n};
  if (k == "ClusterRole") co_return Ident{"", kRbac, "v1", "clusterroles", n};
  co_return zx::Error("unknown roleRef kind: " + k);
}

Task<zx::Result<Ident>> Canvas::GetClusterRoleFromClusterRoleBinding(const Ident& crb) {
  auto obj = co_await r_.Get(Ident("", kRbac, "v1", "clusterrolebindings", crb.ResourceName));
  if (!obj) co_return obj.error();
  // A cluster role binding can refer only to a ClusterRole, so a missing kind and a different one
  // share this error.
  if (TextAt(*obj, {"roleRef", "kind"}) != "ClusterRole")
    co_return zx::Error("roleRef not found or not a ClusterRole");
  const json::value* name = Field(*obj, {"roleRef", "name"});
  if (!name || !name->is_string())
    co_return zx::Error("roleRef name not found in clusterrolebinding");
  co_return Ident{"", kRbac, "v1", "clusterroles", std::string(name->get_string())};
}

Task<zx::Result<Ident>> Canvas::GetRoleFromBinding(const Ident& binding) {
  // The resource type is taken over from `binding`, so the one method reads role bindings and
  // cluster role bindings alike.
  auto obj = co_await r_.Get(
      Ident(binding.Namespace, kRbac, "v1", binding.ResourceType, binding.ResourceName));
  if (!obj) co_return obj.error();
  const json::value* kind = Field(*obj, {"roleRef", "kind"});
  if (!kind || !kind->is_string()) co_return zx::Error("roleRef not found in binding");
  const json::value* name = Field(*obj, {"roleRef", "name"});
  if (!name || !name->is_string()) co_return zx::Error("roleRef name not found in binding");
  if (kind->get_string() == "ClusterRole")
    co_return Ident{"", kRbac, "v1", "clusterroles", std::string(name->get_string())};
  co_return Ident{binding.Namespace, kRbac, "v1", "roles", std::string(name->get_string())};
}

Task<IdentList> Canvas::FindResourcesByOwnerUID(const std::string& uid, const std::string& ns) {
  // The order of this table is the order of the result, and an owned object of a type outside it
  // is not found. There is one list call per row.
  static const GVR kinds[] = {
      {"", "v1", "services"},
      {"apps", "v1", "deployments"},
      {"apps", "v1", "statefulsets"},
      {"apps", "v1", "daemonsets"},
      {"batch", "v1", "jobs"},
      {"batch", "v1", "cronjobs"},
      {"apps", "v1", "replicasets"},
      {"", "v1", "pods"},
      {"", "v1", "configmaps"},
      {"", "v1", "secrets"},
      {"", "v1", "serviceaccounts"},
      {"", "v1", "persistentvolumeclaims"},
      {"", "v1", "endpoints"},
      {"discovery.k8s.io", "v1", "endpointslices"},
      {"networking.k8s.io", "v1", "ingresses"},
      {"networking.k8s.io", "v1", "networkpolicies"},
      {"apps", "v1", "controllerrevisions"},
  };
  IdentList out;
  for (const GVR& gvr : kinds) {
    // Owner references are metadata; of config maps and secrets nothing else is ever shown.
    const bool metadataOnly =
        gvr.group.empty() && (gvr.resource == "configmaps" || gvr.resource == "secrets");
    auto items = co_await r_.List(gvr, ns, "", "", metadataOnly);
    // A type that cannot be listed is left out and the search goes on; the return type has no
    // place for an error.
    if (!items) continue;
    for (const json::value& v : **items) {
      const json::object* o = v.if_object();
      if (!o) continue;
      for (const json::object* ref : OwnerRefs(*o)) {
        if (TextAt(*ref, {"uid"}) == uid) {
          out.push_back({TextAt(*o, {"metadata", "namespace"}), gvr.group, gvr.version,
                         gvr.resource, TextAt(*o, {"metadata", "name"})});
          break;
        }
      }
    }
  }
  co_return out;
}

}  // namespace zephranox::canvas::detail
