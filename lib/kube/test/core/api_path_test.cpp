/*
 * Checks the text that ends up in request targets: paths, query strings, selectors and DNS names.
 * Valid input is compared with its exact encoding, while input that could alter the meaning of a
 * path or selector must be refused. Path segments and query values follow different escaping
 * rules, and both are pinned here.
 */
#include "zx/kube/api_path.h"

#include <gtest/gtest.h>

#include "zx/kube/rest_client.h"

namespace zx::kube {
namespace {

// An empty group selects "/api" and a named one "/apis"; an empty namespace drops the "namespaces"
// part. Encoding works on bytes, so the two UTF-8 bytes of the accented letter become %C3%A9,
// while ':' stays as it is.
TEST(ApiPath, BuildsAndEncodesEverySegment) {
  struct Case {
    ApiPath path;
    const char* want;
  } cases[] = {
      {ApiPath::For({"", "v1", "pods"}), "/api/v1/pods"},
      {ApiPath::For({"", "v1", "pods"}, "default", "web-1", "log"),
       "/api/v1/namespaces/default/pods/web-1/log"},
      {ApiPath::For({"apps", "v1", "deployments"}, "shop"),
       "/apis/apps/v1/namespaces/shop/deployments"},
      {ApiPath::For({"rbac.authorization.k8s.io", "v1", "clusterroles"}, "", "system:admin"),
       "/apis/rbac.authorization.k8s.io/v1/clusterroles/system:admin"},
      {ApiPath::For({"", "v1", "configmaps"}, "ns", "a b?c#d"),
       "/api/v1/namespaces/ns/configmaps/a%20b%3Fc%23d"},
      {ApiPath::For({"", "v1", "configmaps"}, "ns", "caf\xc3\xa9"),
       "/api/v1/namespaces/ns/configmaps/caf%C3%A9"},
  };
  for (auto& c : cases) {
    auto built = c.path.Build();
    ASSERT_TRUE(built.ok()) << built.error().what();
    EXPECT_EQ(*built, c.want);
  }
}

// Slashes, dot segments and '%' are refused instead of encoded, because a server that decodes or
// normalises the path could land on another resource.
TEST(ApiPath, RefusesSegmentsThatWouldChangeThePath) {
  struct Case {
    ApiPath path;
    const char* want;
  } cases[] = {
      {ApiPath::For({"", "v1", "pods"}, "default", "../secrets"),
       "invalid resource name \"../secrets\": may not contain '/'"},
      {ApiPath::For({"", "v1", "pods"}, "default", ".."),
       "invalid resource name \"..\": may not be '..'"},
      {ApiPath::For({"", "v1", "pods"}, "a/b"), "invalid namespace \"a/b\": may not contain '/'"},
      {ApiPath::For({"", "v1", "pods"}, "default", "x%2F"), "may not contain '%'"},
      {ApiPath::For({"", "v1", "pods"}, "default", "ok", "."), "invalid subresource \".\""},
      {ApiPath::For({"evil/../", "v1", "x"}), "invalid group"},
  };
  for (auto& c : cases) {
    auto built = c.path.Build();
    ASSERT_FALSE(built.ok()) << *built;
    // want is a fragment of the message, so some cases state just its beginning or its end.
    EXPECT_NE(built.error().what().find(c.want), std::string::npos) << built.error().what();
  }
}

// Existing escapes are kept without being encoded twice, so "a%20b" does not turn into "a%2520b",
// and a raw space becomes %20. The refused list includes "%2e%2e", which decodes to "..", and
// "%2F", which decodes to a slash.
TEST(ApiPath, RawPathsAreCheckedAndReencoded) {
  EXPECT_EQ(ApiPath::CheckRaw("/apis/metrics.k8s.io/v1beta1/pods").value(),
            "/apis/metrics.k8s.io/v1beta1/pods");
  EXPECT_EQ(ApiPath::CheckRaw("/api/v1/namespaces/a%20b").value(), "/api/v1/namespaces/a%20b");
  EXPECT_EQ(ApiPath::CheckRaw("/api/v1/x y").value(), "/api/v1/x%20y");
  EXPECT_EQ(ApiPath::CheckRaw("/").value(), "/");
  for (const char* bad :
       {"api/v1", "/api/../secrets", "/api/%2e%2e/x", "/a/%2F/b", "/a?b=c", "/a#f", "/a/%zz", ""})
    EXPECT_FALSE(ApiPath::CheckRaw(bad).ok()) << bad;
}

TEST(Query, EncodesSortedWithQueryEscaping) {
  Query q;
  // Added first but expected last, since Encode sorts by key. Spaces turn into '+' here, unlike
  // the %20 used in paths.
  q.Add("watch", "true")
      .Add("labelSelector", "app=web,tier in (a,b)")
      .Add("fieldSelector", "metadata.name=x");
  EXPECT_EQ(
      q.Encode(),
      "fieldSelector=metadata.name%3Dx&labelSelector=app%3Dweb%2Ctier+in+%28a%2Cb%29&watch=true");
  ListOptions o;
  o.limit = 500;
  o.continue_token = "tok/+=";
  // A timeout of zero still appears in the output, so it is distinct from one that was not set.
  o.timeout_seconds = 0;
  Query q2;
  o.AddTo(q2);
  EXPECT_EQ(q2.Encode(), "continue=tok%2F%2B%3D&limit=500&timeoutSeconds=0");
}

// Requirements keep the order in which they were added, but the values of In are sorted: "prod",
// "dev" becomes (dev,prod).
TEST(Selectors, BuildValidatedLabelAndEscapedFieldSelectors) {
  auto ok = LabelSelector()
                .Equals("app", "web")
                .NotEquals("tier", "db")
                .In("env", {"prod", "dev"})
                .NotIn("zone", {"a"})
                .Exists("example.com/team")
                .DoesNotExist("legacy")
                .Build();
  ASSERT_TRUE(ok.ok()) << ok.error().what();
  EXPECT_EQ(*ok, "app=web,tier!=db,env in (dev,prod),zone notin (a),example.com/team,!legacy");
  // A label value containing a comma could smuggle in a second requirement, so Build fails; an
  // empty In set fails too.
  for (auto bad : {LabelSelector().Equals("app", "web,evil=1"), LabelSelector().Equals("a b", "x"),
                   LabelSelector().In("k", {}), LabelSelector().Exists("Bad_Prefix/x")})
    EXPECT_FALSE(bad.Build().ok());
  // Field values are escaped instead of refused: comma, '=' and backslash each get a backslash in
  // front.
  EXPECT_EQ(FieldSelector()
                .Equals("metadata.name", "a,b=c\\d")
                .NotEquals("status.phase", "Running")
                .Build(),
            "metadata.name=a\\,b\\=c\\\\d,status.phase!=Running");
}

}  // namespace
}  // namespace zx::kube

