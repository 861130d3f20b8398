/*
 * Builds a graph of a Kubernetes resource and the objects related to it, and writes that graph as
 * JSON. The controller creates a reader for each request and runs a canvas over it: the canvas
 * fetches the requested object, adds its node, then picks an expander by resource type. Expanders
 * look up related identifiers, add them as nodes and link them with labelled edges, descending
 * further for some types. A failed main lookup ends the run with an error, while a failure on a
 * single related object mostly just leaves that branch out. The finished graph is taken from the
 * canvas only after a successful run.
 */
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

#include "pkg/canvas/canvas_builder.h"
#include "pkg/canvas/graph_common.h"
#include "pkg/canvas/reader.h"
#include "pkg/utils/text_forms.h"
#include "zx/base/json.h"
#include "zx/kube/api_path.h"

namespace zephranox::canvas {

// Built once, on the first call, and shared afterwards; the field names are the JSON keys, which
// differ from the member names.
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

// Builds the API path only to learn whether the parts form a valid one; the path is dropped and no
// request is sent.
zx::Status CheckIdentifier(const ResourceIdentifier& id) {
  zx::kube::ApiPath path =
      zx::kube::ApiPath::For({id.Group, id.Version, id.ResourceType}, id.Namespace);
  path.Name(id.ResourceName);
  auto built = path.Build();
  if (!built) return built.error();
  return zx::Ok();
}

// With home "shop", a pod "web" in "shop" gives "web" and one in "ops" gives "ops/web".
// Cluster-scoped resources have no namespace and keep the bare name.
std::string CanvasNamePart(const ResourceIdentifier& id, const std::string& home) {
  if (id.Namespace.empty() || id.Namespace == home) return id.ResourceName;
  return id.Namespace + "/" + id.ResourceName;
}

// The type loses its last character, whatever it is: "pods" named "web" in the home namespace
// gives "node-pod-web", and "networkpolicies" gives "networkpolicie". Edges refer to nodes by this
// text, so its form must stay the same wherever an ID is made.
std::string CanvasNodeID(const ResourceIdentifier& id, const std::string& home) {
  const std::string& t = id.ResourceType;
  return "node-" + (t.empty() ? std::string() : t.substr(0, t.size() - 1)) + "-" +
         CanvasNamePart(id, home);
}

// Orders by rank and keeps the input order within a rank: pods, services, jobs, deployments
// becomes services, jobs, deployments, pods. Types without a rank of their own get 10 and go last.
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
  // An empty selector selects nothing here, rather than everything.
  if (selector.empty()) return false;
  for (const auto& [k, v] : selector) {
    auto it = labels.find(k);
    // A missing label counts as an empty value, so a selector asking for "" also accepts objects
    // without that label.
    if ((it == labels.end() ? std::string() : it->second) != v) return false;
  }
  return true;
}

