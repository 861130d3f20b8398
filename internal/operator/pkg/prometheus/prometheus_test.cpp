/*
 * Checks two helpers with small tables of inputs: reading the tag out of a container image name,
 * and accepting a chart repository address only when it is https.
 */
#include "pkg/helm/addon.h"
#include "pkg/utils/text_forms.h"

#include <gtest/gtest.h>

namespace zephranox {
namespace {

TEST(ImageTag, ReadsTheTagOfTheNamePartOnly) {
  struct Case {
    const char* image;
    const char* tag;
  } cases[] = {
      {"prom/prometheus:v2.45.0", "v2.45.0"},
      {"quay.io/prometheus/prometheus", ""},
      {"registry.local:5000/prometheus", ""},  // a registry port is no tag
      {"registry.local:5000/prometheus:v2.1", "v2.1"},
      {"prom/prometheus@sha256:0123abcd", ""},  // nor is a digest
      {"prom/prometheus:v2.4@sha256:0123abcd", "v2.4"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::ImageTag(c.image), c.tag) << c.image;
}

TEST(CheckRepoURL, OnlyHttpsAddressesPass) {
  EXPECT_TRUE(helm::CheckRepoURL("PROMETHEUS_REPO_URL", "https://charts.example/x").ok());
  // The bad values cover other schemes, a text shaped like a command-line flag, a missing host and
  // an embedded space.
  for (const char* bad :
       {"http://charts.example", "file:///tmp/charts", "--repo=x", "https://", "https://a b"}) {
    auto s = helm::CheckRepoURL("PROMETHEUS_REPO_URL", bad);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().code(), zx::ErrorCode::kInvalidArgument);
    // rfind limited to position 0 returns 0 only when the message starts with this text.
    EXPECT_EQ(s.error().what().rfind("PROMETHEUS_REPO_URL must be an https address", 0), 0u);
  }
}

}  // namespace
}  // namespace zephranox
