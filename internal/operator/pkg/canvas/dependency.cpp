/*
 * Builds the dependency graph of one root object and encodes such graphs as JSON.
 * GetDeepDependencyGraph makes a reader and a Builder for the request; Build reads the root, and
 * ProcessWorkload goes down through owned objects to the pods, where ProcessPod looks up owners,
 * accounts, configuration, storage, network and namespace limits. What these steps find goes
 * through AddDependencyWithEdge, which remembers the objects taken up, adds the node and then the
 * edge. A parent must therefore be on the graph before its dependencies. Apart from the root, an
 * object that cannot be read is left out and the walk goes on.
 */
#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include "pkg/canvas/canvas.h"
#include "pkg/canvas/graph_common.h"
#include "pkg/canvas/reader.h"
#include "pkg/utils/text_forms.h"
#include "zx/base/json.h"
#include "zx/kube/api_path.h"

namespace zephranox::canvas {

// An empty namespace or group still leaves its dash, so the core pod web-0 in default is
// "default-pods--web-0". The version is not part of the id, so one object read through two API
// versions has a single node.
std::string DependencyNodeID(const ResourceIdentifier& id) {
  return id.Namespace + "-" + id.ResourceType + "-" + id.Group + "-" + id.ResourceName;
}

// Kinds are matched with their exact case. A kind outside the table is "custom", which
// CalculateStats also counts as a custom resource.
std::string GetCategoryForKind(std::string_view kind) {
  struct Row {
    std::initializer_list<std::string_view> kinds;
    const char* category;
  };
  // Being static, the rows keep the arrays behind their initializer lists alive; the lists do not
  // own their elements.
  static const Row rows[] = {
      {{"Deployment", "ReplicaSet", "StatefulSet", "DaemonSet", "ReplicationController", "Job",
        "CronJob", "Pod"},
       "workloads"},
      {{"ServiceAccount", "Role", "ClusterRole", "RoleBinding", "ClusterRoleBinding"}, "rbac"},
      {{"Service", "Ingress", "NetworkPolicy", "EndpointSlice"}, "network"},
      {{"ConfigMap", "Secret"}, "configuration"},
      {{"PersistentVolumeClaim", "PersistentVolume", "StorageClass"}, "storage"},
      {{"Node"}, "compute"},
      {{"PriorityClass", "ResourceQuota", "LimitRange"}, "scheduling"},
      {{"HorizontalPodAutoscaler"}, "autoscaling"},
  };
  for (const Row& r : rows)
    for (std::string_view k : r.kinds)
      if (k == kind) return r.category;
  return "custom";
}

DependencyStats CalculateStats(const std::vector<DependencyNode>& nodes,
                               const std::vector<DependencyEdge>& edges) {
  DependencyStats s;
  s.TotalNodes = static_cast<std::int64_t>(nodes.size());
  s.TotalEdges = static_cast<std::int64_t>(edges.size());
  for (const DependencyNode& n : nodes) {
    s.MaxDepth = std::max(s.MaxDepth, n.Depth);
    // A category's entry is created at zero when first met, so the map holds just the categories
    // in use.
    ++s.CategoryCounts[n.Category];
    if (n.Category == "custom") ++s.CustomResources;
  }
  for (const DependencyEdge& e : edges)
    if (e.Critical) ++s.CriticalPaths;
  return s;
}

// Expects the lowercase plural of the API path: "deployments" is a workload type here, while the
// kind "Deployment" is not.
bool IsWorkloadType(std::string_view t) {
  for (std::string_view w : {"pods", "deployments", "statefulsets", "daemonsets", "replicasets",
                             "replicationcontrollers", "jobs", "cronjobs"})
    if (t == w) return true;
  return false;
}

// The text is put together by hand, which fixes the order of the keys. Node data is the exception:
// it is a free-form object and is written with its keys sorted, so equal graphs give equal text.
std::string EncodeDependencyGraph(const DependencyGraphResponse& g) {
  // Only the value is escaped. The key is copied as it stands and so has to be a plain literal, as
  // in the calls below.
  auto str = [](std::string& out, std::string_view key, std::string_view value) {
    out += "\"";
    out += key;
    out += "\":";
    zx::AppendJsonString(out, value);
  };
  std::string out = "{\"nodes\":[";
  for (std::size_t i = 0; i < g.Nodes.size(); ++i) {
    const DependencyNode& n = g.Nodes[i];
    if (i) out += ',';
    out += '{';
    str(out, "id", n.ID);
    out += ',';
    str(out, "type", n.Type);
    out += ",\"data\":" + zx::SerializeJson(n.Data, zx::JsonOrder::kSorted) + ",";
    str(out, "category", n.Category);
    out += ",\"depth\":" + std::to_string(n.Depth) + ",";
    str(out, "relation_type", n.RelationType);
    out += '}';
  }
  out += "],\"edges\":[";
  for (std::size_t i = 0; i < g.Edges.size(); ++i) {
    const DependencyEdge& e = g.Edges[i];
    if (i) out += ',';
    out += '{';
    str(out, "id", e.ID);
    out += ',';
    str(out, "source", e.Source);
    out += ',';
    str(out, "target", e.Target);
    out += ',';
    str(out, "type", e.Type);
    out += ',';
    str(out, "label", e.Label);
    out += ',';
    str(out, "category", e.Category);
    out += ',';
    str(out, "relationship", e.Relationship);
    out += std::string(",\"critical\":") + (e.Critical ? "true" : "false") + "}";
  }
  out += "],\"categories\":[";
  for (std::size_t i = 0; i < g.Categories.size(); ++i) {
    if (i) out += ',';
    zx::AppendJsonString(out, g.Categories[i]);
  }
  const DependencyStats& s = g.Stats;
  out += "],\"stats\":{\"total_nodes\":" + std::to_string(s.TotalNodes) +
         ",\"total_edges\":" + std::to_string(s.TotalEdges) +
         ",\"max_depth\":" + std::to_string(s.MaxDepth) + ",\"category_counts\":{";
  bool first = true;
  // The map is ordered by key, so the categories come out alphabetically and not in the order of
  // the nodes.
  for (const auto& [k, v] : s.CategoryCounts) {
    if (!first) out += ',';
    first = false;
    zx::AppendJsonString(out, k);
    out += ":" + std::to_string(v);
  }
  out += "},\"critical_paths\":" + std::to_string(s.CriticalPaths) +
         ",\"custom_resources\":" + std::to_string(s.CustomResources) + "}}";
  // Done once over the finished text, so object data, labels and category names are covered alike.
  // Markup characters occur in JSON only inside strings, so the structure is not touched.
  return utils::EscapeJsonHtml(out);
}

namespace {

using Ident = ResourceIdentifier;
using IdentList = std::vector<Ident>;
using GVR = zx::kube::GroupVersionResource;
using Status = zx::Status;
template <class T>
using Task = asio::awaitable<T>;

const std::string kRbac = "rbac.authorization.k8s.io";

// Unlike the node id, this key includes the version. Two versions of one object are thus read
// separately but share a node, and AddNode keeps the first.
std::string VisitKey(const Ident& id) {
  return id.Group + "/" + id.Version + "/" + id.ResourceType + "/" + id.Namespace + "/" +
         id.ResourceName;
}

// A simple plural: "Deployment" gives "deployments" and "Ingress" gives "ingresses", but
// "NetworkPolicy" gives "networkpolicys". AddOwnerDependencies therefore prefers the name that
// ForKind returns and uses this one only when there is none.
std::string KindToResource(const std::string& kind) {
  std::string r;
  // The cast matters because std::tolower is undefined for negative values, which a plain char may
  // hold.
  for (char c : kind) r += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r + (!r.empty() && r.back() == 's' ? "es" : "s");
}

// "apps/v1" gives the group "apps" and the version "v1", while "v1" alone gives the empty core
// group. Text with more than one slash is returned whole as the version.
std::pair<std::string, std::string> SplitAPIVersion(const std::string& apiVersion) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = apiVersion.find('/', start);
    // Without a further slash the count is npos, which takes the rest of the text as the last
    // part.
    parts.push_back(apiVersion.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() == 2) return {parts[0], parts[1]};
  return {"", apiVersion};
}

// The state of one walk: the nodes and edges found so far, and what is known of the objects
// already taken up. Build moves the result out, so a Builder serves for one graph. It holds the
// reader by reference, and the reader must outlive it.
class Builder {
 public:
  explicit Builder(Reader& reader) : r_(reader) {}