std::string EncodeGraph(const GraphResponse& graph) {
  // Every text goes through the JSON writer, which already escapes '<', '>', '&', U+2028 and
  // U+2029, so the reply needs no second pass for them.
  std::string out;
  // A rough size guess that saves reallocations; larger graphs still grow the string as needed.
  out.reserve(64 + graph.Nodes.size() * 512 + graph.Edges.size() * 128);
  out += "{\"nodes\":[";
  for (std::size_t i = 0; i < graph.Nodes.size(); ++i) {
    const Node& n = graph.Nodes[i];
    if (i) out += ',';
    out += "{\"id\":";
    zx::AppendJsonString(out, n.ID);
    out += ",\"type\":";
    zx::AppendJsonString(out, n.Type);
    out += ",\"data\":";
    // Sorted keys make the text independent of the order in which the data was filled in.
    zx::AppendJson(out, n.Data, zx::JsonOrder::kSorted);
    out += '}';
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
  return out;
}

namespace detail {

// All or nothing: a single label whose value is not a string turns the whole result into JSON
// null, as do absent labels. Otherwise the labels are copied into the given storage, so the result
// does not depend on the source object.
json::value LabelsOf(const json::object& obj, json::storage_ptr storage) {
  const json::object* labels = ObjectAt(obj, {"metadata", "labels"});
  if (!labels) return nullptr;
  for (const auto& kv : *labels)
    if (!kv.value().is_string()) return nullptr;
  return json::object(*labels, std::move(storage));
}

// An absent or empty timestamp gives no time, which callers must tell apart from a real one: the
// text form falls back to the zero time, and the status leaves out its age.
std::optional<std::chrono::system_clock::time_point> CreatedAt(const json::object& obj) {
  std::string ts = TextAt(obj, {"metadata", "creationTimestamp"});
  if (ts.empty()) return std::nullopt;
  return utils::ParseRfc3339Time(ts);
}

std::string CreatedAtText(const json::object& obj) { return CreatedAtText(CreatedAt(obj)); }

std::string CreatedAtText(std::optional<std::chrono::system_clock::time_point> created) {
  return created ? utils::TimeText(*created) : std::string(utils::kZeroTimeText);
}

// The pointers lead into `obj`, so they are valid only while it lives unchanged. Entries that are
// not objects are skipped.
std::vector<const json::object*> OwnerRefs(const json::object& obj) {
  std::vector<const json::object*> out;
  if (const json::array* refs = ArrayAt(obj, {"metadata", "ownerReferences"}))
    for (const json::value& r : *refs)
      if (const json::object* o = r.if_object()) out.push_back(o);
  return out;
}

}  // namespace detail

namespace detail {

// Decides which way Run goes: these groups use the expanders by type, any other group is treated
// as a custom resource and followed through owner UIDs. The empty string is the core group, and
// the match is exact, so a group such as "gateway.networking.k8s.io" counts as custom.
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

json::object ResourceStatus(const json::object& obj,
                            std::optional<std::chrono::system_clock::time_point> created,
                            json::storage_ptr storage) {
  // Whatever the kind, "replicas" receives a copy of the object's entire "status", not just
  // replica counts; "conditions" is also lifted out beside it.
  json::object status(std::move(storage));
  if (const json::array* conds = ArrayAt(obj, {"status", "conditions"}))
    status["conditions"] = *conds;
  const json::object* st = ObjectAt(obj, {"status"});
  std::optional<json::object> replicas;
  // Copied into the status's own storage (an object may live in its list's).
  if (st) replicas.emplace(*st, status.storage());
  if (TextAt(obj, {"kind"}) == "Service") {
    // A Service shows spec fields too, so it needs the object even when it has no status. Values
    // from the spec replace status fields of the same name.
    if (!replicas) replicas.emplace(status.storage());
    if (const json::value* t = Field(obj, {"spec", "type"}); t && t->is_string())
      (*replicas)["type"] = *t;
    if (const json::value* ip = Field(obj, {"spec", "clusterIP"}); ip && ip->is_string())
      (*replicas)["clusterIP"] = *ip;
    if (const json::array* ports = ArrayAt(obj, {"spec", "ports"})) (*replicas)["ports"] = *ports;
  }
  // Both objects use the same storage, so this move hands the contents over instead of copying
  // them.
  if (replicas) status["replicas"] = std::move(*replicas);
  // The age is measured when the node is built and is left out when the creation time is unknown.
  if (created) status["age"] = utils::AgeText(std::chrono::system_clock::now() - *created);
  return status;
}

Ident PodIdent(const std::string& ns, const std::string& name) {
  return {ns, "", "v1", "pods", name};
}

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, so bytes above 127 still give an index from 0 to 15: 'J' is 0x4a and becomes "4a".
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
  // The older "serviceAccount" field is read only when "serviceAccountName" is absent altogether;
  // a name that is present but empty leads straight to "default".
  if (name && name->is_string())
    account = std::string(name->get_string());
  else if (!name)
    account = TextAt(pod, {"spec", "serviceAccount"});
  return account.empty() ? "default" : account;
}

// Unlike the listed form, an empty "serviceAccountName" also falls back to "serviceAccount". With
// "" and "ci" in the two fields this returns "ci", while ListedAccount returns "default".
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
  // A cluster binding has no namespace to lend, so the subject's own must match as written. In a
  // role binding in "dev", a subject without a namespace matches the account in "dev".
  if (clusterBinding) return sns == ns;
  return (sns.empty() ? bindingNs : sns) == ns;
}

// ---------------------------------------------------------------------------------------------
// Expanders

Task<Status> Canvas::Run() {
  // Without the requested object there is no graph, so this failure is returned as it is.
  auto main = co_await r_.Get(req_);
  if (!main) co_return main.error();
  const std::string mainID = IdOf(req_);
  // The node must be built before the next line moves the object away.
  Node mainNode = ResourceNode(req_, mainID, *main);
  Append(std::move(mainNode), req_, std::make_shared<const json::object>(std::move(*main)));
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
    // Other built-in types, such as pods, end with their single node; this return also skips the
    // attack path step below.
    if (!expanded.count(req_.ResourceType)) co_return zx::Ok();
    if (Status s = co_await Expand(mainID, req_); !s) co_return s;
  } else {
    if (Status s = co_await CustomResource(mainID, req_); !s) co_return s;
  }
  // Runs last because it works on the graph that the expansion has filled.
  if (attack_) co_return co_await AttackPath();
  co_return zx::Ok();
}

