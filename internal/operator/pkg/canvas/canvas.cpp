#include "pkg/canvas/canvas.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "pkg/canvas/graph_common.h"
#include "pkg/canvas/reader.h"
#include "pkg/utils/text_forms.h"
#include "zx/base/json.h"
#include "zx/kube/api_path.h"

namespace zephranox::canvas {

const zx::JsonSchema<ResourceIdentifier>& ResourceIdentifier::Schema() {
  static const zx::JsonSchema<ResourceIdentifier> schema =
      zx::JsonSchema<ResourceIdentifier>()
          .Field("namespace", &ResourceIdentifier::Namespace)
          .Field("group", &ResourceIdentifier::Group)
          .Field("version", &ResourceIdentifier::Version)
          .Field("resource_type", &ResourceIdentifier::ResourceType)
          .Field("resource_name", &ResourceIdentifier::ResourceName);
  return schema;
}

zx::Status CheckIdentifier(const ResourceIdentifier& id) {
  zx::kube::ApiPath path =
      zx::kube::ApiPath::For({id.Group, id.Version, id.ResourceType}, id.Namespace);
  path.Name(id.ResourceName);
  auto built = path.Build();
  if (!built) return built.error();
  return zx::Ok();
}

std::string CanvasNamePart(const ResourceIdentifier& id, const std::string& home) {
  if (id.Namespace.empty() || id.Namespace == home) return id.ResourceName;
  return id.Namespace + "/" + id.ResourceName;
}

std::string CanvasNodeID(const ResourceIdentifier& id, const std::string& home) {
  const std::string& t = id.ResourceType;
  return "node-" + (t.empty() ? std::string() : t.substr(0, t.size() - 1)) + "-" +
         CanvasNamePart(id, home);
}

std::vector<ResourceIdentifier> SortResourcesByHierarchy(
    const std::vector<ResourceIdentifier>& in) {
  auto rank = [](const std::string& t) {
    if (t == "services") return 1;
    if (t == "deployments" || t == "statefulsets" || t == "daemonsets" || t == "jobs" ||
        t == "cronjobs")
      return 2;
    if (t == "replicasets") return 3;
    if (t == "pods") return 4;
    if (t == "configmaps" || t == "secrets" || t == "serviceaccounts" ||
        t == "persistentvolumeclaims")
      return 5;
    if (t == "endpoints" || t == "endpointslices") return 6;
    if (t == "controllerrevisions") return 7;
    return 10;
  };
  std::vector<ResourceIdentifier> out = in;
  // Insertion sort: an entry moves left only past entries of a strictly higher rank.
  for (std::size_t i = 1; i < out.size(); ++i) {
    ResourceIdentifier cur = out[i];
    const int r = rank(cur.ResourceType);
    std::size_t j = i;
    while (j > 0 && rank(out[j - 1].ResourceType) > r) {
      out[j] = out[j - 1];
      --j;
    }
    out[j] = cur;
  }
  return out;
}

bool SelectorMatches(const std::map<std::string, std::string>& selector,
                     const std::map<std::string, std::string>& labels) {
  if (selector.empty()) return false;
  for (const auto& [k, v] : selector) {
    auto it = labels.find(k);
    if ((it == labels.end() ? std::string() : it->second) != v) return false;
  }
  return true;
}

std::string EncodeGraph(const GraphResponse& graph) {
  std::string out = "{\"nodes\":[";
  for (std::size_t i = 0; i < graph.Nodes.size(); ++i) {
    const Node& n = graph.Nodes[i];
    if (i) out += ',';
    out += "{\"id\":";
    zx::AppendJsonString(out, n.ID);
    out += ",\"type\":";
    zx::AppendJsonString(out, n.Type);
    out += ",\"data\":" + zx::SerializeJson(n.Data, zx::JsonOrder::kSorted) + "}";
  }
  out += "],\"edges\":[";
  for (std::size_t i = 0; i < graph.Edges.size(); ++i) {
    const Edge& e = graph.Edges[i];
    if (i) out += ',';
    out += "{\"id\":";
    zx::AppendJsonString(out, e.ID);
    out += ",\"source\":";
    zx::AppendJsonString(out, e.Source);
    out += ",\"target\":";
    zx::AppendJsonString(out, e.Target);
    out += ",\"type\":";
    zx::AppendJsonString(out, e.Type);
    out += ",\"label\":";
    zx::AppendJsonString(out, e.Label);
    out += "}";
  }
  out += "]}";
  return utils::EscapeJsonHtml(out);
}

namespace detail {

json::value LabelsOf(const json::object& obj) {
  StringMapRead labels = StringMapAt(obj, {"metadata", "labels"});
  if (!labels.found) return nullptr;
  json::object out;
  for (const auto& [k, v] : labels.values) out[k] = v;
  return out;
}

std::optional<std::chrono::system_clock::time_point> CreatedAt(const json::object& obj) {
  std::string ts = TextAt(obj, {"metadata", "creationTimestamp"});
  if (ts.empty()) return std::nullopt;
  return utils::ParseRfc3339Time(ts);
}

std::string CreatedAtText(const json::object& obj) {
  auto t = CreatedAt(obj);
  return t ? utils::TimeText(*t) : std::string(utils::kZeroTimeText);
}

std::vector<const json::object*> OwnerRefs(const json::object& obj) {
  std::vector<const json::object*> out;
  if (const json::array* refs = ArrayAt(obj, {"metadata", "ownerReferences"}))
    for (const json::value& r : *refs)
      if (const json::object* o = r.if_object()) out.push_back(o);
  return out;
}

}  // namespace detail

namespace {

using detail::OwnerRefs;
using GVR = zx::kube::GroupVersionResource;
using Ident = ResourceIdentifier;
using IdentList = std::vector<Ident>;
using Status = zx::Status;
template <class T>
using Task = asio::awaitable<T>;

bool BuiltinGroup(const std::string& g) {
  static const std::set<std::string> groups = {"",
                                               "apps",
                                               "batch",
                                               "extensions",
                                               "networking.k8s.io",
                                               "policy",
                                               "rbac.authorization.k8s.io",
                                               "storage.k8s.io",
                                               "autoscaling"};
  return groups.count(g) > 0;
}

const std::string kRbac = "rbac.authorization.k8s.io";

json::object ResourceStatus(const json::object& obj) {
  json::object status;
  if (const json::array* conds = ArrayAt(obj, {"status", "conditions"}))
    status["conditions"] = *conds;
  const json::object* st = ObjectAt(obj, {"status"});
  std::optional<json::object> replicas;
  if (st) replicas = *st;
  if (TextAt(obj, {"kind"}) == "Service") {
    if (!replicas) replicas = json::object();
    if (const json::value* t = Field(obj, {"spec", "type"}); t && t->is_string())
      (*replicas)["type"] = *t;
    if (const json::value* ip = Field(obj, {"spec", "clusterIP"}); ip && ip->is_string())
      (*replicas)["clusterIP"] = *ip;
    if (const json::array* ports = ArrayAt(obj, {"spec", "ports"})) (*replicas)["ports"] = *ports;
  }
  if (replicas) status["replicas"] = std::move(*replicas);
  if (auto created = detail::CreatedAt(obj))
    status["age"] = utils::AgeText(std::chrono::system_clock::now() - *created);
  return status;
}

Ident PodIdent(const std::string& ns, const std::string& name) {
  return {ns, "", "v1", "pods", name};
}

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The account of a pod as a list shows it, and as a fetch reads it.
std::string ListedAccount(const json::object& pod) {
  const json::value* name = Field(pod, {"spec", "serviceAccountName"});
  std::string account;
  if (name && name->is_string())
    account = std::string(name->get_string());
  else if (!name)
    account = TextAt(pod, {"spec", "serviceAccount"});
  return account.empty() ? "default" : account;
}

std::string FetchedAccount(const json::object& pod) {
  std::string a = TextAt(pod, {"spec", "serviceAccountName"});
  if (a.empty()) a = TextAt(pod, {"spec", "serviceAccount"});
  return a.empty() ? "default" : a;
}

// A subject of a binding naming the account `ns`/`name`: in a role binding an empty subject
// namespace means the binding's own.
bool SubjectNames(const json::object& subject, const std::string& bindingNs, bool clusterBinding,
                  const std::string& ns, const std::string& name) {
  if (TextAt(subject, {"kind"}) != "ServiceAccount" || TextAt(subject, {"name"}) != name)
    return false;
  std::string sns = TextAt(subject, {"namespace"});
  if (clusterBinding) return sns == ns;
  return (sns.empty() ? bindingNs : sns) == ns;
}

class Canvas {
 public:
  Canvas(Reader& reader, Ident requested, bool attackPath)
      : r_(reader), req_(std::move(requested)), home_(req_.Namespace), attack_(attackPath) {}