  Task<zx::Result<DependencyGraphResponse>> Build(const Ident& root);

 private:
  // The dependency `res` of the node `parentID`: its node when it is new, and the edge. Fails
  // when it cannot be read (now or earlier in this request) or lies beyond the depth limit.
  Task<Status> AddDependencyWithEdge(const Ident& res, const std::string& parentID,
                                     const std::string& category, const std::string& relationship,
                                     std::int64_t depth, bool critical);
  // The object: the one read for its node in this request, or read now.
  Task<zx::Result<json::object>> GetResource(const Ident& res);
  // Reads, up to 16 at a time, the objects of `ids` that no step took up yet, so that the walk
  // below finds them read; the walk's order is unchanged.
  Task<void> Prefetch(const IdentList& ids);
  DependencyNode NodeFor(const Ident& res, const json::object& obj, const std::string& category,
                         std::int64_t depth, const std::string& relation) const;
  void AddNode(DependencyNode node);
  void AddEdge(const std::string& source, const std::string& target, const std::string& category,
               const std::string& relationship, bool critical);

  Task<Status> ProcessWorkload(const Ident& res, const json::object& obj, std::int64_t depth);
  Task<Status> ProcessPod(const Ident& res, const json::object& obj, std::int64_t depth);
  Task<zx::Result<IdentList>> FindOwnedResources(const Ident& owner, const GVR& owned);

  Task<void> AddOwnerDependencies(const Ident& res, const json::object& obj,
                                  const std::string& parentID, std::int64_t depth);
  Task<void> AddNodeDependency(const Ident& res, const json::object& obj,
                               const std::string& parentID, std::int64_t depth);
  Task<void> AddServiceAccountDependencies(const Ident& res, const json::object& obj,
                                           const std::string& parentID, std::int64_t depth);
  Task<void> AddBindingsForSA(const Ident& sa, const std::string& saID, std::int64_t depth,
                              bool cluster);
  Task<void> AddRoleFromBinding(const Ident& binding, const std::string& bindingID,
                                std::int64_t depth);
  Task<void> ListConfiguration(const std::string& ns);
  Task<void> AddVolumeDependencies(const Ident& res, const json::object& obj,
                                   const std::string& parentID, std::int64_t depth);
  Task<void> AddEnvDependencies(const Ident& res, const json::object& obj,
                                const std::string& parentID, std::int64_t depth);
  Task<void> AddPVCDependencies(const Ident& res, const json::object& obj,
                                const std::string& parentID, std::int64_t depth);
  Task<void> AddServiceDependencies(const Ident& res, const json::object& obj,
                                    const std::string& parentID, std::int64_t depth);
  Task<void> AddNetworkPolicyDependencies(const Ident& res, const json::object& obj,
                                          const std::string& parentID, std::int64_t depth);
  Task<void> AddPriorityClassDependency(const Ident& res, const json::object& obj,
                                        const std::string& parentID, std::int64_t depth);
  Task<void> AddNamespaceConstraints(const Ident& res, const std::string& parentID,
                                     std::int64_t depth);
  Task<void> AddHPADependency(const Ident& res, const std::string& parentID, std::int64_t depth);
  Task<void> AddVolumeClaimTemplateDependencies(const Ident& res, const json::object& obj,
                                                const std::string& parentID, std::int64_t depth);
  Task<void> ProcessPodTemplateDependencies(const Ident& res, const json::object& obj,
                                            const std::string& parentID, std::int64_t depth);
  Task<void> AddListed(const Kind& kind, const std::string& ns, const std::string& parentID,
                       const std::string& category, const std::string& relationship,
                       std::int64_t depth, const std::string& labelSelector = "");

