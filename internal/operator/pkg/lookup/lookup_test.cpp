/*
 * Checks the pure functions behind the tool search: matching, URL building and port resolution.
 * They take plain values and parsed pod JSON, so no cluster or client is needed, and
 * FindToolInCluster itself is not run here.
 */
#include "pkg/lookup/lookup.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace zephranox::lookup {
namespace {

TEST(ToolLookup, MatchingByNameAndByOneLabel) {
  const auto& table = toolMatchers();
  EXPECT_EQ(table.size(), 12u);
  const auto& grafana = table.at("grafana");
  EXPECT_TRUE(matchesService("my-Grafana-proxy", {}, grafana));
  // One Service can match more than one tool: this name also contains "prometheus", a candidate in
  // that row.
  EXPECT_TRUE(matchesService("kube-prometheus-stack-grafana", {}, table.at("prometheus")));
  EXPECT_TRUE(
      matchesService("logs", {{"app.kubernetes.io/name", "loki"}, {"x", "y"}}, table.at("loki")));
  // Only names are lowered before the comparison, not label values.
  EXPECT_FALSE(matchesService("logs", {{"app.kubernetes.io/name", "Loki"}}, table.at("loki")));
  EXPECT_TRUE(
      matchesService("ui", {{"app.kubernetes.io/component", "server"}}, table.at("argocd")));
}

// The cases cover the ways to choose: no port, a later port by its number, the first by default, a
// name that wins over a later port 80, and both routes to https.
TEST(ToolLookup, ServiceURLPicksAPortAndItsScheme) {
  struct Case {
    std::vector<ServicePort> ports;
    const char* url;
  } cases[] = {
      {{}, "web.ns.svc.cluster.local"},
      {{{.Name = "grpc", .Port = 9090}, {.Name = "web", .Port = 3000}},
       "http://web.ns.svc.cluster.local:3000"},
      {{{.Name = "metrics", .Port = 9100}}, "http://web.ns.svc.cluster.local:9100"},
      {{{.Name = "HTTP-metrics", .Port = 9091}, {.Name = "web", .Port = 80}},
       "http://web.ns.svc.cluster.local:9091"},
      {{{.Name = "tls", .Port = 443}}, "https://web.ns.svc.cluster.local:443"},
      {{{.Name = "https-web", .Port = 8443}}, "https://web.ns.svc.cluster.local:8443"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildServiceURL("web", "ns", c.ports), c.url);
}

// Target ports resolve by their name or their number only; a service port's own name or
// number says nothing of the container's.
TEST(ToolLookup, PortsResolveByTargetNameOrNumber) {
  const auto pods = boost::json::parse(R"([{"spec":{"containers":[
      {"name":"a","ports":[{"name":"web","containerPort":8080},{"containerPort":9000},
                          {"name":"metrics","containerPort":80}]}]}}])")
                        .as_array();
  // As in FindToolInCluster, each entry carries either a name to resolve or a target number, not
  // both.
  std::vector<ServicePort> ports = {
      {.Name = "http", .Port = 80, .NamedPortToResolve = "web"},  // by name: 8080
      {.Name = "raw", .Port = 9000, .TargetPort = 9000},          // by number
      {.Name = "metrics", .Port = 81, .TargetPort = 81},          // same name, no match
      {.Name = "", .Port = 7000, .TargetPort = 7000},             // unnamed, no match
      {.Name = "gone", .Port = 1, .NamedPortToResolve = "nowhere"},
  };
  auto out = resolvePorts(ports, pods);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].ContainerPort, 8080);
  // TargetPort came in as 0 and took the container's number.
  EXPECT_EQ(out[0].TargetPort, 8080);
  EXPECT_EQ(out[1].ContainerPort, 9000);
  EXPECT_EQ(out[2].ContainerPort, 0);
  EXPECT_EQ(out[3].ContainerPort, 0);
  // A name that no container has leaves both numbers at 0, and the port is still returned.
  EXPECT_EQ(out[4].TargetPort, 0);
  EXPECT_EQ(out[4].ContainerPort, 0);
  EXPECT_FALSE(out[2].ToJson().contains("nodePort"));
}

}  // namespace
}  // namespace zephranox::lookup