  Task<Status> Run();
  GraphResponse Take() { return std::move(g_); }

 private:
  std::string IdOf(const Ident& id) const { return CanvasNodeID(id, home_); }
  bool Has(const std::string& id) const { return index_.count(id) > 0; }

  void Append(Node node, const Ident& id, json::object obj) {
    index_[node.ID] = g_.Nodes.size();
    objects_[node.ID] = {id, std::move(obj)};
    g_.Nodes.push_back(std::move(node));
  }
  Node ResourceNode(const Ident& id, const json::object& obj) const {
    Node n;
    n.ID = IdOf(id);
    n.Type = "resource";
    n.Data["namespace"] = id.Namespace;
    n.Data["group"] = id.Group;
    n.Data["version"] = id.Version;
    n.Data["resourceType"] = id.ResourceType;
    n.Data["resourceName"] = id.ResourceName;
    n.Data["status"] = ResourceStatus(obj);
    n.Data["createdAt"] = detail::CreatedAtText(obj);
    n.Data["labels"] = detail::LabelsOf(obj);
    return n;
  }
  // An edge between two nodes of the canvas, once per source, target and label.
  void Link(const std::string& source, const std::string& target, const std::string& label) {
    if (!Has(source) || !Has(target)) return;
    if (!edgeSet_.emplace(source, target, label).second) return;
    Edge e;
    e.ID = "edge-" + std::to_string(g_.Edges.size() + 1);
    e.Source = source;
    e.Target = target;
    e.Label = label;
    g_.Edges.push_back(std::move(e));
  }
  // The node of an object (read now unless it is on the canvas already); none when it cannot
  // be read.
  Task<std::optional<std::string>> Add(const Ident& id) {
    std::string nid = IdOf(id);
    if (Has(nid)) co_return nid;
    auto obj = co_await r_.Get(id);
    if (!obj) co_return std::nullopt;
    Node node = ResourceNode(id, *obj);
    Append(std::move(node), id, std::move(*obj));
    co_return nid;
  }
  // Each object with an edge from `parent` (to it when `reverse`), in order; the reads run in
  // parallel first. With `containers`, each pod's container additions follow its node.
  Task<void> AddAll(const std::string& parent, const IdentList& ids, const std::string& label,
                    bool reverse = false, bool containers = false) {
    IdentList toRead;
    std::set<std::string> reading;
    for (const Ident& id : ids) {
      std::string nid = IdOf(id);
      if (!Has(nid) && reading.insert(nid).second) toRead.push_back(id);
    }
    auto read = co_await r_.GetAll(toRead);
    std::map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < toRead.size(); ++i) at[IdOf(toRead[i])] = i;
    for (const Ident& id : ids) {
      std::string nid = IdOf(id);
      if (!Has(nid)) {
        auto it = at.find(nid);
        if (it == at.end() || !read[it->second]) continue;
        Node node = ResourceNode(id, *read[it->second]);
        Append(std::move(node), id, std::move(*read[it->second]));
        read[it->second] = zx::Error("taken");
      }
      if (reverse)
        Link(nid, parent, label);
      else
        Link(parent, nid, label);
      if (containers) AddContainerNodes(nid);
    }
  }

