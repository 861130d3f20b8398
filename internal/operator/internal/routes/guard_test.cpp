#include "internal/routes/guard.h"

#include <gtest/gtest.h>

#include "pkg/utils/origins.h"

namespace zephranox::routes {
namespace {

using std::nullopt;

TEST(RequestGuard, HostOriginAndFetchSite) {
  struct Case {
    const char* name;
    GuardPolicy policy;
    std::string host;
    std::optional<std::string> origin;
    std::optional<std::string> site;
    std::optional<std::string> refusal;
  };
  const GuardPolicy release{"", false};
  const GuardPolicy dev{"", true};
  const GuardPolicy listen{"192.168.1.5", false};
  const std::vector<Case> cases = {
      {"loopback name with port", release, "localhost:4688", nullopt, nullopt, nullopt},
      {"loopback name upper case", release, "LocalHost", nullopt, nullopt, nullopt},
      {"ipv4 loopback", release, "127.0.0.1:1", nullopt, nullopt, nullopt},
      {"ipv6 loopback", release, "[::1]:4688", nullopt, nullopt, nullopt},
      {"ipv6 loopback no port", release, "[::1]", nullopt, nullopt, nullopt},
      {"foreign host", release, "evil.example:4688", nullopt, nullopt, "host not allowed"},
      {"rebinding lookalike", release, "localhost.evil.example", nullopt, nullopt,
       "host not allowed"},
      {"other loopback address", release, "127.0.0.2", nullopt, nullopt, "host not allowed"},
      {"missing host", release, "", nullopt, nullopt, "host not allowed"},
      {"bad port", release, "localhost:x", nullopt, nullopt, "host not allowed"},
      {"listen address", listen, "192.168.1.5:4688", nullopt, nullopt, nullopt},
      {"listen address elsewhere", release, "192.168.1.5:4688", nullopt, nullopt,
       "host not allowed"},
      {"app origin", release, "localhost", std::string(utils::kAppOrigin), "cross-site", nullopt},
      {"foreign origin", release, "localhost", "https://evil.example", nullopt,
       "origin not allowed"},
      {"null origin", release, "localhost", "null", nullopt, "origin not allowed"},
      {"dev origin in release", release, "localhost", std::string(utils::kDevServerOrigin), nullopt,
       "origin not allowed"},
      {"dev origin in dev", dev, "localhost", std::string(utils::kDevServerOrigin), nullopt,
       nullopt},
      {"app origin prefix", release, "localhost", std::string(utils::kAppOrigin) + ".evil", nullopt,
       "origin not allowed"},
      {"cross-site without origin", release, "localhost", nullopt, "cross-site",
       "cross-site request not allowed"},
      {"same-origin without origin", release, "localhost", nullopt, "same-origin", nullopt},
      {"none without origin", release, "localhost", nullopt, "none", nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> origin, site;
    if (c.origin) origin = *c.origin;
    if (c.site) site = *c.site;
    EXPECT_EQ(CheckRequest(c.policy, c.host, origin, site), c.refusal) << c.name;
  }
}

TEST(RequestGuard, WebSocketOriginRule) {
  EXPECT_TRUE(AllowedOrigin(nullopt, false));
  EXPECT_TRUE(AllowedOrigin(utils::kAppOrigin, false));
  EXPECT_FALSE(AllowedOrigin("http://localhost:4688", false));
  EXPECT_FALSE(AllowedOrigin(utils::kDevServerOrigin, false));
  EXPECT_TRUE(AllowedOrigin(utils::kDevServerOrigin, true));
}

}  // namespace
}  // namespace zephranox::routes
