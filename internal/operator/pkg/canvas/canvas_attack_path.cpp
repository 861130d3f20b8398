// The attack-path additions of the canvas: containers and images, services, ingresses,
// configuration, and a custom resource's account, binding and role chain.
#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include <boost/json/array.hpp>

#include "pkg/canvas/canvas_builder.h"
#include "zx/kube/api_path.h"

namespace zephranox::canvas::detail {

// ---------------------------------------------------------------------------------------------
// Attack path

void Canvas::AddContainerNodes(const std::string& podNodeID) {
  // A pod without an object entry gets no container or image nodes, so the pod has to be on the
  // canvas before this call.
  auto it = objects_.find(podNodeID);
  if (it == objects_.end()) return;
  // A copy, like the object pointer below, so neither depends on the map entry while the loop
  // runs.
  const Ident pod = it->second.first;
  // Held here: the object outlives the map's entry while nodes are added below.
  const std::shared_ptr<const json::object> obj = it->second.second;
  const json::array* containers = ArrayAt(*obj, {"spec", "containers"});
  if (!containers) return;
  const json::array& list = *containers;
  const std::string namePart = CanvasNamePart(pod, home_);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json::object* c = list[i].if_object();
    if (!c) continue;
    const std::string name = TextAt(*c, {"name"}), image = TextAt(*c, {"image"});
    Node cn;
    // The list index keeps ids distinct within a pod and still counts entries that are skipped for
    // not being objects. Container "app" first in pod "web-0" of the home namespace gives
    // "container-web-0-app-0"; the same pod in another namespace "ops" gives
    // "container-ops/web-0-app-0".
    cn.ID = "container-" + namePart + "-" + name + "-" + std::to_string(i);
    cn.Type = "container";
    cn.Data = {{"name", name},
               {"image", image},
               {"podName", pod.ResourceName},
               {"namespace", pod.Namespace}};
    // Copied out first because cn is moved into the node list, while the edges below still need
    // its id.
    const std::string cid = cn.ID;
    if (!Has(cid)) {
      // The size before the push is the position the new node takes, so this line has to precede
      // the push_back.
      index_[cid] = g_.Nodes.size();
      g_.Nodes.push_back(std::move(cn));
    }
    Link(podNodeID, cid, "contains");
    Node in;
    // The id comes from the image text alone, so containers running the same image share one node.
    // That node's "container" field keeps the name of the first container that created it; the
    // others show only through their "uses" edges.
    in.ID = "image-" + Hex(image);
    in.Type = "image";
    in.Data = {{"image", image}, {"container", name}};
    const std::string iid = in.ID;
    if (!Has(iid)) {
      index_[iid] = g_.Nodes.size();
      g_.Nodes.push_back(std::move(in));
    }
    Link(cid, iid, "uses");
  }
}

// Finds the pods behind a workload. A deployment is resolved in two steps, through its replica
// sets; jobs, daemon sets and stateful sets are asked for directly. Any other type gives an empty
// list, not an error, so callers then simply match nothing.
Task<zx::Result<IdentList>> Canvas::ResourcePods(const Ident& id) {
  const std::string& t = id.ResourceType;
  if (t == "deployments") {
    auto sets = co_await FindReplicaSets(id);
    if (!sets) co_return sets.error();
    IdentList out;
    // A replica set whose pods cannot be found is passed over and the others still count, whereas
    // failing to find the replica sets themselves fails the whole call.
    for (const Ident& rs : *sets)
      if (auto pods = co_await FindPods(rs))
        for (Ident& p : *pods) out.push_back(std::move(p));
    co_return out;
  }
  if (t == "jobs" || t == "daemonsets" || t == "statefulsets")
    co_return co_await FindControlledPods(id);
  co_return IdentList{};
}