  // --- finders ---
  Task<zx::Result<IdentList>> FindReplicaSets(const Ident& dep);
  Task<zx::Result<IdentList>> FindPods(const Ident& rs);
  Task<zx::Result<IdentList>> FindControlledPods(const Ident& owner);
  Task<zx::Result<IdentList>> FindServicePods(const Ident& svc);
  Task<zx::Result<IdentList>> FindCronJobJobs(const Ident& cj);
  Task<zx::Result<IdentList>> FindEndpointSlices(const Ident& svc);
  Task<zx::Result<IdentList>> FindPodsUsingServiceAccount(const Ident& sa);
  Task<zx::Result<IdentList>> FindRoleBindingsForRole(const Ident& role);
  Task<zx::Result<IdentList>> FindRoleBindingsForClusterRole(const Ident& cr);
  Task<zx::Result<IdentList>> FindClusterRoleBindingsForClusterRole(const Ident& cr);
  Task<zx::Result<IdentList>> FindServiceAccountsForBinding(const Ident& binding, bool cluster);
  Task<zx::Result<IdentList>> FindBindingsForServiceAccount(const Ident& sa, bool cluster);
  Task<zx::Result<Ident>> GetRoleFromRoleBinding(const Ident& rb);
  Task<zx::Result<Ident>> GetClusterRoleFromClusterRoleBinding(const Ident& crb);
  Task<zx::Result<Ident>> GetRoleFromBinding(const Ident& binding);
  Task<IdentList> FindResourcesByOwnerUID(const std::string& uid, const std::string& ns);
  Task<zx::Result<IdentList>> PodsOwnedBy(const std::string& ns, const std::string& uid);