// Shared by Run, for the requested resource, and by OwnedResource, for workloads and services
// owned by a custom resource. A type without an expander succeeds and adds nothing.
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
  // Only this lookup can fail the whole expansion. A replica set that cannot be added is skipped
  // with its pods, and one whose pods cannot be found stays in the graph without them.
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
  // The object is read for its UID, by which its revisions are found. If the read fails, only the
  // revisions are missing and the pods are still looked up.
  if (auto self = co_await r_.Get(id)) {
    IdentList revisions;
    const std::string uid = TextAt(*self, {"metadata", "uid"});
    IdentList owned = co_await FindResourcesByOwnerUID(uid, id.Namespace);
    // Other owned types are dropped here, since the pods come from their own lookup below.
    for (Ident& o : owned)
      if (o.ResourceType == "controllerrevisions") revisions.push_back(std::move(o));
    co_await AddAll(parent, revisions, "tracks");
  }
  auto pods = co_await FindControlledPods(id);
  if (!pods) co_return pods.error();
  co_await AddAll(parent, *pods, "manages", false, attack_);
  co_return zx::Ok();
}

// Daemon sets and jobs share this expander, as their pods hang directly below them with no level
// in between.
Task<Status> Canvas::ControlledPods(const std::string& parent, const Ident& id) {
  auto pods = co_await FindControlledPods(id);
  if (!pods) co_return pods.error();
  co_await AddAll(parent, *pods, "manages", false, attack_);
  co_return zx::Ok();
}

Task<Status> Canvas::CronJob(const std::string& parent, const Ident& id) {
  // Two levels: the cron job's jobs, then each job's pods. Failing to list the jobs is an error,
  // whereas trouble with one job affects only that job's branch.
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
  // Endpoint slices are optional extras, so a failed lookup passes silently; a failed pod lookup
  // ends the expansion with its error.
  if (auto slices = co_await FindEndpointSlices(id))
    co_await AddAll(parent, *slices, "tracks-endpoints");
  auto pods = co_await FindServicePods(id);
  if (!pods) co_return pods.error();
  co_await AddAll(parent, *pods, "routes-to");
  co_return zx::Ok();
}

Task<Status> Canvas::NodeGraph(const std::string& parent, const Ident& id) {
  // The selector leaves the filtering to the API server, so only this node's pods in the Running
  // phase come back; pending and finished ones do not appear.
  const std::string selector = zx::kube::FieldSelector()
                                   .Equals("spec.nodeName", id.ResourceName)
                                   .Equals("status.phase", "Running")
                                   .Build();
  auto pods = co_await r_.List(Kind("", "v1", "pods"), "", "", selector);
  if (!pods)
    co_return zx::Error("failed to list pods on node " + id.ResourceName + ": " +
                        pods.error().what());
  IdentList ids;
  // The pods may come from different namespaces, so each identifier takes its namespace from the
  // pod itself.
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
    // The flag says whether the binding is a cluster one, here and in the other expanders; it must
    // match the kind of `b`.
    auto accounts = co_await FindServiceAccountsForBinding(b, false);
    if (!accounts) continue;
    co_await AddAll(*bID, *accounts, "binds-to", true);
  }
  co_return zx::Ok();
}