// Returns one slot per requested pod, in the same order. Pods already on the canvas are copied
// from there and only the rest are read; a slot stays empty when its read fails, so callers must
// test each one.
Task<std::vector<std::optional<json::object>>> Canvas::PodObjects(const IdentList& pods) {
  std::vector<std::optional<json::object>> out(pods.size());
  IdentList toRead;
  std::vector<std::size_t> where;
  for (std::size_t i = 0; i < pods.size(); ++i) {
    auto it = objects_.find(IdOf(pods[i]));
    if (it != objects_.end()) {
      out[i] = *it->second.second;
    } else {
      // The two lists grow together, so where[k] is the slot for toRead[k]. With pods a, b, c and
      // only b on the canvas, toRead is a, c and where is 0, 2, so the second read lands in slot
      // 2. This relies on GetAll answering in request order.
      toRead.push_back(pods[i]);
      where.push_back(i);
    }
  }
  auto read = co_await r_.GetAll(toRead);
  for (std::size_t k = 0; k < read.size(); ++k)
    if (read[k]) out[where[k]] = std::move(*read[k]);
  co_return out;
}

Task<Status> Canvas::AttackPath() {
  // Services must come first, because Ingresses links only to service nodes already on the canvas.
  // A failure here ends the additions, while Ingresses reports none and configuration is still
  // tried after it.
  if (Status s = co_await Services(); !s) co_return s;
  co_await Ingresses();
  co_return co_await ConfigResources();
}

// Adds the services whose selector matches at least one pod of the requested workload and ties
// them to the workload's own node, not to the pods. Failing to list services or to resolve the
// pods is returned to the caller.
Task<Status> Canvas::Services() {
  auto services = co_await r_.List(Kind("", "v1", "services"), req_.Namespace);
  if (!services) co_return services.error();
  auto pods = co_await ResourcePods(req_);
  if (!pods) co_return pods.error();
  auto objects = co_await PodObjects(*pods);
  const std::string mainID = IdOf(req_);
  IdentList matched;
  for (const json::value& svc : **services) {
    StringMapRead selector = StringMapAt(svc, {"spec", "selector"});
    // A service without a selector chooses no pods by itself, so it cannot be matched this way.
    if (!selector.found || selector.values.empty()) continue;
    for (const auto& pod : objects) {
      if (!pod) continue;
      if (SelectorMatches(selector.values, StringMapAt(*pod, {"metadata", "labels"}).values)) {
        matched.push_back(
            {req_.Namespace, "", "v1", "services", TextAt(svc, {"metadata", "name"})});
        // One matching pod is enough; going on would enter the service once per pod.
        break;
      }
    }
  }
  co_await AddAll(mainID, matched, "exposes", true);
  co_return zx::Ok();
}

// Adds only those ingresses that route to a service already on the canvas. It returns no status:
// if neither API version can be listed, the canvas just has no ingresses.
Task<void> Canvas::Ingresses() {
  GVR gvr{"networking.k8s.io", "v1", "ingresses"};
  auto items = co_await r_.List(gvr, req_.Namespace);
  if (!items) {
    // The older group is tried only when the first list fails, not when it is empty. Reassigning
    // gvr matters, since the ingress identifiers below carry the group and version that answered.
    gvr = {"extensions", "v1beta1", "ingresses"};
    items = co_await r_.List(gvr, req_.Namespace);
    if (!items) co_return;
  }
  // The service nodes of the canvas by name, in node order (a later one of a name wins).
  std::map<std::string, std::string> services;
  for (const Node& n : g_.Nodes) {
    if (n.Type != "resource") continue;
    const json::value* t = n.Data.if_contains("resourceType");
    const json::value* name = n.Data.if_contains("resourceName");
    if (t && t->is_string() && t->get_string() == "services" && name && name->is_string())
      services[std::string(name->get_string())] = n.ID;
  }
  for (const json::value& ing : **items) {
    // The service names its rules and its default backend give, in order.
    std::vector<std::string> named;
    // networking.k8s.io/v1 nests the name under "service", while the older shape has a flat
    // "serviceName"; both are read whichever version answered.
    auto backendName = [](const json::value& backend) {
      std::string n = TextAt(backend, {"service", "name"});
      return n.empty() ? TextAt(backend, {"serviceName"}) : n;
    };
    // The default backend is "defaultBackend" in the v1 spec and "backend" in the older one.
    for (const char* key : {"defaultBackend", "backend"})
      if (const json::value* b = Field(ing, {"spec", key}); b && b->is_object())
        named.push_back(backendName(*b));
    if (const json::array* rules = ArrayAt(ing, {"spec", "rules"})) {
      for (const json::value& rule : *rules) {
        const json::array* paths = ArrayAt(rule, {"http", "paths"});
        if (!paths) continue;
        for (const json::value& p : *paths)
          if (const json::value* b = Field(p, {"backend"}); b && b->is_object())
            named.push_back(backendName(*b));
      }
    }
    std::vector<std::string> targets;
    for (const std::string& n : named) {
      auto it = services.find(n);
      if (it == services.end()) continue;
      // Several paths often lead to one service, and it should get one edge. Names web, web, api
      // with only web on the canvas leave a single target.
      if (std::find(targets.begin(), targets.end(), it->second) == targets.end())
        targets.push_back(it->second);
    }
    if (targets.empty()) continue;
    const Ident ingress{req_.Namespace, gvr.group, gvr.version, "ingresses",
                        TextAt(ing, {"metadata", "name"})};
    auto ingID = co_await Add(ingress);
    if (!ingID) continue;
    for (const std::string& t : targets) Link(*ingID, t, "routes-to");
  }
}