  // --- expanders ---
  Task<Status> Expand(const std::string& parent, const Ident& id);
  Task<Status> Deployment(const std::string& parent, const Ident& id);
  Task<Status> StatefulSet(const std::string& parent, const Ident& id);
  Task<Status> ControlledPods(const std::string& parent, const Ident& id);
  Task<Status> CronJob(const std::string& parent, const Ident& id);
  Task<Status> Service(const std::string& parent, const Ident& id);
  Task<Status> NodeGraph(const std::string& parent, const Ident& id);
  Task<Status> Role(const std::string& parent, const Ident& id);
  Task<Status> ClusterRole(const std::string& parent, const Ident& id);
  Task<Status> RoleBinding(const std::string& parent, const Ident& id);
  Task<Status> ClusterRoleBinding(const std::string& parent, const Ident& id);
  Task<Status> ServiceAccount(const std::string& parent, const Ident& id);
  Task<Status> CustomResource(const std::string& parent, const Ident& id);
  Task<Status> OwnedResource(const std::string& parent, const Ident& id);

  // --- attack path ---
  void AddContainerNodes(const std::string& podNodeID);
  Task<zx::Result<IdentList>> ResourcePods(const Ident& id);
  // The objects of pods: the one read for its node when the pod is on the canvas, else read now.
  Task<std::vector<std::optional<json::object>>> PodObjects(const IdentList& pods);
  Task<Status> AttackPath();
  Task<Status> Services();
  Task<void> Ingresses();
  Task<Status> ConfigResources();
  Task<void> CustomResourceChain();

  Reader& r_;
  const Ident req_;
  const std::string home_;
  const bool attack_;
  GraphResponse g_;
  std::map<std::string, std::size_t> index_;
  std::set<std::tuple<std::string, std::string, std::string>> edgeSet_;
  // The object each node was built from, for the steps that look at it again.
  std::map<std::string, std::pair<Ident, json::object>> objects_;
};

// ---------------------------------------------------------------------------------------------
// Finders

Task<zx::Result<IdentList>> Canvas::FindReplicaSets(const Ident& dep) {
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
        break;
      }
    }
  }
  co_return out;
}

Task<zx::Result<IdentList>> Canvas::PodsOwnedBy(const std::string& ns, const std::string& uid) {
  auto pods = co_await r_.List(Kind("", "v1", "pods"), ns);
  if (!pods) co_return pods.error();
  IdentList out;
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
  std::string uid;
  for (const json::value& v : **sets)
    if (TextAt(v, {"metadata", "name"}) == rs.ResourceName) uid = TextAt(v, {"metadata", "uid"});
  co_return co_await PodsOwnedBy(rs.Namespace, uid);
}

Task<zx::Result<IdentList>> Canvas::FindControlledPods(const Ident& owner) {
  auto obj = co_await r_.Get(owner);
  if (!obj) co_return obj.error();
  const std::string uid = TextAt(*obj, {"metadata", "uid"});
  co_return co_await PodsOwnedBy(owner.Namespace, uid);
}

Task<zx::Result<IdentList>> Canvas::FindServicePods(const Ident& svc) {
  auto obj = co_await r_.Get(Ident(svc.Namespace, "", "v1", "services", svc.ResourceName));
  if (!obj) co_return obj.error();
  StringMapRead selector = StringMapAt(*obj, {"spec", "selector"});
  if (!selector.found)
    co_return zx::Error("failed to get service selector: " +
                        (selector.error.empty() ? std::string("<nil>") : selector.error));
  auto pods = co_await r_.List(Kind("", "v1", "pods"), svc.Namespace);
  if (!pods) co_return pods.error();
  IdentList out;
  for (const json::value& v : **pods) {
    if (SelectorMatches(selector.values, StringMapAt(v, {"metadata", "labels"}).values))
      out.push_back(PodIdent(svc.Namespace, TextAt(v, {"metadata", "name"})));
  }
  co_return out;
}

Task<zx::Result<IdentList>> Canvas::FindCronJobJobs(const Ident& cj) {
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
    if (o && ListedAccount(*o) == sa.ResourceName)
      out.push_back(
          PodIdent(TextAt(*o, {"metadata", "namespace"}), TextAt(*o, {"metadata", "name"})));
  }
  co_return out;
}

namespace {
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
  auto items = co_await r_.List(Kind(kRbac, "v1", "rolebindings"), role.Namespace);
  if (!items) co_return items.error();
  co_return BindingsWithRoleRef(**items, "Role", role.ResourceName, false);
}

