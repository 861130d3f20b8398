/*
 * Checks how a typed query, or a group and kind, is resolved against a list of API resources
 * parsed from discovery JSON. A fixture joins three resource lists into one vector; the test then
 * runs a table of queries through MatchResource and a few through MatchKind. Because events
 * appears in two groups under the same names, the order of that vector decides one of the expected
 * answers.
 */
#include "zx/kube/discovery.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace zx::kube {
namespace {

// The pods/log entry also has kind Pod, but an empty singular name, so lookups for "Pod" have to
// land on the plain pods resource instead.
std::vector<ApiResource> Fixture() {
  auto core = ParseResourceList(
      boost::json::parse(R"({"kind":"APIResourceList","groupVersion":"v1","resources":[
    {"name":"pods","singularName":"pod","namespaced":true,"kind":"Pod","verbs":["get","list"],"shortNames":["po"]},
    {"name":"pods/log","singularName":"","namespaced":true,"kind":"Pod","verbs":["get"]},
    {"name":"nodes","singularName":"node","namespaced":false,"kind":"Node","shortNames":["no"]},
    {"name":"events","singularName":"event","namespaced":true,"kind":"Event","shortNames":["ev"]}]})"));
  auto apps = ParseResourceList(boost::json::parse(R"({"groupVersion":"apps/v1","resources":[
    {"name":"deployments","singularName":"deployment","namespaced":true,"kind":"Deployment","shortNames":["deploy"]}]})"));
  auto events =
      ParseResourceList(boost::json::parse(R"({"groupVersion":"events.k8s.io/v1","resources":[
    {"name":"events","singularName":"event","namespaced":true,"kind":"Event","shortNames":["ev"]}]})"));
  std::vector<ApiResource> all = *core;
  // Core has to stay in front: the bare query "events" is expected to give the entry with the
  // empty group, not the one from events.k8s.io.
  all.insert(all.end(), apps->begin(), apps->end());
  all.insert(all.end(), events->begin(), events->end());
  return all;
}

TEST(Discovery, MapperResolvesNamesKindsAndShortNames) {
  auto all = Fixture();
  struct Case {
    const char* query;
    const char* group;
    const char* resource;
    bool namespaced;
  } cases[] = {
      {"pods", "", "pods", true},
      {"pod", "", "pods", true},
      {"po", "", "pods", true},
      {"Pod", "", "pods", true},
      {"no", "", "nodes", false},
      {"deploy", "apps", "deployments", true},
      {"deployments.apps", "apps", "deployments", true},
      {"deploy.v1.apps", "apps", "deployments", true},
      {"events", "", "events", true},  // the core group first
      {"events.events.k8s.io", "events.k8s.io", "events", true},
  };
  for (const auto& c : cases) {
    auto r = MatchResource(all, c.query);
    ASSERT_TRUE(r.has_value()) << c.query;
    EXPECT_EQ(r->group, c.group) << c.query;
    EXPECT_EQ(r->name, c.resource) << c.query;
    EXPECT_EQ(r->namespaced, c.namespaced) << c.query;
  }
  // The part of a subresource name after the slash is no name of its own, and a version in the
  // query must match: deploy exists as apps/v1, so v2 finds nothing.
  EXPECT_FALSE(MatchResource(all, "log").has_value());
  EXPECT_FALSE(MatchResource(all, "deploy.v2.apps").has_value());
  // "*" accepts any group and the empty version leaves the version open. The v1 in the result
  // comes from the list's groupVersion, "apps/v1".
  auto k = MatchKind(all, "*", "", "deployment");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->gvr(), (GroupVersionResource{"apps", "v1", "deployments"}));
  // A named group narrows the search, so this skips the core Event, and Pod is not found under
  // apps.
  EXPECT_EQ(MatchKind(all, "events.k8s.io", "", "Event")->group, "events.k8s.io");
  EXPECT_FALSE(MatchKind(all, "apps", "", "Pod").has_value());
}

}  // namespace
}  // namespace zx::kube
