#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "zx/base/json_binding.h"
#include "zx/base/result.h"
#include "zx/kube/rest_config.h"
#include "zx/kube/transport.h"

// The resource graphs: the relationship canvas of one object (with its attack-path additions)
// and the deep dependency graph of one workload. Both read the cluster live for one request
// and keep nothing after it.
namespace zephranox::canvas {

// One object of the cluster; the body of both graph routes.
struct ResourceIdentifier {
  // (Not an aggregate: g++ 12 destroys a braced aggregate temporary of a co_await expression
  // twice, and identifiers are written in braces where they are awaited on.)
  ResourceIdentifier() = default;
  ResourceIdentifier(std::string ns, std::string group, std::string version, std::string type,
                     std::string name)
      : Namespace(std::move(ns)),
        Group(std::move(group)),
        Version(std::move(version)),
        ResourceType(std::move(type)),
        ResourceName(std::move(name)) {}

  std::string Namespace;
  std::string Group;
  std::string Version;
  std::string ResourceType;
  std::string ResourceName;

  bool operator==(const ResourceIdentifier&) const = default;
  static const zx::JsonSchema<ResourceIdentifier>& Schema();
};

// The identifier's parts through the API path builder: the builder's refusal (an empty version,
// resource type or name, "..", "/" or "%" in a part) with code kInvalidArgument.
zx::Status CheckIdentifier(const ResourceIdentifier& id);

struct Node {
  std::string ID;
  std::string Type;
  boost::json::object Data;
};

struct Edge {
  std::string ID;
  std::string Source;
  std::string Target;
  std::string Type = "smoothstep";
  std::string Label;
};

struct GraphResponse {
  std::vector<Node> Nodes;
  std::vector<Edge> Edges;
};

// The reply's JSON text.
std::string EncodeGraph(const GraphResponse& graph);

// Canvas node ids: "node-<resource type less its last character>-<name>" for an object of the
// namespace `home` (the requested object's) or of the cluster scope, and
// "node-<type less last char>-<namespace>/<name>" for a namespaced object of another namespace.
std::string CanvasNodeID(const ResourceIdentifier& id, const std::string& home);
// The name part of that id ("<name>" or "<namespace>/<name>"), which container ids repeat.
std::string CanvasNamePart(const ResourceIdentifier& id, const std::string& home);

// The owned-object order of a custom resource's canvas: services, workloads, replica sets,
// pods, configuration, endpoints, revisions, then the rest; equal ranks keep their order.
std::vector<ResourceIdentifier> SortResourcesByHierarchy(const std::vector<ResourceIdentifier>& in);

// A selector matches labels when it has an entry and each entry's value equals the label of its
// key (a missing label reads as "").
bool SelectorMatches(const std::map<std::string, std::string>& selector,
                     const std::map<std::string, std::string>& labels);

// --- The dependency graph's records ---

// The categories in their declared order.
inline constexpr std::string_view kCategories[] = {"workloads",     "rbac",        "network",
                                                   "configuration", "storage",     "compute",
                                                   "scheduling",    "autoscaling", "custom"};

struct DependencyNode {
  std::string ID;
  std::string Type;  // the category again
  boost::json::object Data;
  std::string Category;
  std::int64_t Depth = 0;
  std::string RelationType;
};

struct DependencyEdge {
  std::string ID;
  std::string Source;
  std::string Target;
  std::string Type = "smoothstep";
  std::string Label;
  std::string Category;
  std::string Relationship;
  bool Critical = false;
};

struct DependencyStats {
  std::int64_t TotalNodes = 0;
  std::int64_t TotalEdges = 0;
  std::int64_t MaxDepth = 0;
  std::map<std::string, std::int64_t> CategoryCounts;
  std::int64_t CriticalPaths = 0;
  std::int64_t CustomResources = 0;
};

struct DependencyGraphResponse {
  std::vector<DependencyNode> Nodes;
  std::vector<DependencyEdge> Edges;
  std::vector<std::string> Categories;
  DependencyStats Stats;
};

std::string EncodeDependencyGraph(const DependencyGraphResponse& graph);

// "%s-%s-%s-%s" of namespace, resource type, group and name.
std::string DependencyNodeID(const ResourceIdentifier& id);
// The category of an owner's kind (exact, case included); "custom" for any other kind.
std::string GetCategoryForKind(std::string_view kind);
DependencyStats CalculateStats(const std::vector<DependencyNode>& nodes,
                               const std::vector<DependencyEdge>& edges);
// The types the dependency route accepts, in the order its error names them.
bool IsWorkloadType(std::string_view resourceType);
inline constexpr const char* kWorkloadTypes =
    "pods, deployments, statefulsets, daemonsets, replicasets, replicationcontrollers, jobs, "
    "cronjobs";

// The graphs of one request against one cluster. Every read runs on the caller's executor,
// carries `cancel` and goes through a client of its own.
class Controller {
 public:
  Controller(zx::kube::RestConfig config, std::shared_ptr<zx::kube::Cancellation> cancel);

  boost::asio::awaitable<zx::Result<GraphResponse>> GetGraphNodes(bool attackPath,
                                                                  ResourceIdentifier resource);
  boost::asio::awaitable<zx::Result<DependencyGraphResponse>> GetDeepDependencyGraph(
      ResourceIdentifier resource);

  // Reader::getEachObject of the graphs' readers (the benchmark's comparison only).
  bool getEachObject = false;

 private:
  zx::kube::RestConfig config_;
  std::shared_ptr<zx::kube::Cancellation> cancel_;
};

}  // namespace zephranox::canvas