  // The root has depth 0. A dependency at depth 10 is still added, and one at depth 11 is refused
  // by AddDependencyWithEdge.
  static constexpr std::int64_t kMaxDepth = 10;

  Reader& r_;
  std::vector<DependencyNode> nodes_;
  std::vector<DependencyEdge> edges_;
  // Keyed by node id. AddNode consults it to keep ids unique, and AddEdge to see that both ends
  // exist.
  std::map<std::string, std::size_t> nodeIndex_;
  // Source, target and relationship of the edges added. A config map that a pod both mounts and
  // reads through envFrom gets two edges, while one mounted through two volumes gets a single
  // "mounts" edge.
  std::set<std::tuple<std::string, std::string, std::string>> edgeSet_;
  // Visit keys taken up, and whether their read succeeded.
  std::map<std::string, bool> visited_;
  // The object read for each visit key that has its node.
  std::map<std::string, json::object> objects_;
  // Visit keys whose owner references were followed.
  std::set<std::string> climbed_;
  // Reads made ahead by Prefetch, by visit key, taken once.
  std::map<std::string, zx::Result<json::object>> prefetched_;
};

// Type and category are the same text. From the object itself only labels and creation time are
// taken, both metadata, which is why metadata-only lists are enough for config maps and secrets.
// Depth and relation describe the path that first led to the object.
DependencyNode Builder::NodeFor(const Ident& res, const json::object& obj,
                                const std::string& category, std::int64_t depth,
                                const std::string& relation) const {
  DependencyNode n;
  n.ID = DependencyNodeID(res);
  n.Type = category;
  n.Category = category;
  n.Depth = depth;
  n.RelationType = relation;
  n.Data["namespace"] = res.Namespace;
  n.Data["group"] = res.Group;
  n.Data["version"] = res.Version;
  n.Data["resourceType"] = res.ResourceType;
  n.Data["resourceName"] = res.ResourceName;
  n.Data["labels"] = detail::LabelsOf(obj);
  n.Data["createdAt"] = detail::CreatedAtText(obj);
  return n;
}

void Builder::AddNode(DependencyNode node) {
  // The first node of an id stays. This matters for the root, which Build adds without a visit
  // key: when a child's owner reference leads back to it, it is read and offered again, and must
  // keep its depth 0 and its relation "root".
  if (nodeIndex_.count(node.ID)) return;
  nodeIndex_[node.ID] = nodes_.size();
  nodes_.push_back(std::move(node));
}

void Builder::AddEdge(const std::string& source, const std::string& target,
                      const std::string& category, const std::string& relationship, bool critical) {
  // An edge to an object that never got a node is dropped without notice, so callers may ignore a
  // failed dependency. It also means that nodes have to be added before their edges.
  if (!nodeIndex_.count(source) || !nodeIndex_.count(target)) return;
  if (!edgeSet_.emplace(source, target, relationship).second) return;
  DependencyEdge e;
  // Numbered after both checks, so dropped edges and duplicates leave no gap: the first edge kept
  // is "edge-1".
  e.ID = "edge-" + std::to_string(edges_.size() + 1);
  e.Source = source;
  e.Target = target;
  e.Label = relationship;
  e.Category = category;
  e.Relationship = relationship;
  e.Critical = critical;
  edges_.push_back(std::move(e));
}

// Hands out a copy, so the caller's object does not depend on the map. The root is not recorded
// when Build adds it, so a request for it may go to the reader.
Task<zx::Result<json::object>> Builder::GetResource(const Ident& res) {
  if (auto it = objects_.find(VisitKey(res)); it != objects_.end()) co_return it->second;
  co_return co_await r_.Get(res);
}

// Only fills `prefetched_`; nodes and edges are still added one after another by
// AddDependencyWithEdge. Ids already visited, already prefetched or repeated in the list are left
// out, so none of them is read twice.
Task<void> Builder::Prefetch(const IdentList& ids) {
  IdentList toRead;
  std::set<std::string> keys;
  for (const Ident& id : ids) {
    std::string key = VisitKey(id);
    if (!visited_.count(key) && !prefetched_.count(key) && keys.insert(key).second)
      toRead.push_back(id);
  }
  auto read = co_await r_.GetAll(toRead);
  // Results are matched to ids by position, so `toRead` must not change between the read and this
  // loop.
  for (std::size_t i = 0; i < toRead.size(); ++i)
    prefetched_.emplace(VisitKey(toRead[i]), std::move(read[i]));
}

// The one way onto the graph for everything but the root. A new object is read and gets a node and
// an edge; a known one gets only the edge and keeps the depth and category it had. An error tells
// the caller not to go further into this object.
Task<Status> Builder::AddDependencyWithEdge(const Ident& res, const std::string& parentID,
                                            const std::string& category,
                                            const std::string& relationship, std::int64_t depth,
                                            bool critical) {
  // Tested before the visited objects, so beyond the limit not even an edge to a node already on
  // the graph is added.
  if (depth > kMaxDepth) co_return zx::Error("depth limit reached");
  const std::string key = VisitKey(res);
  const std::string nodeID = DependencyNodeID(res);
  if (auto it = visited_.find(key); it != visited_.end()) {
    if (!it->second) co_return zx::Error("could not be read");
    AddEdge(parentID, nodeID, category, relationship, critical);
    co_return zx::Ok();
  }
  // Set before the read and corrected only on success. A failed read is thus remembered, and later
  // references to the object fail at once without another request.
  visited_[key] = false;
  // A placeholder error; both branches below replace it.
  zx::Result<json::object> obj = zx::Error("");
  if (auto p = prefetched_.find(key); p != prefetched_.end()) {
    obj = std::move(p->second);
    // A prefetched result has been moved from and is of no further use. Later steps find the
    // object in `objects_`.
    prefetched_.erase(p);
  } else {
    obj = co_await r_.Get(res);
  }
  if (!obj) co_return obj.error();
  visited_[key] = true;
  // The order counts: the node is built while `obj` still holds its data, the object is then moved
  // into `objects_`, and the edge comes last because AddEdge requires the new node.
  AddNode(NodeFor(res, *obj, category, depth, relationship));
  objects_.emplace(key, std::move(*obj));
  AddEdge(parentID, nodeID, category, relationship, critical);
  co_return zx::Ok();
}

// Only here does a failed read end the request, since without its root there is no graph.
Task<zx::Result<DependencyGraphResponse>> Builder::Build(const Ident& root) {
  auto obj = co_await r_.Get(root);
  if (!obj) co_return obj.error();
  // The root is filed under "workloads" whatever its type. Its node must exist before the walk, or
  // the edges that start from it would be dropped.
  AddNode(NodeFor(root, *obj, "workloads", 0, "root"));
  // The root is read again for its walk, as the walk of any workload begins.
  auto again = co_await r_.Get(root);
  if (!again) co_return again.error();
  if (Status s = co_await ProcessWorkload(root, *again, 0); !s) co_return s.error();
  DependencyGraphResponse out;
  // Lists the categories in the fixed order of kCategories, not in the order the walk met them,
  // and only those with at least one node. The inner break keeps a category from being listed once
  // per node.
  for (std::string_view c : kCategories)
    for (const DependencyNode& n : nodes_)
      if (n.Category == c) {
        out.Categories.emplace_back(c);
        break;
      }
  // Has to run before the two moves below, which take the contents of the vectors it counts.
  out.Stats = CalculateStats(nodes_, edges_);
  out.Nodes = std::move(nodes_);
  out.Edges = std::move(edges_);
  co_return out;
}

// Finds the children of `owner` in its namespace by the uid in their owner references, so an
// object that merely refers to the same name is not taken. Both the owner's own read and the list
// can fail.
Task<zx::Result<IdentList>> Builder::FindOwnedResources(const Ident& owner, const GVR& owned) {
  auto obj = co_await GetResource(owner);
  if (!obj) co_return obj.error();
  const std::string uid = TextAt(*obj, {"metadata", "uid"});
  auto items = co_await r_.List(owned, owner.Namespace);
  if (!items) co_return items.error();
  IdentList out;
  for (const json::value& v : **items) {
    const json::object* o = v.if_object();
    if (!o) continue;
    for (const json::object* ref : detail::OwnerRefs(*o))
      if (TextAt(*ref, {"uid"}) == uid) {
        out.push_back({TextAt(*o, {"metadata", "namespace"}), owned.group, owned.version,
                       owned.resource, TextAt(*o, {"metadata", "name"})});
        // Ends the search through the references, so a child is listed once.
        break;
      }
  }
  co_return out;
}

// Chooses the type of children to look for and walks them depth first: a deployment at depth 0
// leads to replica sets at 1 and their pods at 2. Types other than deployments and cron jobs are
// taken to own pods directly, and a pod ends the descent in ProcessPod.
Task<Status> Builder::ProcessWorkload(const Ident& res, const json::object& obj,
                                      std::int64_t depth) {
  if (depth > kMaxDepth) co_return zx::Ok();
  const std::string& t = res.ResourceType;
  if (t == "pods") co_return co_await ProcessPod(res, obj, depth);
  GVR owned{"", "v1", "pods"};
  std::string word = "manages";
  if (t == "deployments") owned = {"apps", "v1", "replicasets"};
  if (t == "cronjobs") {
    owned = {"batch", "v1", "jobs"};
    word = "creates";
  }
  const std::string parentID = DependencyNodeID(res);
  // If the children cannot be found, the steps after the loop still run, so the workload keeps
  // what its own spec tells.
  if (auto children = co_await FindOwnedResources(res, owned)) {
    // The children are read together here, and the loop then takes them up in list order. This way
    // the numbering of nodes and edges does not depend on which read ends first.
    co_await Prefetch(*children);
    for (const Ident& child : *children) {
      if (!co_await AddDependencyWithEdge(child, parentID, "workloads", word, depth + 1, true))
        continue;
      // A copy owned by this frame. The recursive call takes the object by reference and needs it
      // until it has finished.
      auto childObj = co_await GetResource(child);
      if (!childObj) continue;
      (void)co_await ProcessWorkload(child, *childObj, depth + 1);
    }
  }
  if (t == "statefulsets") co_await AddVolumeClaimTemplateDependencies(res, obj, parentID, depth);
  if (t == "deployments" || t == "statefulsets") co_await AddHPADependency(res, parentID, depth);
  // Taken from the workload's own template, so a deployment scaled to zero still shows its
  // configuration. It runs after the children: a config map first met through a pod at depth 2
  // keeps its depth 3 and only gains an edge from here.
  co_await ProcessPodTemplateDependencies(res, obj, parentID, depth);
  co_return zx::Ok();
}

// The steps report no errors, so one that finds nothing or cannot read its objects does not stop
// the next. Their order decides the order of nodes and the numbers of edges. A pod at depth 2
// passes 2, and the steps add the distance themselves.
Task<Status> Builder::ProcessPod(const Ident& res, const json::object& obj, std::int64_t depth) {
  const std::string parentID = DependencyNodeID(res);
  co_await AddOwnerDependencies(res, obj, parentID, depth);
  co_await AddNodeDependency(res, obj, parentID, depth);
  co_await AddServiceAccountDependencies(res, obj, parentID, depth);
  co_await AddVolumeDependencies(res, obj, parentID, depth);
  co_await AddEnvDependencies(res, obj, parentID, depth);
  co_await AddPVCDependencies(res, obj, parentID, depth);
  co_await AddServiceDependencies(res, obj, parentID, depth);
  co_await AddNetworkPolicyDependencies(res, obj, parentID, depth);
  co_await AddPriorityClassDependency(res, obj, parentID, depth);
  co_await AddNamespaceConstraints(res, parentID, depth);
  co_return zx::Ok();
}

Task<void> Builder::AddOwnerDependencies(const Ident& res, const json::object& obj,
                                         const std::string& parentID, std::int64_t depth) {
  // Each object's owners are climbed once: the chain goes on through owners already on the
  // graph (a replica set met on the way down still gets its edge to its deployment), and
  // cycles and self-owners end here.
  if (!climbed_.insert(VisitKey(res)).second) co_return;
  // OwnerRefs returns pointers into `obj`. The references are copied so that the loop, which
  // suspends at its reads, works on data of its own.
  std::vector<json::object> refs;
  for (const json::object* ref : detail::OwnerRefs(obj)) refs.push_back(*ref);
  for (const json::object& ref : refs) {
    const std::string kind = TextAt(ref, {"kind"});
    auto [group, version] = SplitAPIVersion(TextAt(ref, {"apiVersion"}));
    // Assumes an owner in the same namespace with a simple plural; both are corrected below when
    // the cluster knows the kind.
    Ident owner{res.Namespace, group, version, KindToResource(kind), TextAt(ref, {"name"})};
    if (auto found = co_await r_.ForKind(group, version, kind)) {
      owner.ResourceType = found->name;
      // A cluster-scoped owner must not carry the namespace of the object it owns. For a pod owned
      // by a Node, clearing it gives the same key and id that AddNodeDependency uses, so the two
      // meet in one node.
      if (!found->namespaced) owner.Namespace.clear();
    }
    if (!co_await AddDependencyWithEdge(owner, parentID, GetCategoryForKind(kind), "owned-by",
                                        depth + 1, true))
      continue;
    auto ownerObj = co_await GetResource(owner);
    if (!ownerObj) continue;
    // The owner is now the parent, so the chain from a pod reads pod, replica set, deployment,
    // with "owned-by" edges pointing upwards.
    co_await AddOwnerDependencies(owner, *ownerObj, DependencyNodeID(owner), depth + 1);
  }
}

Task<void> Builder::AddNodeDependency(const Ident& res, const json::object& obj,
                                      const std::string& parentID, std::int64_t depth) {
  std::string node = TextAt(obj, {"spec", "nodeName"});
  // A pod that has not been scheduled yet has no node name.
  if (node.empty()) co_return;
  (void)co_await AddDependencyWithEdge(Ident("", "", "v1", "nodes", node), parentID, "compute",
                                       "scheduled-on", depth + 1, true);
}

Task<void> Builder::AddServiceAccountDependencies(const Ident& res, const json::object& obj,
                                                  const std::string& parentID, std::int64_t depth) {
  std::string name = TextAt(obj, {"spec", "serviceAccountName"});
  // Kubernetes runs a pod that names no account under the account "default" of its namespace.
  if (name.empty()) name = "default";
  Ident sa{res.Namespace, "", "v1", "serviceaccounts", name};
  // Without a node for the account there is nothing to attach bindings to, so the two searches
  // below are skipped.
  if (!co_await AddDependencyWithEdge(sa, parentID, "rbac", "uses-account", depth + 1, true))
    co_return;
  const std::string saID = DependencyNodeID(sa);
  co_await AddBindingsForSA(sa, saID, depth + 1, false);
  co_await AddBindingsForSA(sa, saID, depth + 1, true);
}

// For a pod at depth 2 the account lies at 3, its bindings at 4 and their roles at 5. Called once
// per kind of binding, since the two are listed from different places and read subjects by
// different rules.
Task<void> Builder::AddBindingsForSA(const Ident& sa, const std::string& saID, std::int64_t depth,
                                     bool cluster) {
  const Kind kind(kRbac, "v1", cluster ? "clusterrolebindings" : "rolebindings");
  const std::string ns = cluster ? "" : sa.Namespace;
  auto items = co_await r_.List(kind, ns);
  if (!items) co_return;
  IdentList bindings;
  for (const json::value& v : **items) {
    const json::array* subjects = ArrayAt(v, {"subjects"});
    if (!subjects) continue;
    for (const json::value& s : *subjects) {
      const json::object* o = s.if_object();
      if (!o) continue;
      const std::string ns = TextAt(*o, {"namespace"});
      if (TextAt(*o, {"kind"}) != "ServiceAccount" || TextAt(*o, {"name"}) != sa.ResourceName)
        continue;
      // In a role binding an empty subject namespace means the binding's own, which is the
      // account's because only that namespace was listed. A cluster role binding has no namespace,
      // so its subject must spell out the account's.
      if (cluster ? ns != sa.Namespace : !(ns.empty() || ns == sa.Namespace)) continue;
      bindings.push_back({cluster ? "" : TextAt(v, {"metadata", "namespace"}), kRbac, "v1",
                          cluster ? "clusterrolebindings" : "rolebindings",
                          TextAt(v, {"metadata", "name"})});
      // Two subjects naming the account still make one entry.
      break;
    }
  }
  for (const Ident& b : bindings) {
    (void)co_await AddDependencyWithEdge(b, saID, "rbac", "bound-by", depth + 1, false);
    co_await AddRoleFromBinding(b, DependencyNodeID(b), depth + 1);
  }
}

Task<void> Builder::AddRoleFromBinding(const Ident& binding, const std::string& bindingID,
                                       std::int64_t depth) {
  auto obj = co_await GetResource(binding);
  if (!obj) co_return;
  const std::string kind = TextAt(*obj, {"roleRef", "kind"});
  const std::string name = TextAt(*obj, {"roleRef", "name"});
  if (name.empty()) co_return;
  // A cluster role is read without a namespace, a role in the namespace of its binding. Like the
  // "bound-by" edge before it, the "grants" edge is not critical.
  Ident role = kind == "ClusterRole" ? Ident{"", kRbac, "v1", "clusterroles", name}
                                     : Ident{binding.Namespace, kRbac, "v1", "roles", name};
  (void)co_await AddDependencyWithEdge(role, bindingID, "rbac", "grants", depth + 1, false);
}

Task<void> Builder::ListConfiguration(const std::string& ns) {
  // Once per namespace for the whole graph (the reader keeps the lists): the names that pods
  // mount or read are then matched in memory, not read one GET each. Metadata is all their nodes
  // show.
  (void)co_await r_.List(Kind("", "v1", "configmaps"), ns, "", "", true);
  (void)co_await r_.List(Kind("", "v1", "secrets"), ns, "", "", true);
}

Task<void> Builder::AddVolumeDependencies(const Ident& res, const json::object& obj,
                                          const std::string& parentID, std::int64_t depth) {
  const json::array* volumes = ArrayAt(obj, {"spec", "volumes"});
  if (!volumes) co_return;
  // A copy of the volumes held by this coroutine, because the loop suspends at its reads while it
  // walks them.
  const json::array list = *volumes;
  co_await ListConfiguration(res.Namespace);
  for (const json::value& v : list) {
    if (!v.is_object()) continue;
    if (std::string n = TextAt(v, {"configMap", "name"}); !n.empty())
      (void)co_await AddDependencyWithEdge(Ident(res.Namespace, "", "v1", "configmaps", n),
                                           parentID, "configuration", "mounts", depth + 1, true);
    // The field names differ on purpose: a secret volume names its secret in "secretName", whereas
    // a secret source of a projected volume, below, uses "name".
    if (std::string n = TextAt(v, {"secret", "secretName"}); !n.empty())
      (void)co_await AddDependencyWithEdge(Ident(res.Namespace, "", "v1", "secrets", n), parentID,
                                           "configuration", "mounts", depth + 1, true);
    // A projected volume gathers several sources, so they are walked one by one. Their edges are
    // "projects" and not critical, unlike those of a direct mount.
    if (const json::array* sources = ArrayAt(v, {"projected", "sources"})) {
      for (const json::value& s : *sources) {
        if (!s.is_object()) continue;
        if (std::string n = TextAt(s, {"configMap", "name"}); !n.empty())
          (void)co_await AddDependencyWithEdge(Ident(res.Namespace, "", "v1", "configmaps", n),
                                               parentID, "configuration", "projects", depth + 1,
                                               false);
        if (std::string n = TextAt(s, {"secret", "name"}); !n.empty())
          (void)co_await AddDependencyWithEdge(Ident(res.Namespace, "", "v1", "secrets", n),
                                               parentID, "configuration", "projects", depth + 1,
                                               false);
      }
    }
  }
}

Task<void> Builder::AddEnvDependencies(const Ident& res, const json::object& obj,
                                       const std::string& parentID, std::int64_t depth) {
  const json::array* containers = ArrayAt(obj, {"spec", "containers"});
  if (!containers) co_return;
  // Copied so that the init containers can be appended and one loop serves both. They come last,
  // so edges from the regular containers are numbered first.
  json::array all = *containers;
  co_await ListConfiguration(res.Namespace);
  if (const json::array* init = ArrayAt(obj, {"spec", "initContainers"}))
    for (const json::value& c : *init) all.push_back(c);
  for (const json::value& c : all) {
    if (!c.is_object()) continue;
    // A whole config map or secret taken in as environment is marked critical, while a single key
    // read further down is not. Containers that share a source add one edge, as AddEdge drops
    // repeats.
    if (const json::array* envFrom = ArrayAt(c, {"envFrom"}))
      for (const json::value& e : *envFrom) {
        if (std::string n = TextAt(e, {"configMapRef", "name"}); !n.empty())
          (void)co_await AddDependencyWithEdge(Ident(res.Namespace, "", "v1", "configmaps", n),
                                               parentID, "configuration", "env-from", depth + 1,
                                               true);
        if (std::string n = TextAt(e, {"secretRef", "name"}); !n.empty())
          (void)co_await AddDependencyWithEdge(Ident(res.Namespace, "", "v1", "secrets", n),
                                               parentID, "configuration", "env-from", depth + 1,
                                               true);
      }
    if (const json::array* env = ArrayAt(c, {"env"}))
      for (const json::value& e : *env) {
        // Entries with a literal value have no "valueFrom" and point to no other object.
        if (!ObjectAt(e, {"valueFrom"})) continue;
        if (std::string n = TextAt(e, {"valueFrom", "configMapKeyRef", "name"}); !n.empty())
          (void)co_await AddDependencyWithEdge(Ident(res.Namespace, "", "v1", "configmaps", n),
                                               parentID, "configuration", "env-key", depth + 1,
                                               false);
        if (std::string n = TextAt(e, {"valueFrom", "secretKeyRef", "name"}); !n.empty())
          (void)co_await AddDependencyWithEdge(Ident(res.Namespace, "", "v1", "secrets", n),
                                               parentID, "configuration", "env-key", depth + 1,
                                               false);
      }
  }
}

// Goes two steps: the claim becomes a dependency of the parent, and its volume and storage class
// become dependencies of the claim. For a pod at depth 2 the claim lies at 3 and the other two at
// 4.
Task<void> Builder::AddPVCDependencies(const Ident& res, const json::object& obj,
                                       const std::string& parentID, std::int64_t depth) {
  const json::array* volumes = ArrayAt(obj, {"spec", "volumes"});
  if (!volumes) co_return;
  const json::array list = *volumes;
  co_await ListConfiguration(res.Namespace);
  for (const json::value& v : list) {
    std::string claim = TextAt(v, {"persistentVolumeClaim", "claimName"});
    if (claim.empty()) continue;
    Ident pvc{res.Namespace, "", "v1", "persistentvolumeclaims", claim};
    if (!co_await AddDependencyWithEdge(pvc, parentID, "storage", "claims", depth + 1, true))
      continue;
    auto pvcObj = co_await GetResource(pvc);
    if (!pvcObj) continue;
    const std::string pvcID = DependencyNodeID(pvc);
    // A claim that is not bound yet has no volume name and gets no volume node. Persistent volumes
    // and storage classes are cluster-scoped, hence the empty namespaces.
    if (std::string pv = TextAt(*pvcObj, {"spec", "volumeName"}); !pv.empty())
      (void)co_await AddDependencyWithEdge(Ident("", "", "v1", "persistentvolumes", pv), pvcID,
                                           "storage", "bound-to", depth + 2, true);
    if (std::string sc = TextAt(*pvcObj, {"spec", "storageClassName"}); !sc.empty())
      (void)co_await AddDependencyWithEdge(Ident("", "storage.k8s.io", "v1", "storageclasses", sc),
                                           pvcID, "storage", "uses-class", depth + 2, false);
  }
}

// Attaches whatever the list returns to one parent, without a filter beyond the label selector.
// `depth` is the parent's, as one is added here. A list that fails adds nothing, and the edges are
// not critical.
Task<void> Builder::AddListed(const Kind& kind, const std::string& ns, const std::string& parentID,
                              const std::string& category, const std::string& relationship,
                              std::int64_t depth, const std::string& labelSelector) {
  const GVR& gvr = kind.gvr;
  auto items = co_await r_.List(kind, ns, labelSelector);
  if (!items) co_return;
  IdentList ids;
  for (const json::value& v : **items)
    ids.push_back({TextAt(v, {"metadata", "namespace"}), gvr.group, gvr.version, gvr.resource,
                   TextAt(v, {"metadata", "name"})});
  for (const Ident& id : ids)
    (void)co_await AddDependencyWithEdge(id, parentID, category, relationship, depth + 1, false);
}

Task<void> Builder::AddServiceDependencies(const Ident& res, const json::object& obj,
                                           const std::string& parentID, std::int64_t depth) {
  StringMapRead labels = StringMapAt(obj, {"metadata", "labels"});
  // Services find pods by their labels, so a pod without labels needs no list of services.
  if (!labels.found || labels.values.empty()) co_return;
  auto services = co_await r_.List(Kind("", "v1", "services"), res.Namespace);
  if (!services) co_return;
  IdentList matched;
  for (const json::value& svc : **services) {
    StringMapRead selector = StringMapAt(svc, {"spec", "selector"});
    // The match runs backwards, from the pod's labels to the services that select them. Services
    // without a selector are passed over.
    if (selector.found && SelectorMatches(selector.values, labels.values))
      matched.push_back({TextAt(svc, {"metadata", "namespace"}), "", "v1", "services",
                         TextAt(svc, {"metadata", "name"})});
  }
  for (const Ident& svc : matched) {
    if (!co_await AddDependencyWithEdge(svc, parentID, "network", "selected-by", depth + 1, false))
      continue;
    const std::string svcID = DependencyNodeID(svc);
    // Ingresses whose rules route to the service, once per such rule.
    if (auto ingresses =
            co_await r_.List(Kind("networking.k8s.io", "v1", "ingresses"), svc.Namespace)) {
      IdentList routes;
      for (const json::value& ing : **ingresses) {
        const json::array* rules = ArrayAt(ing, {"spec", "rules"});
        if (!rules) continue;
        for (const json::value& rule : *rules) {
          const json::array* paths = ArrayAt(rule, {"http", "paths"});
          if (!paths) continue;
          for (const json::value& p : *paths)
            if (p.is_object() && TextAt(p, {"backend", "service", "name"}) == svc.ResourceName) {
              routes.push_back({TextAt(ing, {"metadata", "namespace"}), "networking.k8s.io", "v1",
                                "ingresses", TextAt(ing, {"metadata", "name"})});
              // Leaves only the loop over paths. An ingress with two matching rules is therefore
              // in `routes` twice, and the second entry ends as a duplicate edge that AddEdge
              // drops.
              break;
            }
        }
      }
      for (const Ident& ing : routes)
        (void)co_await AddDependencyWithEdge(ing, svcID, "network", "routes-to", depth + 2, false);
    }
    auto selector =
        zx::kube::LabelSelector().Equals("kubernetes.io/service-name", svc.ResourceName).Build();
    // A selector that cannot be built only costs the endpoint slices. AddListed adds one to the
    // depth, so with depth + 1 the slices lie at depth + 2, level with the ingresses.
    if (selector)
      co_await AddListed(Kind("discovery.k8s.io", "v1", "endpointslices"), svc.Namespace, svcID,
                         "network", "tracks-endpoints", depth + 1, *selector);
  }
}

// Unlike the search for services, this one goes on for a pod without labels, because a policy may
// apply without asking for one.
Task<void> Builder::AddNetworkPolicyDependencies(const Ident& res, const json::object& obj,
                                                 const std::string& parentID, std::int64_t depth) {
  const std::map<std::string, std::string> labels = StringMapAt(obj, {"metadata", "labels"}).values;
  auto policies =
      co_await r_.List(Kind("networking.k8s.io", "v1", "networkpolicies"), res.Namespace);
  if (!policies) co_return;
  IdentList applying;
  for (const json::value& p : **policies) {
    const json::value* ml = Field(p, {"spec", "podSelector", "matchLabels"});
    bool applies = true;
    // With matchLabels absent or null the policy is taken to apply. SelectorMatches finds no match
    // for an empty selector, so this case has to be settled before it is asked.
    if (ml && !ml->is_null()) {
      StringMapRead match = StringMapAt(p, {"spec", "podSelector", "matchLabels"});
      applies = match.found && SelectorMatches(match.values, labels);
    }
    if (applies)
      applying.push_back({TextAt(p, {"metadata", "namespace"}), "networking.k8s.io", "v1",
                          "networkpolicies", TextAt(p, {"metadata", "name"})});
  }
  for (const Ident& id : applying)
    (void)co_await AddDependencyWithEdge(id, parentID, "network", "affected-by", depth + 1, false);
}

Task<void> Builder::AddPriorityClassDependency(const Ident& res, const json::object& obj,
                                               const std::string& parentID, std::int64_t depth) {
  std::string pc = TextAt(obj, {"spec", "priorityClassName"});
  // Priority classes are optional for a pod; no name means no edge.
  if (pc.empty()) co_return;
  (void)co_await AddDependencyWithEdge(Ident("", "scheduling.k8s.io", "v1", "priorityclasses", pc),
                                       parentID, "scheduling", "uses-priority", depth + 1, false);
}

// Quotas and limit ranges hold for a whole namespace, so all of them are attached without a match
// against the pod. The depth is passed on unchanged because AddListed adds the one step.
Task<void> Builder::AddNamespaceConstraints(const Ident& res, const std::string& parentID,
                                            std::int64_t depth) {
  co_await AddListed(Kind("", "v1", "resourcequotas"), res.Namespace, parentID, "scheduling",
                     "constrained-by", depth);
  co_await AddListed(Kind("", "v1", "limitranges"), res.Namespace, parentID, "scheduling",
                     "constrained-by", depth);
}

Task<void> Builder::AddHPADependency(const Ident& res, const std::string& parentID,
                                     std::int64_t depth) {
  std::string version = "v2";
  auto items =
      co_await r_.List(Kind("autoscaling", "v2", "horizontalpodautoscalers"), res.Namespace);
  // Falls back to the older API version when the newer one cannot be listed. The version that
  // answered goes into the identifiers, so the single reads that follow use the same one.
  if (!items) {
    version = "v1";
    items = co_await r_.List(Kind("autoscaling", "v1", "horizontalpodautoscalers"), res.Namespace);
    if (!items) co_return;
  }
  // An autoscaler names its target by kind, while an identifier holds the plural resource type, so
  // the type is translated back: "deployments" is compared as "Deployment". A type not in the
  // table is compared as it stands.
  static const std::map<std::string, std::string> kinds = {
      {"deployments", "Deployment"},
      {"statefulsets", "StatefulSet"},
      {"daemonsets", "DaemonSet"},
      {"replicasets", "ReplicaSet"},
      {"replicationcontrollers", "ReplicationController"},
      {"jobs", "Job"},
      {"cronjobs", "CronJob"}};
  auto k = kinds.find(res.ResourceType);
  const std::string kind = k == kinds.end() ? res.ResourceType : k->second;
  IdentList matched;
  for (const json::value& h : **items)
    if (TextAt(h, {"spec", "scaleTargetRef", "kind"}) == kind &&
        TextAt(h, {"spec", "scaleTargetRef", "name"}) == res.ResourceName)
      matched.push_back({TextAt(h, {"metadata", "namespace"}), "autoscaling", version,
                         "horizontalpodautoscalers", TextAt(h, {"metadata", "name"})});
  for (const Ident& id : matched)
    (void)co_await AddDependencyWithEdge(id, parentID, "autoscaling", "scales", depth + 1, false);
}

// The templates are not objects in the cluster, so only the storage class they name is added. The
// claims made from them are reached through the pods that use them.
Task<void> Builder::AddVolumeClaimTemplateDependencies(const Ident& res, const json::object& obj,
                                                       const std::string& parentID,
                                                       std::int64_t depth) {
  const json::array* templates = ArrayAt(obj, {"spec", "volumeClaimTemplates"});
  if (!templates) co_return;
  const json::array list = *templates;
  for (const json::value& t : list)
    if (std::string sc = TextAt(t, {"spec", "storageClassName"}); !sc.empty())
      (void)co_await AddDependencyWithEdge(Ident("", "storage.k8s.io", "v1", "storageclasses", sc),
                                           parentID, "storage", "uses-class", depth + 1, false);
}

Task<void> Builder::ProcessPodTemplateDependencies(const Ident& res, const json::object& obj,
                                                   const std::string& parentID,
                                                   std::int64_t depth) {
  // A cron job keeps its pod template one level deeper, inside the job template, so that path is
  // tried second. An object with neither has no template and adds nothing.
  const json::object* spec = ObjectAt(obj, {"spec", "template", "spec"});
  if (!spec) spec = ObjectAt(obj, {"spec", "jobTemplate", "spec", "template", "spec"});
  if (!spec) co_return;
  // The volume and environment steps look for their fields under "spec", as in a pod. Wrapping the
  // template's spec in such an object lets them run on it unchanged.
  json::object wrapped;
  wrapped["spec"] = *spec;
  co_await AddVolumeDependencies(res, wrapped, parentID, depth);
  co_await AddEnvDependencies(res, wrapped, parentID, depth);
  // Only an account the template names is added. The default account and the bindings are left to
  // AddServiceAccountDependencies, which runs for the pods themselves.
  if (std::string sa = TextAt(wrapped, {"spec", "serviceAccountName"}); !sa.empty())
    (void)co_await AddDependencyWithEdge(Ident(res.Namespace, "", "v1", "serviceaccounts", sa),
                                         parentID, "rbac", "uses-account", depth + 1, true);
}

}  // namespace

// The identifier is taken by value, so it lives in this coroutine while Build, which takes it by
// reference, is suspended.
asio::awaitable<zx::Result<DependencyGraphResponse>> Controller::GetDeepDependencyGraph(
    ResourceIdentifier resource) {
  // A new reader for each request, so the lists and objects it keeps are not carried over to the
  // next.
  auto reader = Reader::Create(co_await asio::this_coro::executor, config_, cancel_);
  if (!reader) co_return zx::Error("failed to create dynamic client: " + reader.error().what());
  (*reader)->getEachObject = getEachObject;
  // The reader and the builder both live in this frame until Build has finished, as the builder's
  // reference to the reader requires.
  Builder builder(**reader);
  co_return co_await builder.Build(resource);
}

}  // namespace zephranox::canvas
