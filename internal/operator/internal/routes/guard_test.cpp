/*
 * Checks the request guard with tables of requests: each row is turned into a GuardInput, run
 * through CheckRequest, and compared with the expected outcome. The first table covers Host,
 * Origin and fetch metadata on plain requests, the second repeated fields and absolute-form
 * targets, the third WebSocket upgrades that name the service's own address. The last test calls
 * AllowedOrigin directly. GuardInput holds only views, so the rows own the text and must stay
 * alive while their input is judged.
 */
#include "internal/routes/guard.h"

#include <gtest/gtest.h>

#include "pkg/utils/origins.h"

namespace zephranox::routes {
namespace {

using std::nullopt;

// The inputs leave upgrade and browser at false, so a row without an Origin reaches the
// Sec-Fetch-Site checks and a row with one is settled by the Origin.
TEST(RequestGuard, HostOriginAndFetchSite) {
  struct Case {
    const char* name;
    GuardPolicy policy;
    // A plain string, so every row sends exactly one Host field. The "missing host" row therefore
    // sends an empty value; a request with no Host field at all is in the next test.
    std::string host;
    std::optional<std::string> origin;
    std::optional<std::string> site;
    // The expected refusal text, or nullopt when the request must pass. The status is not kept
    // here because every refusal in this table is a 403.
    std::optional<std::string> refusal;
  };
  // An empty listen address admits no host beyond the loopback names, and serves_pages stays false
  // unless a third value is given.
  const GuardPolicy release{"", false};
  const GuardPolicy dev{"", true};
  const GuardPolicy listen{"192.168.1.5", false};
  // Differs from release only in serves_pages, the one setting that lets a "same-origin" request
  // without an Origin through. Dev mode does not do so, as the "same-origin in dev" row shows.
  const GuardPolicy pages{"", false, true};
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
      // With no page of its own, nothing of the service's origin can ask: a page relayed from a
      // cluster that escaped its sandbox would.
      {"same-origin without origin", release, "localhost", nullopt, "same-origin",
       "same-origin request not allowed"},
      {"same-origin with pages of its own", pages, "localhost", nullopt, "same-origin", nullopt},
      {"same-origin in dev", dev, "localhost", nullopt, "same-origin",
       "same-origin request not allowed"},
      {"none without origin", release, "localhost", nullopt, "none", nullopt},
      {"same-site without origin", release, "localhost", nullopt, "same-site",
       "same-site request not allowed"},
      {"same-site upper case", release, "localhost", nullopt, "Same-Site",
       "same-site request not allowed"},
      {"same-site in dev", dev, "localhost", nullopt, "same-site", "same-site request not allowed"},
      {"unknown fetch site", release, "localhost", nullopt, "same-planet",
       "request from another site not allowed"},
      {"empty fetch site", release, "localhost", nullopt, "",
       "request from another site not allowed"},
      {"app origin same-site", release, "localhost", std::string(utils::kAppOrigin), "same-site",
       nullopt},
      {"dev origin same-site in dev", dev, "localhost", std::string(utils::kDevServerOrigin),
       "same-site", nullopt},
      {"foreign origin same-site", release, "localhost", "http://127.0.0.1:8000", "same-site",
       "origin not allowed"},
  };
  for (const auto& c : cases) {
    GuardInput in{.target = "/ping", .hosts = {c.host}};
    if (c.origin) in.origins = {*c.origin};
    // Set only when the row has a value, because the guard treats an absent field and an empty one
    // differently.
    if (c.site) in.sec_fetch_site = *c.site;
    std::optional<Refusal> want;
    if (c.refusal) want = Refusal{403, *c.refusal};
    // Refusal compares status and text, so a row refused for a different reason than the one it
    // names fails as well.
    EXPECT_EQ(CheckRequest(c.policy, in), want) << c.name;
  }
}

// A field sent twice is refused whatever its values, so that no layer after the guard can read
// a value the guard did not judge; an absolute-form target names a host of its own.
TEST(RequestGuard, RepeatedFieldsAndAbsoluteFormTargets) {
  struct Case {
    const char* name;
    GuardPolicy policy;
    std::string target;
    std::vector<std::string_view> hosts;
    std::vector<std::string_view> origins;
    // A whole Refusal here, since this table mixes 400 for repeated fields with 403 for a host
    // that is not allowed.
    std::optional<Refusal> refusal;
  };
  const GuardPolicy release{"", false};
  const GuardPolicy listen{"192.168.1.5", false};
  const std::string_view app = utils::kAppOrigin;
  const Refusal bad_host{403, "host not allowed"};
  const std::vector<Case> cases = {
      {"two loopback hosts",
       release,
       "/ping",
       {"localhost", "localhost"},
       {},
       Refusal{400, "multiple Host headers"}},
      {"loopback then foreign host",
       release,
       "/ping",
       {"localhost", "evil.example"},
       {},
       Refusal{400, "multiple Host headers"}},
      {"foreign then loopback host",
       release,
       "/ping",
       {"evil.example", "localhost"},
       {},
       Refusal{400, "multiple Host headers"}},
      {"two app origins",
       release,
       "/ping",
       {"localhost"},
       {app, app},
       Refusal{400, "multiple Origin headers"}},
      {"app then foreign origin",
       release,
       "/ping",
       {"localhost"},
       {app, "https://evil.example"},
       Refusal{400, "multiple Origin headers"}},
      {"no host field", release, "/ping", {}, {}, bad_host},
      {"absolute loopback target",
       release,
       "http://localhost:4688/ping",
       {"localhost"},
       {},
       nullopt},
      {"absolute ipv6 target", release, "http://[::1]:4688/ping?x=1", {"localhost"}, {}, nullopt},
      {"absolute listen address", listen, "http://192.168.1.5/ping", {"localhost"}, {}, nullopt},
      {"absolute foreign target", release, "http://evil.example/ping", {"localhost"}, {}, bad_host},
      {"absolute foreign target upper case",
       release,
       "HTTP://EVIL.EXAMPLE:4688/ping",
       {"localhost"},
       {},
       bad_host},
      {"absolute foreign target without path",
       release,
       "http://evil.example?x=1",
       {"localhost"},
       {},
       bad_host},
      {"absolute target with user part",
       release,
       "http://localhost@evil.example/ping",
       {"localhost"},
       {},
       bad_host},
      {"absolute target with empty authority",
       release,
       "http:///ping",
       {"localhost"},
       {},
       bad_host},
      {"absolute loopback target, foreign host",
       release,
       "http://localhost/ping",
       {"evil.example"},
       {},
       bad_host},
      {"absolute rebinding lookalike",
       release,
       "http://localhost.evil.example/ping",
       {"localhost"},
       {},
       bad_host},
  };
  for (const auto& c : cases) {
    GuardInput in{.target = c.target, .hosts = c.hosts, .origins = c.origins};
    EXPECT_EQ(CheckRequest(c.policy, in), c.refusal) << c.name;
  }
}

// Client libraries name the server they dial as the Origin of their WebSockets, in any form the
// service listens on; that admits a WebSocket and nothing else, on the port the request came in
// on, and only from a client that is no browser. No page of the service's runs at that origin
// (every answer is sandboxed): a browser that names it holds a page another program served on
// the port, and is refused, whatever fetch metadata it sends.
TEST(RequestGuard, TheServicesOwnAddressAsAWebSocketOrigin) {
  struct Case {
    const char* name;
    std::string origin;
    bool upgrade;
    std::optional<std::string> site;
    GuardPolicy policy;
    bool admitted;
    // False unless a row says otherwise, so the shorter rows stand for client libraries and only
    // those ending in an extra true stand for browsers.
    bool browser = false;
  };
  const GuardPolicy release{"", false};
  const GuardPolicy pages{"", false, true};
  const GuardPolicy listening{"192.168.1.5", false};
  const GuardPolicy listening6{"fd00::5", false};
  const std::vector<Case> cases = {
      {"ipv4 address", "http://127.0.0.1:4688", true, nullopt, release, true},
      {"loopback name", "http://localhost:4688", true, nullopt, release, true},
      {"plain request", "http://127.0.0.1:4688", false, nullopt, release, false},
      {"another port", "http://127.0.0.1:8080", true, nullopt, release, false},
      {"port prefix", "http://127.0.0.1:46889", true, nullopt, release, false},
      {"no port", "http://localhost", true, nullopt, release, false},
      {"https", "https://localhost:4688", true, nullopt, release, false},
      {"trailing slash", "http://localhost:4688/", true, nullopt, release, false},
      {"upper case", "HTTP://LOCALHOST:4688", true, nullopt, release, false},
      {"ipv6 loopback", "http://[::1]:4688", true, nullopt, release, true},
      {"ipv6 loopback, unbracketed", "http://::1:4688", true, nullopt, release, false},
      {"the listen address", "http://192.168.1.5:4688", true, nullopt, listening, true},
      {"an ipv6 listen address", "http://[fd00::5]:4688", true, nullopt, listening6, true},
      {"an address it does not listen on", "http://192.168.1.5:4688", true, nullopt, release,
       false},
      {"null", "null", true, nullopt, release, false},
      {"a browser's page kept from an earlier holder", "http://127.0.0.1:4688", true, nullopt,
       release, false, true},
      {"the same, by the loopback name", "http://localhost:4688", true, nullopt, release, false,
       true},
      {"the same, on ipv6", "http://[::1]:4688", true, nullopt, release, false, true},
      {"saying it comes from that origin", "http://localhost:4688", true, "same-origin", release,
       false, true},
      {"a sandboxed page saying so", "null", true, "same-origin", release, false, true},
      {"from a page, with pages of its own", "http://localhost:4688", true, "same-origin", pages,
       false, true},
      {"from a page of another site", "http://localhost:4688", true, "cross-site", release, false,
       true},
      {"the app's own page, from a browser", std::string(utils::kAppOrigin), true, nullopt,
       release, true, true},
  };
  for (const auto& c : cases) {
    // The Host is a loopback address, which every policy here admits, and the target is not in
    // absolute form, so the Origin alone can cause a refusal. The port matches the 4688 in the
    // admitted origins.
    GuardInput in{.target = "/api/v1/clusters/dev/api/v1/namespaces/default/pods/p/exec",
                  .hosts = {"127.0.0.1:4688"},
                  .origins = {c.origin},
                  .upgrade = c.upgrade,
                  .local_port = 4688,
                  .browser = c.browser};
    if (c.site) in.sec_fetch_site = *c.site;
    const auto refusal = CheckRequest(c.policy, in);
    EXPECT_EQ(!refusal.has_value(), c.admitted) << c.name;
    if (refusal) {
      // Pins the reason too: a refusal by the host or fetch metadata rules would carry another
      // text.
      EXPECT_EQ(*refusal, (Refusal{403, "origin not allowed"})) << c.name;
    }
  }
  // Without an Origin a WebSocket is no page's, whatever fetch metadata it carries.
  for (const char* site : {"cross-site", "same-site", "same-origin", "whatever"}) {
    // As plain requests under this policy, all four values would be refused. They pass here
    // because an upgrade without an Origin returns before Sec-Fetch-Site is looked at.
    GuardInput in{.target = "/wsMultiplexer",
                  .hosts = {"127.0.0.1:4688"},
                  .sec_fetch_site = site,
                  .upgrade = true,
                  .local_port = 4688};
    EXPECT_EQ(CheckRequest(release, in), std::nullopt) << site;
  }
}

// The origin rule alone knows nothing of ports or upgrades, so the service's own address is false
// here; only CheckRequest admits it, through OwnAddressOrigin. The development server's origin
// depends on the dev flag, and an absent Origin passes.
TEST(RequestGuard, WebSocketOriginRule) {
  EXPECT_TRUE(AllowedOrigin(nullopt, false));
  EXPECT_TRUE(AllowedOrigin(utils::kAppOrigin, false));
  EXPECT_FALSE(AllowedOrigin("http://localhost:4688", false));
  EXPECT_FALSE(AllowedOrigin(utils::kDevServerOrigin, false));
  EXPECT_TRUE(AllowedOrigin(utils::kDevServerOrigin, true));
}

}  // namespace
}  // namespace zephranox::routes
