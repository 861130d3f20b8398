#pragma once

// The canvas of one request: its reply under construction, the finders, the expanders by kind
// and the attack-path additions (canvas.cpp, canvas_finders.cpp, canvas_attack_path.cpp).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>

#include "pkg/canvas/canvas.h"
#include "pkg/canvas/graph_common.h"
#include "pkg/canvas/reader.h"

namespace zephranox::canvas::detail {

using GVR = zx::kube::GroupVersionResource;
using Ident = ResourceIdentifier;
using IdentList = std::vector<Ident>;
using Status = zx::Status;
template <class T>
using Task = asio::awaitable<T>;

inline const std::string kRbac = "rbac.authorization.k8s.io";

// The status map of a node (in `storage`): conditions, a copy of the status (with a service's spec
// type, cluster IP and ports) and the age.
json::object ResourceStatus(const json::object& obj,
                            std::optional<std::chrono::system_clock::time_point> created,
                            json::storage_ptr storage = {});
Ident PodIdent(const std::string& ns, const std::string& name);
// Lowercase hexadecimal, two digits per byte.
std::string Hex(const std::string& s);
// The account of a pod as a list shows it, and as a fetch reads it.
std::string ListedAccount(const json::object& pod);
std::string FetchedAccount(const json::object& pod);
// A subject of a binding naming the account `ns`/`name`: in a role binding an empty subject
// namespace means the binding's own.
bool SubjectNames(const json::object& subject, const std::string& bindingNs, bool clusterBinding,
                  const std::string& ns, const std::string& name);

class Canvas {
 public:
  Canvas(Reader& reader, Ident requested, bool attackPath)
      : r_(reader), req_(std::move(requested)), home_(req_.Namespace), attack_(attackPath) {}

  Task<Status> Run();
  GraphResponse Take() { return std::move(g_); }

 private:
  std::string IdOf(const Ident& id) const { return CanvasNodeID(id, home_); }
  bool Has(const std::string& id) const { return index_.count(id) > 0; }

  void Append(Node node, const Ident& id, std::shared_ptr<const json::object> obj) {
    index_[node.ID] = g_.Nodes.size();
    objects_[node.ID] = {id, std::move(obj)};
    g_.Nodes.push_back(std::move(node));
  }
  Node ResourceNode(const Ident& id, std::string nodeID, const json::object& obj) const {
    Node n{std::move(nodeID), "resource", json::object(storage_)};
    const auto created = detail::CreatedAt(obj);
    n.Data.reserve(8);
    n.Data.emplace("namespace", id.Namespace);
    n.Data.emplace("group", id.Group);
    n.Data.emplace("version", id.Version);
    n.Data.emplace("resourceType", id.ResourceType);
    n.Data.emplace("resourceName", id.ResourceName);
    n.Data.emplace("status", ResourceStatus(obj, created, storage_));
    n.Data.emplace("createdAt", detail::CreatedAtText(created));
    n.Data.emplace("labels", detail::LabelsOf(obj, storage_));
    return n;
  }
  // An edge between two nodes of the canvas, once per source, target and label.
  void Link(const std::string& source, const std::string& target, const std::string& label) {
    if (!Has(source) || !Has(target)) return;
    std::string key;
    key.reserve(source.size() + target.size() + label.size() + 2);
    key.append(source).append(1, '\0').append(target).append(1, '\0').append(label);
    if (!edgeSet_.insert(std::move(key)).second) return;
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
    std::shared_ptr<const json::object> obj = r_.Listed(id);
    if (!obj) {
      auto got = co_await r_.Get(id);
      if (!got) co_return std::nullopt;
      obj = std::make_shared<const json::object>(std::move(*got));
    }
    Node node = ResourceNode(id, nid, *obj);
    Append(std::move(node), id, std::move(obj));
    co_return nid;
  }
  // Each object with an edge from `parent` (to it when `reverse`), in order; the reads run in
  // parallel first. With `containers`, each pod's container additions follow its node.
  Task<void> AddAll(const std::string& parent, const IdentList& ids, const std::string& label,
                    bool reverse = false, bool containers = false) {
    constexpr std::size_t kNone = -1;
    std::vector<std::string> nids;
    nids.reserve(ids.size());
    // Each object not on the canvas yet: shared with a list that brought it, or read below.
    std::vector<std::shared_ptr<const json::object>> objs(ids.size());
    std::vector<std::size_t> readAt(ids.size(), kNone);
    IdentList toRead;
    std::unordered_map<std::string, std::size_t> reading;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      nids.push_back(IdOf(ids[i]));
      if (Has(nids[i])) continue;
      if ((objs[i] = r_.Listed(ids[i]))) continue;
      auto [it, fresh] = reading.try_emplace(nids[i], toRead.size());
      if (fresh) toRead.push_back(ids[i]);
      readAt[i] = it->second;
    }
    auto read = co_await r_.GetAll(toRead);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string& nid = nids[i];
      if (!Has(nid)) {
        if (!objs[i] && readAt[i] != kNone && read[readAt[i]])
          objs[i] = std::make_shared<const json::object>(std::move(*read[readAt[i]]));
        if (!objs[i]) continue;
        Node node = ResourceNode(ids[i], nid, *objs[i]);
        Append(std::move(node), ids[i], std::move(objs[i]));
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
  // Where the nodes' data is built: one arena for the whole reply, freed with it at once.
  json::storage_ptr storage_ = json::make_shared_resource<json::monotonic_resource>();
  GraphResponse g_;
  std::unordered_map<std::string, std::size_t> index_;
  // Source, target and label of each edge, NUL-separated (no name holds a NUL).
  std::unordered_set<std::string> edgeSet_;
  // The object each node was built from, for the steps that look at it again.
  std::unordered_map<std::string, std::pair<Ident, std::shared_ptr<const json::object>>> objects_;
};

}  // namespace zephranox::canvas::detail
