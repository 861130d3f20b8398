/*
 * Checks the two places where a context key is decided: the sub-protocol token, by a table of
 * offered headers, and SetKeyInCache, against a real context store. Neither test needs a cluster
 * or a kubeconfig text.
 */
#include "pkg/stateless/cluster_manager.h"

#include <gtest/gtest.h>

namespace zephranox::stateless {
namespace {

TEST(ClusterManager, SubProtocolTokenGivesTheKeyAndNeverReachesTheServer) {
  struct Case {
    std::string offered;
    std::string key;
    std::optional<std::string> forwarded;  // nullopt: no header left
  };
  // Holds a letter, a digit, '_' and '-', so each class of token character is covered.
  const std::string token = std::string(kTokenProtocolPrefix) + "abc_D-9";
  const std::vector<Case> cases = {
      {"base64.binary.k8s.io, " + token, "devabc_D-9", "base64.binary.k8s.io"},
      {token, "devabc_D-9", std::nullopt},
      {"base64.binary.k8s.io", "fallback", "base64.binary.k8s.io"},
      // A prefix with no token characters is no token, and is still dropped.
      {std::string(kTokenProtocolPrefix) + ", v4.channel.k8s.io", "fallback", "v4.channel.k8s.io"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    // A fresh copy for each case, because the call rewrites its argument in place.
    std::optional<std::string> left = c.offered;
    EXPECT_EQ(extractWebSocketContextKey(left, "dev", "fallback"), c.key);
    if (c.forwarded) {
      ASSERT_TRUE(left.has_value());
      EXPECT_EQ(*left, *c.forwarded);
    } else {
      EXPECT_FALSE(left.has_value());
    }
  }
}

TEST(ClusterManager, ARegistrationNeverTouchesAFileContext) {
  auto store = kubeconfig::NewContextStore();
  auto file_ctx = std::make_shared<kubeconfig::Context>();
  file_ctx->Name = "dev";
  ASSERT_TRUE(store->AddContext(file_ctx).ok());
  ClusterManager manager(store, true);
  kubeconfig::Context sent;
  sent.Name = "dev";
  sent.HeaderDigest = "one";
  EXPECT_FALSE(manager.SetKeyInCache("dev", sent).ok());
  // Pointer equality shows that the stored object was neither replaced nor copied by the refused
  // call.
  EXPECT_EQ(store->GetContext("dev")->get(), file_ctx.get());

  // A header key: the same kubeconfig renews the record, a different one replaces it.
  ASSERT_TRUE(manager.SetKeyInCache("devu1", sent).ok());
  // Holding this pointer keeps the first record alive, so the replacement cannot reuse its address
  // and the last comparison is reliable.
  auto first = *store->GetContext("devu1");
  EXPECT_TRUE(first->Internal);
  ASSERT_TRUE(manager.SetKeyInCache("devu1", sent).ok());
  EXPECT_EQ(store->GetContext("devu1")->get(), first.get());
  // The digest alone decides between renewal and replacement; the name is unchanged.
  sent.HeaderDigest = "two";
  ASSERT_TRUE(manager.SetKeyInCache("devu1", sent).ok());
  EXPECT_NE(store->GetContext("devu1")->get(), first.get());
}

}  // namespace
}  // namespace zephranox::stateless