Task<zx::Result<IdentList>> Canvas::FindRoleBindingsForClusterRole(const Ident& cr) {
  auto namespaces = co_await r_.List(Kind("", "v1", "namespaces"), "");
  if (!namespaces) co_return namespaces.error();
  IdentList out;
  for (const json::value& ns : **namespaces) {
    const std::string name = TextAt(ns, {"metadata", "name"});
    auto items = co_await r_.List(Kind(kRbac, "v1", "rolebindings"), name);
    if (!items) continue;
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
  const Ident named(cluster ? "" : binding.Namespace, kRbac, "v1",
                    cluster ? "clusterrolebindings" : "rolebindings", binding.ResourceName);
  auto obj = co_await r_.Get(named);
  if (!obj) co_return obj.error();
  IdentList out;
  const json::array* subjects = ArrayAt(*obj, {"subjects"});
  if (!subjects) co_return out;
  for (const json::value& s : *subjects) {
    const json::object* o = s.if_object();
    if (!o || TextAt(*o, {"kind"}) != "ServiceAccount") continue;
    std::string name = TextAt(*o, {"name"}), ns = TextAt(*o, {"namespace"});
    if (name.empty()) continue;
    if (cluster && ns.empty()) continue;
    if (ns.empty()) ns = binding.Namespace;
    out.push_back({ns, "", "v1", "serviceaccounts", name});
  }
  co_return out;
}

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
      if (cluster ? ns != sa.Namespace : !(ns.empty() || ns == sa.Namespace)) continue;
      out.push_back({cluster ? "" : TextAt(v, {"metadata", "namespace"}), kRbac, "v1",
                     cluster ? "clusterrolebindings" : "rolebindings",
                     TextAt(v, {"metadata", "name"})});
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
  if (k == "Role") co_return Ident{rb.Namespace, kRbac, "v1", "roles", n};
  if (k == "ClusterRole") co_return Ident{"", kRbac, "v1", "clusterroles", n};
  co_return zx::Error("unknown roleRef kind: " + k);
}

Task<zx::Result<Ident>> Canvas::GetClusterRoleFromClusterRoleBinding(const Ident& crb) {
  auto obj = co_await r_.Get(Ident("", kRbac, "v1", "clusterrolebindings", crb.ResourceName));
  if (!obj) co_return obj.error();
  if (TextAt(*obj, {"roleRef", "kind"}) != "ClusterRole")
    co_return zx::Error("roleRef not found or not a ClusterRole");
  const json::value* name = Field(*obj, {"roleRef", "name"});
  if (!name || !name->is_string())
    co_return zx::Error("roleRef name not found in clusterrolebinding");
  co_return Ident{"", kRbac, "v1", "clusterroles", std::string(name->get_string())};
}

