/*
 * Checks the parts of port forwarding that need neither a cluster nor a socket: how cache keys
 * keep clusters apart, in which order a request is validated, and the exact bytes of the JSON
 * replies. A changed member order or a lost line feed at the end fails here.
 */
#include "pkg/portforward/portforward.h"

#include <gtest/gtest.h>

namespace zephranox::portforward {
namespace {

TEST(PortForwardKeysTest, KeepClustersAndIdsApart) {
  // Without a separator these pairs would share a key, and "dev" would list "dev2".
  EXPECT_NE(portforwardKeyGenerator("dev", "2x"), portforwardKeyGenerator("dev2", "x"));
  EXPECT_FALSE(portforwardKeyGenerator("dev2", "x").starts_with(portforwardClusterPrefix("dev")));
  EXPECT_TRUE(portforwardKeyGenerator("dev", "x").starts_with(portforwardClusterPrefix("dev")));
}

TEST(PortForwardKeysTest, ValidatesInOrder) {
  struct Case {
    portForwardRequest r;
    std::string error;
  };
  // Each case fills one more member than the one before, so the error moves on by one and the
  // order of the checks is fixed.
  const Case cases[] = {
      {{}, "namespace is required"},
      {{.Namespace = "n"}, "pod name is required"},
      {{.Namespace = "n", .Pod = "p"}, "targetPort is required"},
      {{.Namespace = "n", .Pod = "p", .TargetPort = "80"}, "cluster name is required"},
  };
  for (const auto& c : cases) {
    auto s = c.r.Validate();
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().what(), c.error);
  }
  // The port is left empty on purpose: validation accepts that.
  EXPECT_TRUE((portForwardRequest{.Namespace = "n", .Pod = "p", .TargetPort = "80", .Cluster = "c"}
                   .Validate()));
}

TEST(PortForwardKeysTest, WritesMembersInOrder) {
  // Filled by position, so it follows the struct's declaration order. The null forward makes
  // lastError come out empty.
  portForward r{"i", nullptr, "p", "s", "sn", "n", "c", "1", "2", "Error", "boom"};
  EXPECT_EQ(
      RecordJson(r),
      R"({"id":"i","pod":"p","service":"s","serviceNamespace":"sn","namespace":"n","cluster":"c","port":"1","targetPort":"2","status":"Error","error":"boom","lastError":""})"
      "\n");
  EXPECT_EQ(RecordsJson({}), "[]\n");
  EXPECT_EQ(PayloadJson(r), R"({"id":"i","pod":"p","service":"s","cluster":"c","namespace":"n"})"
                            "\n");
  portForwardRequest q{"i", "n", "p", "s", "sn", "80", "c", "1"};
  EXPECT_EQ(
      RequestJson(q),
      R"({"id":"i","namespace":"n","pod":"p","service":"s","serviceNamespace":"sn","targetPort":"80","cluster":"c","port":"1"})"
      "\n");
}

}  // namespace
}  // namespace zephranox::portforward
