/*
 * Checks the pure helpers of the canvas and dependency graphs, without a cluster: node ids,
 * identifier checks, the order of resources, selector matching, statistics and the encoding of the
 * reply. Most tests run a table of inputs and wanted results through one function. The wanted ids
 * and reply text are spelled out in full, so a change of format shows up here.
 */
#include "pkg/canvas/canvas.h"

#include <gtest/gtest.h>

namespace zephranox::canvas {
namespace {

using Id = ResourceIdentifier;

TEST(CanvasIds, NodeIdsByNamespace) {
  struct Case {
    Id id;
    std::string home;
    std::string want;
  };
  // The id drops the last character of the resource type, whatever it is: "ingresses" gives
  // "ingresse", and the one-letter "x" leaves nothing, hence the two dashes in "node--name". The
  // API group does not appear in it.
  const Case cases[] = {
      {{"shop", "apps", "v1", "deployments", "web"}, "shop", "node-deployment-web"},
      {{"shop", "networking.k8s.io", "v1", "ingresses", "edge"}, "shop", "node-ingresse-edge"},
      {{"shop", "", "v1", "endpoints", "web"}, "shop", "node-endpoint-web"},
      // Cluster-scoped objects keep the plain form whatever the home namespace.
      {{"", "", "v1", "nodes", "worker-1"}, "shop", "node-node-worker-1"},
      {{"", "rbac.authorization.k8s.io", "v1", "clusterroles", "view"},
       "",
       "node-clusterrole-view"},
      // Namespaced objects of another namespace carry it.
      {{"kube-system", "", "v1", "pods", "dns-0"}, "shop", "node-pod-kube-system/dns-0"},
      {{"team-a", "rbac.authorization.k8s.io", "v1", "rolebindings", "read"},
       "",
       "node-rolebinding-team-a/read"},
      {{"shop", "", "v1", "x", "name"}, "shop", "node--name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanvasNodeID(c.id, c.home), c.want);
  }
  // The name part follows the same rule: the namespace is put in front only when it differs from
  // the home namespace.
  EXPECT_EQ(CanvasNamePart({"kube-system", "", "v1", "pods", "dns-0"}, "shop"),
            "kube-system/dns-0");
  // Dependency ids keep an empty namespace or group as an empty piece, so a core type has two
  // dashes before the name and a cluster-scoped object starts with a dash.
  EXPECT_EQ(DependencyNodeID({"default", "", "v1", "pods", "web-0"}), "default-pods--web-0");
  EXPECT_EQ(DependencyNodeID({"", "", "v1", "nodes", "worker-1"}), "-nodes--worker-1");
  EXPECT_EQ(DependencyNodeID({"shop", "apps", "v1", "deployments", "api"}),
            "shop-deployments-apps-api");
}

TEST(CanvasIds, IdentifierPartsPassThePathBuilder) {
  struct Case {
    Id id;
    std::string error;  // "" when accepted
  };
  // Namespace and group may be empty, for cluster-scoped objects and the core group; type, name
  // and version may not. The name ".." holds no slash and so needs a rule of its own.
  const Case cases[] = {
      {{"default", "", "v1", "pods", "web"}, ""},
      {{"", "", "v1", "nodes", "worker-1"}, ""},
      {{"default", "", "v1", "pods", "../secrets"},
       "invalid resource name \"../secrets\": may not contain '/'"},
      {{"default", "", "v1", "pods", ".."}, "invalid resource name \"..\": may not be '..'"},
      {{"a/b", "", "v1", "pods", "web"}, "invalid namespace \"a/b\": may not contain '/'"},
      {{"default", "apps", "v1", "", "web"}, "invalid resource \"\": may not be empty"},
      {{"default", "apps", "v1", "deployments", ""},
       "invalid resource name \"\": may not be empty"},
      {{"default", "apps%2f", "v1", "deployments", "web"},
       "invalid group \"apps%2f\": may not contain '%'"},
      {{"default", "apps", "", "deployments", "web"}, "invalid version \"\": may not be empty"},
  };
  for (const Case& c : cases) {
    zx::Status s = CheckIdentifier(c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.id.ResourceName;
    } else {
      // Asserted and not merely expected, because the next line reads an error that is there only
      // on failure.
      ASSERT_FALSE(s.ok()) << c.error;
      EXPECT_EQ(s.error().what(), c.error);
    }
  }
}

TEST(CanvasOrder, HierarchyOrderIsStable) {
  const std::vector<Id> in = {{"n", "", "v1", "pods", "a"},
                              {"n", "", "v1", "services", "b"},
                              {"n", "networking.k8s.io", "v1", "ingresses", "c"},
                              {"n", "", "v1", "pods", "d"},
                              {"n", "", "v1", "configmaps", "e"},
                              {"n", "example.com", "v1", "services", "f"},
                              {"n", "apps", "v1", "controllerrevisions", "g"},
                              {"n", "apps", "v1", "replicasets", "h"},
                              {"n", "discovery.k8s.io", "v1", "endpointslices", "i"},
                              {"n", "batch", "v1", "cronjobs", "j"}};
  std::vector<std::string> names;
  for (const Id& id : SortResourcesByHierarchy(in)) names.push_back(id.ResourceName);
  // Services come first whatever their group, then cron jobs, replica sets, pods, config maps,
  // endpoint slices, controller revisions and ingresses. Equal types keep their input order: b
  // before f, and a before d.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "f", "j", "h", "a", "d", "e", "i", "g", "c"}));
  EXPECT_EQ(in[0].ResourceName, "a");  // the input is left as it was
  EXPECT_TRUE(SortResourcesByHierarchy({}).empty());
}

TEST(CanvasLabels, SelectorMatch) {
  using M = std::map<std::string, std::string>;
  struct Case {
    M selector, labels;
    bool want;
  };
  // Labels beyond the selector do no harm, but one unmet pair is enough to fail. The two rows with
  // an empty wanted value belong together: a missing label meets it, and a label with another
  // value does not.
  const Case cases[] = {
      {{}, {{"app", "web"}}, false},  // an empty selector matches nothing
      {{{"app", "web"}}, {{"app", "web"}, {"x", "y"}}, true},
      {{{"app", "web"}}, {{"app", "api"}}, false},
      {{{"app", "web"}}, {}, false},
      {{{"app", "web"}, {"tier", ""}}, {{"app", "web"}}, true},  // "" meets a missing label
      {{{"tier", ""}}, {{"tier", "x"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(SelectorMatches(c.selector, c.labels), c.want);
}

TEST(DependencyStats, CountsAndCategories) {
  auto node = [](std::string id, std::string category, std::int64_t depth) {
    DependencyNode n;
    n.ID = std::move(id);
    n.Category = std::move(category);
    n.Depth = depth;
    return n;
  };
  auto edge = [](bool critical) {
    DependencyEdge e;
    e.Critical = critical;
    return e;
  };
  // A lone root is the smallest graph, and its depth of 0 is also the maximum.
  DependencyStats only = CalculateStats({node("root", "workloads", 0)}, {});
  EXPECT_EQ(only.TotalNodes, 1);
  EXPECT_EQ(only.TotalEdges, 0);
  EXPECT_EQ(only.MaxDepth, 0);
  EXPECT_EQ(only.CriticalPaths, 0);
  EXPECT_EQ(only.CustomResources, 0);
  EXPECT_EQ(only.CategoryCounts, (std::map<std::string, std::int64_t>{{"workloads", 1}}));

  // The deepest node comes last and the categories are mixed, so neither the maximum nor the
  // counts can come from the first node alone.
  DependencyStats s =
      CalculateStats({node("r", "workloads", 0), node("a", "workloads", 1), node("b", "rbac", 3),
                      node("c", "custom", 2), node("d", "custom", 5)},
                     {edge(true), edge(false), edge(true), edge(true)});
  EXPECT_EQ(s.TotalNodes, 5);
  EXPECT_EQ(s.TotalEdges, 4);
  EXPECT_EQ(s.MaxDepth, 5);
  // Critical edges are counted one by one, not as chains: three of the four here.
  EXPECT_EQ(s.CriticalPaths, 3);
  EXPECT_EQ(s.CustomResources, 2);
  // Only categories that have a node appear in the map; there are no zero entries.
  EXPECT_EQ(s.CategoryCounts,
            (std::map<std::string, std::int64_t>{{"workloads", 2}, {"rbac", 1}, {"custom", 2}}));

  EXPECT_EQ(GetCategoryForKind("Deployment"), "workloads");
  // Kinds are compared with their exact case, and whatever is not in the table, the empty kind
  // included, falls to "custom".
  EXPECT_EQ(GetCategoryForKind("deployment"), "custom");
  EXPECT_EQ(GetCategoryForKind("Node"), "compute");
  EXPECT_EQ(GetCategoryForKind("HorizontalPodAutoscaler"), "autoscaling");
  EXPECT_EQ(GetCategoryForKind("ClusterRoleBinding"), "rbac");
  EXPECT_EQ(GetCategoryForKind(""), "custom");
}

// The reply is read by a web view: markup characters and the line separators JavaScript reads
// as line ends never appear raw in it, wherever the text sits.
TEST(CanvasReply, TextsAreSafeForTheWebView) {
  // The "<" after the last hexadecimal escape also ends it; a hexadecimal digit in that place
  // would be read as part of the escape.
  const std::string hostile = "<b>&\xe2\x80\xa8\xe2\x80\xa9</b>";
  GraphResponse g;
  Node n;
  n.ID = "node-pod-" + hostile;
  n.Type = "resource";
  n.Data["labels"] = boost::json::object{{hostile, hostile}};
  g.Nodes.push_back(n);
  Edge e;
  e.ID = "edge-1";
  // Both ends are the node itself, which puts the text into the source and target fields as well.
  e.Source = n.ID;
  e.Target = n.ID;
  e.Label = hostile;
  g.Edges.push_back(e);
  const std::string reply = EncodeGraph(g);
  const std::string safe = R"(\u003cb\u003e\u0026\u2028\u2029\u003c/b\u003e)";
  // Comparing the whole reply also fixes the order of the keys and the absence of spaces. The edge
  // type "smoothstep" is not set by this test.
  EXPECT_EQ(reply, R"({"nodes":[{"id":"node-pod-)" + safe +
                       R"(","type":"resource","data":{"labels":{")" + safe + R"(":")" + safe +
                       R"("}}}],"edges":[{"id":"edge-1","source":"node-pod-)" + safe +
                       R"(","target":"node-pod-)" + safe + R"(","type":"smoothstep","label":")" +
                       safe + R"("}]})");
}

}  // namespace
}  // namespace zephranox::canvas