Task<zx::Result<Ident>> Canvas::GetRoleFromBinding(const Ident& binding) {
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
    auto items = co_await r_.List(gvr, ns);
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

// ---------------------------------------------------------------------------------------------
// Expanders

Task<Status> Canvas::Run() {
  auto main = co_await r_.Get(req_);
  if (!main) co_return main.error();
  const std::string mainID = IdOf(req_);
  Node mainNode = ResourceNode(req_, *main);
  Append(std::move(mainNode), req_, std::move(*main));
  if (BuiltinGroup(req_.Group)) {
    static const std::set<std::string> expanded = {"deployments",
                                                   "statefulsets",
                                                   "daemonsets",
                                                   "services",
                                                   "jobs",
                                                   "cronjobs",
                                                   "nodes",
                                                   "roles",
                                                   "clusterroles",
                                                   "rolebindings",
                                                   "clusterrolebindings",
                                                   "serviceaccounts"};
    if (!expanded.count(req_.ResourceType)) co_return zx::Ok();
    if (Status s = co_await Expand(mainID, req_); !s) co_return s;
  } else {
    if (Status s = co_await CustomResource(mainID, req_); !s) co_return s;
  }
  if (attack_) co_return co_await AttackPath();
  co_return zx::Ok();
}

Task<Status> Canvas::Expand(const std::string& parent, const Ident& id) {
  const std::string& t = id.ResourceType;
  if (t == "deployments") co_return co_await Deployment(parent, id);
  if (t == "statefulsets") co_return co_await StatefulSet(parent, id);
  if (t == "daemonsets" || t == "jobs") co_return co_await ControlledPods(parent, id);
  if (t == "cronjobs") co_return co_await CronJob(parent, id);
  if (t == "services") co_return co_await Service(parent, id);
  if (t == "nodes") co_return co_await NodeGraph(parent, id);
  if (t == "roles") co_return co_await Role(parent, id);
  if (t == "clusterroles") co_return co_await ClusterRole(parent, id);
  if (t == "rolebindings") co_return co_await RoleBinding(parent, id);
  if (t == "clusterrolebindings") co_return co_await ClusterRoleBinding(parent, id);
  if (t == "serviceaccounts") co_return co_await ServiceAccount(parent, id);
  co_return zx::Ok();
}

Task<Status> Canvas::Deployment(const std::string& parent, const Ident& id) {
  auto sets = co_await FindReplicaSets(id);
  if (!sets) co_return sets.error();
  for (const Ident& rs : *sets) {
    auto rsID = co_await Add(rs);
    if (!rsID) continue;
    Link(parent, *rsID, "manages");
    auto pods = co_await FindPods(rs);
    if (!pods) continue;
    co_await AddAll(*rsID, *pods, "manages", false, attack_);
  }
  co_return zx::Ok();
}

Task<Status> Canvas::StatefulSet(const std::string& parent, const Ident& id) {
  if (auto self = co_await r_.Get(id)) {
    IdentList revisions;
    const std::string uid = TextAt(*self, {"metadata", "uid"});
    IdentList owned = co_await FindResourcesByOwnerUID(uid, id.Namespace);
    for (Ident& o : owned)
      if (o.ResourceType == "controllerrevisions") revisions.push_back(std::move(o));
    co_await AddAll(parent, revisions, "tracks");
  }
  auto pods = co_await FindControlledPods(id);
  if (!pods) co_return pods.error();
  co_await AddAll(parent, *pods, "manages", false, attack_);
  co_return zx::Ok();
}

Task<Status> Canvas::ControlledPods(const std::string& parent, const Ident& id) {
  auto pods = co_await FindControlledPods(id);
  if (!pods) co_return pods.error();
  co_await AddAll(parent, *pods, "manages", false, attack_);
  co_return zx::Ok();
}

Task<Status> Canvas::CronJob(const std::string& parent, const Ident& id) {
  auto jobs = co_await FindCronJobJobs(id);
  if (!jobs) co_return jobs.error();
  for (const Ident& job : *jobs) {
    auto jobID = co_await Add(job);
    if (!jobID) continue;
    Link(parent, *jobID, "creates");
    auto pods = co_await FindControlledPods(job);
    if (!pods) continue;
    co_await AddAll(*jobID, *pods, "manages", false, attack_);
  }
  co_return zx::Ok();
}

Task<Status> Canvas::Service(const std::string& parent, const Ident& id) {
  if (auto slices = co_await FindEndpointSlices(id))
    co_await AddAll(parent, *slices, "tracks-endpoints");
  auto pods = co_await FindServicePods(id);
  if (!pods) co_return pods.error();
  co_await AddAll(parent, *pods, "routes-to");
  co_return zx::Ok();
}

Task<Status> Canvas::NodeGraph(const std::string& parent, const Ident& id) {
  const std::string selector = zx::kube::FieldSelector()
                                   .Equals("spec.nodeName", id.ResourceName)
                                   .Equals("status.phase", "Running")
                                   .Build();
  auto pods = co_await r_.List(Kind("", "v1", "pods"), "", "", selector);
  if (!pods)
    co_return zx::Error("failed to list pods on node " + id.ResourceName + ": " +
                        pods.error().what());
  IdentList ids;
  for (const json::value& v : **pods)
    ids.push_back(PodIdent(TextAt(v, {"metadata", "namespace"}), TextAt(v, {"metadata", "name"})));
  co_await AddAll(parent, ids, "running");
  co_return zx::Ok();
}

Task<Status> Canvas::Role(const std::string& parent, const Ident& id) {
  auto bindings = co_await FindRoleBindingsForRole(id);
  if (!bindings) co_return bindings.error();
  for (const Ident& b : *bindings) {
    auto bID = co_await Add(b);
    if (!bID) continue;
    Link(parent, *bID, "grant-permissions");
    auto accounts = co_await FindServiceAccountsForBinding(b, false);
    if (!accounts) continue;
    co_await AddAll(*bID, *accounts, "binds-to", true);
  }
  co_return zx::Ok();
}

Task<Status> Canvas::ClusterRole(const std::string& parent, const Ident& id) {
  auto rbs = co_await FindRoleBindingsForClusterRole(id);
  if (!rbs) co_return rbs.error();
  auto crbs = co_await FindClusterRoleBindingsForClusterRole(id);
  if (!crbs) co_return crbs.error();
  for (const Ident& b : *rbs) {
    auto bID = co_await Add(b);
    if (!bID) continue;
    Link(*bID, parent, "uses-permissions");
    auto accounts = co_await FindServiceAccountsForBinding(b, false);
    if (!accounts) continue;
    co_await AddAll(*bID, *accounts, "binds-to");
  }
  for (const Ident& b : *crbs) {
    auto bID = co_await Add(b);
    if (!bID) continue;
    Link(parent, *bID, "uses-permissions");
    auto accounts = co_await FindServiceAccountsForBinding(b, true);
    if (!accounts) continue;
    co_await AddAll(*bID, *accounts, "binds-to", true);
  }
  co_return zx::Ok();
}

Task<Status> Canvas::RoleBinding(const std::string& parent, const Ident& id) {
  if (auto role = co_await GetRoleFromRoleBinding(id))
    if (auto rID = co_await Add(*role)) Link(*rID, parent, "grant-permissions");
  auto accounts = co_await FindServiceAccountsForBinding(id, false);
  if (!accounts) co_return accounts.error();
  co_await AddAll(parent, *accounts, "binds-to", true);
  co_return zx::Ok();
}

Task<Status> Canvas::ClusterRoleBinding(const std::string& parent, const Ident& id) {
  if (auto role = co_await GetClusterRoleFromClusterRoleBinding(id))
    if (auto rID = co_await Add(*role)) Link(*rID, parent, "uses-permissions");
  auto accounts = co_await FindServiceAccountsForBinding(id, true);
  if (!accounts) co_return accounts.error();
  co_await AddAll(parent, *accounts, "binds-to", true);
  co_return zx::Ok();
}

Task<Status> Canvas::ServiceAccount(const std::string& parent, const Ident& id) {
  auto rbs = co_await FindBindingsForServiceAccount(id, false);
  if (!rbs) co_return rbs.error();
  for (const Ident& b : *rbs) {
    auto bID = co_await Add(b);
    if (!bID) continue;
    Link(parent, *bID, "bound-by");
    if (auto role = co_await GetRoleFromRoleBinding(b))
      if (auto rID = co_await Add(*role)) Link(*rID, *bID, "grant-permissions");
  }
  auto crbs = co_await FindBindingsForServiceAccount(id, true);
  if (!crbs) co_return crbs.error();
  for (const Ident& b : *crbs) {
    auto bID = co_await Add(b);
    if (!bID) continue;
    Link(parent, *bID, "bound-by");
    if (auto role = co_await GetClusterRoleFromClusterRoleBinding(b))
      if (auto rID = co_await Add(*role)) Link(*rID, *bID, "grant-permissions");
  }
  auto pods = co_await FindPodsUsingServiceAccount(id);
  if (!pods) co_return pods.error();
  co_await AddAll(parent, *pods, "used-by");
  co_return zx::Ok();
}

Task<Status> Canvas::CustomResource(const std::string& parent, const Ident& id) {
  auto obj = co_await r_.Get(id);
  if (!obj) co_return zx::Error("failed to get custom resource: " + obj.error().what());
  const std::string uid = TextAt(*obj, {"metadata", "uid"});
  IdentList found = co_await FindResourcesByOwnerUID(uid, id.Namespace);
  IdentList owned = SortResourcesByHierarchy(found);
  for (const Ident& o : owned) (void)co_await OwnedResource(parent, o);
  if (attack_) co_await CustomResourceChain();
  co_return zx::Ok();
}

Task<Status> Canvas::OwnedResource(const std::string& parent, const Ident& id) {
  auto oID = co_await Add(id);
  if (!oID) co_return zx::Error("cannot read " + id.ResourceName);
  Link(parent, *oID, "owns");
  const std::string& t = id.ResourceType;
  if (t == "deployments" || t == "statefulsets" || t == "daemonsets" || t == "jobs" ||
      t == "cronjobs" || t == "services")
    co_return co_await Expand(*oID, id);
  co_return zx::Ok();
}

// ---------------------------------------------------------------------------------------------
// Attack path

void Canvas::AddContainerNodes(const std::string& podNodeID) {
  auto it = objects_.find(podNodeID);
  if (it == objects_.end()) return;
  const Ident pod = it->second.first;
  // A copy: appending nodes below may move the map's entries' neighbours, never this one, but
  // the list is read while nodes are added.
  const json::array* containers = ArrayAt(it->second.second, {"spec", "containers"});
  if (!containers) return;
  const json::array list = *containers;
  const std::string namePart = CanvasNamePart(pod, home_);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json::object* c = list[i].if_object();
    if (!c) continue;
    const std::string name = TextAt(*c, {"name"}), image = TextAt(*c, {"image"});
    Node cn;
    cn.ID = "container-" + namePart + "-" + name + "-" + std::to_string(i);
    cn.Type = "container";
    cn.Data = {{"name", name},
               {"image", image},
               {"podName", pod.ResourceName},
               {"namespace", pod.Namespace}};
    const std::string cid = cn.ID;
    if (!Has(cid)) {
      index_[cid] = g_.Nodes.size();
      g_.Nodes.push_back(std::move(cn));
    }
    Link(podNodeID, cid, "contains");
    Node in;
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

Task<zx::Result<IdentList>> Canvas::ResourcePods(const Ident& id) {
  const std::string& t = id.ResourceType;
  if (t == "deployments") {
    auto sets = co_await FindReplicaSets(id);
    if (!sets) co_return sets.error();
    IdentList out;
    for (const Ident& rs : *sets)
      if (auto pods = co_await FindPods(rs))
        for (Ident& p : *pods) out.push_back(std::move(p));
    co_return out;
  }
  if (t == "jobs" || t == "daemonsets" || t == "statefulsets")
    co_return co_await FindControlledPods(id);
  co_return IdentList{};
}

Task<std::vector<std::optional<json::object>>> Canvas::PodObjects(const IdentList& pods) {
  std::vector<std::optional<json::object>> out(pods.size());
  IdentList toRead;
  std::vector<std::size_t> where;
  for (std::size_t i = 0; i < pods.size(); ++i) {
    auto it = objects_.find(IdOf(pods[i]));
    if (it != objects_.end()) {
      out[i] = it->second.second;
    } else {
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
  if (Status s = co_await Services(); !s) co_return s;
  co_await Ingresses();
  co_return co_await ConfigResources();
}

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
    if (!selector.found || selector.values.empty()) continue;
    for (const auto& pod : objects) {
      if (!pod) continue;
      if (SelectorMatches(selector.values, StringMapAt(*pod, {"metadata", "labels"}).values)) {
        matched.push_back(
            {req_.Namespace, "", "v1", "services", TextAt(svc, {"metadata", "name"})});
        break;
      }
    }
  }
  co_await AddAll(mainID, matched, "exposes", true);
  co_return zx::Ok();
}

Task<void> Canvas::Ingresses() {
  GVR gvr{"networking.k8s.io", "v1", "ingresses"};
  auto items = co_await r_.List(gvr, req_.Namespace);
  if (!items) {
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
    auto backendName = [](const json::value& backend) {
      std::string n = TextAt(backend, {"service", "name"});
      return n.empty() ? TextAt(backend, {"serviceName"}) : n;
    };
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
    auto it = objects_.find(n.ID);
    if (it != objects_.end() && it->second.first.ResourceType == "pods")
      pods.emplace_back(n.ID, it->second.first);
  }
  // The working sets, walked in insertion order.
  IdentList accounts, roleBindings, clusterRoleBindings, roles, clusterRoles;
  auto enter = [](IdentList& set, Ident id) {
    if (std::find(set.begin(), set.end(), id) != set.end()) return false;
    set.push_back(std::move(id));
    return true;
  };
  for (const auto& [podID, pod] : pods) {
    const json::object& obj = objects_.at(podID).second;
    Ident sa{pod.Namespace, "", "v1", "serviceaccounts", FetchedAccount(obj)};
    enter(accounts, sa);
    if (auto rbs = co_await FindBindingsForServiceAccount(sa, false))
      for (const Ident& b : *rbs)
        if (enter(roleBindings, b))
          if (auto role = co_await GetRoleFromBinding(b))
            enter(role->ResourceType == "clusterroles" ? clusterRoles : roles, *role);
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
          FetchedAccount(objects_.at(podID).second) == sa.ResourceName)
        Link(podID, *saID, "uses-account");
  }
  // Bindings, with an edge to each account node their subjects name.
  auto bindings = [&](const IdentList& set, bool cluster) -> Task<void> {
    for (const Ident& b : set) {
      auto bID = co_await Add(b);
      if (!bID) continue;
      const json::array* subjects = ArrayAt(objects_.at(*bID).second, {"subjects"});
      if (!subjects) continue;
      for (const Ident& sa : accounts)
        for (const json::value& s : *subjects)
          if (const json::object* o = s.if_object();
              o && SubjectNames(*o, b.Namespace, cluster, sa.Namespace, sa.ResourceName)) {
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
      auto it = objects_.find(IdOf(b));
      if (it == objects_.end()) continue;
      const json::object& obj = it->second.second;
      if (TextAt(obj, {"roleRef", "name"}) != role.ResourceName) continue;
      const std::string kind = TextAt(obj, {"roleRef", "kind"});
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
      permits(*rID, role, roleBindings);
      permits(*rID, role, clusterRoleBindings);
    }
}

}  // namespace

Controller::Controller(zx::kube::RestConfig config, std::shared_ptr<zx::kube::Cancellation> cancel)
    : config_(std::move(config)), cancel_(std::move(cancel)) {}

asio::awaitable<zx::Result<GraphResponse>> Controller::GetGraphNodes(bool attackPath,
                                                                     ResourceIdentifier resource) {
  auto reader = Reader::Create(co_await asio::this_coro::executor, config_, cancel_);
  if (!reader) co_return zx::Error("failed to create dynamic client: " + reader.error().what());
  Canvas canvas(**reader, std::move(resource), attackPath);
  if (Status s = co_await canvas.Run(); !s) co_return s.error();
  co_return canvas.Take();
}

}  // namespace zephranox::canvas