// A label has no dots, while a subdomain is a dotted series of parts that each start and end with
// a letter or digit. That is why "a..b" and "a.-b" fail both checks. Names with a leading dash
// fail as well, so they cannot be taken for command-line options.
TEST(NameRulesTest, LabelsAndSubdomains) {
  struct Case {
    const char* name;
    bool label, subdomain;
  } cases[] = {
      {"web-0", true, true},        {"a", true, true},
      {"web.example", false, true}, {"--kubeconfig=/x", false, false},
      {"-c", false, false},         {"Web", false, false},
      {"web-", false, false},       {"a..b", false, false},
      {"", false, false},           {"x y", false, false},
      {"a.-b", false, false},       {".a", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zx::kube::IsDNS1123Label(c.name), c.label) << c.name;
    EXPECT_EQ(zx::kube::IsDNS1123Subdomain(c.name), c.subdomain) << c.name;
  }
  // The longest accepted lengths, 63 and 253, are tested together with one character more.
  EXPECT_TRUE(zx::kube::IsDNS1123Label(std::string(63, 'a')));
  EXPECT_FALSE(zx::kube::IsDNS1123Label(std::string(64, 'a')));
  EXPECT_TRUE(zx::kube::IsDNS1123Subdomain(std::string(253, 'a')));
  EXPECT_FALSE(zx::kube::IsDNS1123Subdomain(std::string(254, 'a')));
}