// Gathers the config maps and secrets the workload's pods refer to, from two places: pod volumes
// and the envFrom entries of spec.containers. Each name is kept once across all pods.
Task<Status> Canvas::ConfigResources() {
  auto pods = co_await ResourcePods(req_);
  if (!pods) co_return pods.error();
  auto objects = co_await PodObjects(*pods);
  // Names in the order first met.
  std::vector<std::string> configMaps, secrets;
  auto note = [](std::vector<std::string>& set, const json::value* name) {
    if (!name || !name->is_string()) return;
    std::string n(name->get_string());
    if (std::find(set.begin(), set.end(), n) == set.end()) set.push_back(n);
  };
  for (const auto& pod : objects) {
    if (!pod) continue;
    if (const json::array* volumes = ArrayAt(*pod, {"spec", "volumes"}))
      for (const json::value& v : *volumes) {
        note(configMaps, Field(v, {"configMap", "name"}));
        // A secret volume names its secret in "secretName", unlike the "name" used by config map
        // volumes and by both envFrom references.
        note(secrets, Field(v, {"secret", "secretName"}));
      }
    if (const json::array* containers = ArrayAt(*pod, {"spec", "containers"}))
      for (const json::value& c : *containers)
        if (const json::array* envFrom = ArrayAt(c, {"envFrom"}))
          for (const json::value& e : *envFrom) {
            note(configMaps, Field(e, {"configMapRef", "name"}));
            note(secrets, Field(e, {"secretRef", "name"}));
          }
  }
  // One list per kind, matched here, rather than a GET per name; metadata is all their nodes
  // show.
  if (!configMaps.empty())
    (void)co_await r_.List(Kind("", "v1", "configmaps"), req_.Namespace, "", "", true);
  if (!secrets.empty())
    (void)co_await r_.List(Kind("", "v1", "secrets"), req_.Namespace, "", "", true);
  // The results of both lists are dropped, failures included, so the names collected from the pods
  // go on to AddAll either way.
  const std::string mainID = IdOf(req_);
  IdentList cms, ss;
  for (const std::string& n : configMaps)
    cms.push_back({req_.Namespace, "", "v1", "configmaps", n});
  for (const std::string& n : secrets) ss.push_back({req_.Namespace, "", "v1", "secrets", n});
  co_await AddAll(mainID, cms, "configures", true);
  co_await AddAll(mainID, ss, "provides-secrets", true);
  co_return zx::Ok();
}