Task<Status> Canvas::ClusterRole(const std::string& parent, const Ident& id) {
  // Both lookups come before the first node is added, so an error in either leaves the graph
  // without a partial set of bindings.
  auto rbs = co_await FindRoleBindingsForClusterRole(id);
  if (!rbs) co_return rbs.error();
  auto crbs = co_await FindClusterRoleBindingsForClusterRole(id);
  if (!crbs) co_return crbs.error();
  for (const Ident& b : *rbs) {
    auto bID = co_await Add(b);
    if (!bID) continue;
    // This edge starts at the binding and ends at the role, the reverse of the cluster role
    // bindings below, although both carry the same label.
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
  // The role is optional: when it cannot be resolved or added, the binding still shows its
  // accounts. The edge runs from the role to the binding, as it does when the graph starts at the
  // role.
  if (auto role = co_await GetRoleFromRoleBinding(id))
    if (auto rID = co_await Add(*role)) Link(*rID, parent, "grant-permissions");
  auto accounts = co_await FindServiceAccountsForBinding(id, false);
  if (!accounts) co_return accounts.error();
  co_await AddAll(parent, *accounts, "binds-to", true);
  co_return zx::Ok();
}

Task<Status> Canvas::ClusterRoleBinding(const std::string& parent, const Ident& id) {
  // Same direction as for a role binding, but with the label "uses-permissions".
  if (auto role = co_await GetClusterRoleFromClusterRoleBinding(id))
    if (auto rID = co_await Add(*role)) Link(*rID, parent, "uses-permissions");
  auto accounts = co_await FindServiceAccountsForBinding(id, true);
  if (!accounts) co_return accounts.error();
  co_await AddAll(parent, *accounts, "binds-to", true);
  co_return zx::Ok();
}

Task<Status> Canvas::ServiceAccount(const std::string& parent, const Ident& id) {
  // The flag selects the kind of binding: false for role bindings, true for cluster role bindings
  // in the second pass. Each pass resolves the role with the function for its own kind.
  auto rbs = co_await FindBindingsForServiceAccount(id, false);
  if (!rbs) co_return rbs.error();
  for (const Ident& b : *rbs) {
    auto bID = co_await Add(b);
    if (!bID) continue;
    Link(parent, *bID, "bound-by");
    // A binding whose role cannot be resolved keeps its node and its edge to the account.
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
  // Comes last, so a failure here is reported even though the bindings were already added.
  auto pods = co_await FindPodsUsingServiceAccount(id);
  if (!pods) co_return pods.error();
  co_await AddAll(parent, *pods, "used-by");
  co_return zx::Ok();
}

Task<Status> Canvas::CustomResource(const std::string& parent, const Ident& id) {
  // The UID ties the owned resources to this object, since they name their owner by it in their
  // owner references.
  auto obj = co_await r_.Get(id);
  if (!obj) co_return zx::Error("failed to get custom resource: " + obj.error().what());
  const std::string uid = TextAt(*obj, {"metadata", "uid"});
  IdentList found = co_await FindResourcesByOwnerUID(uid, id.Namespace);
  // Ranking fixes the order in which children join the graph, for example a service before a
  // deployment and a deployment before a pod.
  IdentList owned = SortResourcesByHierarchy(found);
  // The status is dropped on purpose: one unreadable child must not cost the user the rest of the
  // graph.
  for (const Ident& o : owned) (void)co_await OwnedResource(parent, o);
  if (attack_) co_await CustomResourceChain();
  co_return zx::Ok();
}

Task<Status> Canvas::OwnedResource(const std::string& parent, const Ident& id) {
  auto oID = co_await Add(id);
  if (!oID) co_return zx::Error("cannot read " + id.ResourceName);
  Link(parent, *oID, "owns");
  const std::string& t = id.ResourceType;
  // Only these types are expanded further. Anything else owned directly, such as a config map or a
  // pod, ends as a single node below the custom resource.
  if (t == "deployments" || t == "statefulsets" || t == "daemonsets" || t == "jobs" ||
      t == "cronjobs" || t == "services")
    co_return co_await Expand(*oID, id);
  co_return zx::Ok();
}

}  // namespace detail

Controller::Controller(zx::kube::RestConfig config, std::shared_ptr<zx::kube::Cancellation> cancel)
    : config_(std::move(config)), cancel_(std::move(cancel)) {}

asio::awaitable<zx::Result<GraphResponse>> Controller::GetGraphNodes(bool attackPath,
                                                                     ResourceIdentifier resource) {
  // A new reader for each call, bound to the executor this coroutine runs on and to the
  // controller's cancellation.
  auto reader = Reader::Create(co_await asio::this_coro::executor, config_, cancel_);
  if (!reader) co_return zx::Error("failed to create dynamic client: " + reader.error().what());
  (*reader)->getEachObject = getEachObject;
  // The canvas works on the reader by reference; being declared later, it is destroyed before the
  // reader.
  detail::Canvas canvas(**reader, std::move(resource), attackPath);
  // On an error the partly filled canvas is discarded, so a caller gets either a completed run's
  // graph or the error.
  if (zx::Status s = co_await canvas.Run(); !s) co_return s.error();
  co_return canvas.Take();
}

}  // namespace zephranox::canvas
