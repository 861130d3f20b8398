// The service fixture over a seeded fake API server: the fake's kubeconfig is the store's, the
// proxy reaches the fake, and a restart with a proxied connection in the store closes cleanly.
#include "zx/testing/service_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zx::testing {
namespace {

TEST(ServiceFixture, SeededFakeIsReachedThroughTheProxyAcrossARestart) {
  FakeApiServerOptions fake;
  fake.seed_yaml =
      "apiVersion: v1\nkind: Pod\nmetadata: {name: web-1, namespace: default}\n"
      "spec: {containers: [{name: c, image: nginx}]}\n";
  ServiceFixture service({.fake = fake});
  ASSERT_NE(service.fake(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(service.home() / ".kube" / "config"));
  service.Start();
  ASSERT_TRUE(service.store()->GetContext("fake").ok());

  const std::string pod = "/api/v1/clusters/fake/api/v1/namespaces/default/pods/web-1";
  HttpReply r = service.Call("GET", pod);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"name\":\"web-1\""), std::string::npos) << r.body;

  service.Restart();
  service.Walk({{"GET", "/clusters/nosuch/api", "", 404, R"({"error":"Context not found"})"}},
               "/api/v1");
  EXPECT_EQ(service.Call("GET", pod).status, 200);
}

}  // namespace
}  // namespace zx::testing