Task<void> Canvas::CustomResourceChain() {
  // The pods on the canvas, whichever step added them.
  std::vector<std::pair<std::string, Ident>> pods;
  for (const Node& n : g_.Nodes) {
    // Nodes without an object entry, such as containers and images, are skipped here. Ids and
    // identifiers are copied out because the node list grows during the steps below.
    auto it = objects_.find(n.ID);
    if (it != objects_.end() && it->second.first.ResourceType == "pods")
      pods.emplace_back(n.ID, it->second.first);
  }
  // The working sets, walked in insertion order.
  IdentList accounts, roleBindings, clusterRoleBindings, roles, clusterRoles;
  // True only for a new entry. Callers use that to resolve a binding's role once, even when
  // several pods or accounts lead to the same binding.
  auto enter = [](IdentList& set, Ident id) {
    if (std::find(set.begin(), set.end(), id) != set.end()) return false;
    set.push_back(std::move(id));
    return true;
  };
  for (const auto& [podID, pod] : pods) {
    const json::object& obj = *objects_.at(podID).second;
    Ident sa{pod.Namespace, "", "v1", "serviceaccounts", FetchedAccount(obj)};
    enter(accounts, sa);
    // A failed lookup of bindings or of a role only shortens the chain; the remaining pods are
    // still followed. A role binding may refer to a role or a cluster role, hence the choice of
    // set below.
    if (auto rbs = co_await FindBindingsForServiceAccount(sa, false))
      for (const Ident& b : *rbs)
        if (enter(roleBindings, b))
          if (auto role = co_await GetRoleFromBinding(b))
            enter(role->ResourceType == "clusterroles" ? clusterRoles : roles, *role);
    // A cluster role binding can refer only to a cluster role, so no choice of set is needed.
    if (auto crbs = co_await FindBindingsForServiceAccount(sa, true))
      for (const Ident& b : *crbs)
        if (enter(clusterRoleBindings, b))
          if (auto role = co_await GetRoleFromBinding(b)) enter(clusterRoles, *role);
  }
  // Accounts, with an edge from each pod that runs under one.
  for (const Ident& sa : accounts) {
    auto saID = co_await Add(sa);
    if (!saID) continue;
    for (const auto& [podID, pod] : pods)
      if (pod.Namespace == sa.Namespace &&
          FetchedAccount(*objects_.at(podID).second) == sa.ResourceName)
        Link(podID, *saID, "uses-account");
  }
  // Bindings, with an edge to each account node their subjects name.
  auto bindings = [&](const IdentList& set, bool cluster) -> Task<void> {
    // This lambda is a coroutine that captures by reference, so each call must be awaited while
    // the enclosing frame and the lambda itself are alive, as both calls below do.
    for (const Ident& b : set) {
      auto bID = co_await Add(b);
      if (!bID) continue;
      const json::array* subjects = ArrayAt(*objects_.at(*bID).second, {"subjects"});
      if (!subjects) continue;
      for (const Ident& sa : accounts)
        for (const json::value& s : *subjects)
          if (const json::object* o = s.if_object();
              o && SubjectNames(*o, b.Namespace, cluster, sa.Namespace, sa.ResourceName)) {
            // One edge per account is enough, even if the subjects name it twice.
            Link(*bID, IdOf(sa), "binds-to");
            break;
          }
    }
  };
  co_await bindings(roleBindings, false);
  co_await bindings(clusterRoleBindings, true);
  // Roles, with an edge to each binding node whose roleRef names them.
  auto permits = [&](const std::string& roleID, const Ident& role, const IdentList& set) {
    const bool cluster = role.ResourceType == "clusterroles";
    for (const Ident& b : set) {
      // Bindings are looked up among the canvas objects, so they must be added before the roles;
      // one that could not be added gets no edge.
      auto it = objects_.find(IdOf(b));
      if (it == objects_.end()) continue;
      const json::object& obj = *it->second.second;
      if (TextAt(obj, {"roleRef", "name"}) != role.ResourceName) continue;
      const std::string kind = TextAt(obj, {"roleRef", "kind"});
      // A cluster role needs the kind to be exactly "ClusterRole". A namespaced role takes any
      // other kind but must share the binding's namespace: role "reader" in "a" is linked to a
      // binding in "a", not to one in "b" that names its own "reader".
      if (cluster ? kind != "ClusterRole"
                  : (kind == "ClusterRole" || b.Namespace != role.Namespace))
        continue;
      Link(roleID, it->first, "permits");
    }
  };
  for (const Ident& role : roles)
    if (auto rID = co_await Add(role)) permits(*rID, role, roleBindings);
  for (const Ident& role : clusterRoles)
    if (auto rID = co_await Add(role)) {
      // A cluster role can be granted through both kinds of binding, so both sets are checked; a
      // namespaced role above needs only the role bindings.
      permits(*rID, role, roleBindings);
      permits(*rID, role, clusterRoleBindings);
    }
}

}  // namespace zephranox::canvas::detail
