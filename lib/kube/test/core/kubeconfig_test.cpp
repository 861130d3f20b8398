/*
 * Tests the kubeconfig code from text to connection settings: parsing YAML into records, writing
 * them back, merging several files, validating a context and deriving a RestConfig. Many checks
 * are round trips, where text is parsed, emitted and parsed again and the results are compared as
 * serialized JSON. Others pin exact output or error texts, since callers and kubectl depend on
 * them. Tests that need files put them in a TempHome of their own, so they share nothing but the
 * kBasic text.
 */
#include "zx/kube/kubeconfig.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "test_util.h"
#include "zx/kube/rest_config.h"
#include "zx/kube/yaml.h"

namespace zx::kube {
namespace {
namespace json = boost::json;
using testing::TempHome;

// Mixes modelled members with ones the records have no field for: futureField inside the cluster
// and topLevelUnknown at the top. Both must survive a write.
constexpr const char* kBasic = R"(apiVersion: v1
kind: Config
current-context: dev
preferences: {colors: true}
clusters:
- name: dev
  cluster:
    server: https://dev.example:6443/prefix/
    certificate-authority-data: Q0EtUEVN
    extensions:
    - name: zephranox_info
      extension: {customName: Prod A}
    futureField: {kept: [1, 2]}
users:
- name: alice
  user:
    token: t0k
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: get-token
      args: [--cluster, dev]
      env: [{name: A, value: "1"}]
      provideClusterInfo: true
      interactiveMode: Never
contexts:
- name: dev
  context: {cluster: dev, user: alice, namespace: team}
topLevelUnknown: yes-kept
)";

TEST(Kubeconfig, ParsesRecordsAndKeepsUnknownMembersOnWriteBack) {
  auto cfg = ParseKubeconfig(kBasic);
  ASSERT_TRUE(cfg.ok()) << cfg.error().what();
  const Cluster& c = cfg->clusters.at("dev");
  EXPECT_EQ(c.server, "https://dev.example:6443/prefix/");
  // The record holds the decoded bytes; the writer encodes them again, which the last check of
  // this test looks for.
  EXPECT_EQ(c.certificate_authority_data, "CA-PEM");
  EXPECT_EQ(json::serialize(c.extensions.at("zephranox_info")), R"({"customName":"Prod A"})");
  // Only members without a field of their own land in unknown, so server and extensions must not
  // show up here as well.
  EXPECT_EQ(json::serialize(c.unknown), R"({"futureField":{"kept":[1,2]}})");
  const AuthInfo& u = cfg->users.at("alice");
  ASSERT_TRUE(u.exec.has_value());
  EXPECT_EQ(u.exec->args, (std::vector<std::string>{"--cluster", "dev"}));
  // The quotes in the source keep this a string; a plain 1 would read as a number.
  EXPECT_EQ(u.exec->env.at(0).value, "1");
  EXPECT_TRUE(u.exec->provide_cluster_info);
  EXPECT_EQ(cfg->contexts.at("dev").namespace_, "team");

  // Write, read again: same records, unknown members and extensions kept.
  std::string yaml = KubeconfigToYaml(*cfg);
  auto again = ParseKubeconfig(yaml);
  ASSERT_TRUE(again.ok()) << again.error().what() << "\n" << yaml;
  // Comparing the JSON forms covers all that KubeconfigToJson puts out, without depending on how
  // the YAML is laid out.
  EXPECT_EQ(json::serialize(KubeconfigToJson(*again)), json::serialize(KubeconfigToJson(*cfg)));
  // The round trip would pass with any indentation, so the layout is pinned here: list dashes
  // stand at the same column as their key.
  EXPECT_NE(yaml.find("futureField:\n      kept:\n      - 1\n      - 2\n"), std::string::npos)
      << yaml;
  EXPECT_NE(yaml.find("topLevelUnknown: yes-kept\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("certificate-authority-data: Q0EtUEVN\n"), std::string::npos);
}

// The input is JSON, which the YAML parser also reads. In the output the keys are in alphabetical
// order, and apiVersion, kind and an empty preferences map appear although the input has none of
// them.
TEST(Kubeconfig, WritesWhatKubectlConfigViewWrites) {
  // The layout of `kubectl config view --raw` for a small config.
  auto cfg =
      ParseKubeconfig(R"({"clusters":[{"name":"c","cluster":{"server":"http://127.0.0.1:1"}}],
    "users":[{"name":"u","user":{"token":"abc"}}],
    "contexts":[{"name":"x","context":{"cluster":"c","user":"u"}}],"current-context":"x"})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().what();
  EXPECT_EQ(KubeconfigToYaml(*cfg),
            "apiVersion: v1\n"
            "clusters:\n"
            "- cluster:\n"
            "    server: http://127.0.0.1:1\n"
            "  name: c\n"
            "contexts:\n"
            "- context:\n"
            "    cluster: c\n"
            "    user: u\n"
            "  name: x\n"
            "current-context: x\n"
            "kind: Config\n"
            "preferences: {}\n"
            "users:\n"
            "- name: u\n"
            "  user:\n"
            "    token: abc\n");
}

// The real kubectl is the judge of the written form.
TEST(Kubeconfig, OutputMatchesKubectlConfigView) {
  // A non-zero status means the shell found no kubectl; the test is then skipped, not failed.
  if (std::system("command -v kubectl >/dev/null 2>&1") != 0) GTEST_SKIP() << "kubectl not on PATH";
  // Several values below are chosen because quoting matters for them: "true" as a group name,
  // "t0k: yes", "p#w", a lone "-", and a key and value with single quotes in them.
  TempHome home;
  // No unknown members here: kubectl drops them, we keep them.
  std::string path = home.Write("config", R"(apiVersion: v1
kind: Config
current-context: dev
clusters:
- name: dev
  cluster:
    server: https://127.0.0.1:1
    certificate-authority-data: Q0EtUEVN
    tls-server-name: api.internal
    extensions:
    - name: zephranox_info
      extension: {customName: "Prod A", count: 3, "it's": "a 'q' b"}
- name: b
  cluster: {server: "http://127.0.0.1:1/x", insecure-skip-tls-verify: true, proxy-url: "http://p:3128"}
users:
- name: alice
  user:
    token: "t0k: yes"
    as: bob
    as-groups: [g1, "true"]
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: get-token
      args: [--cluster, dev, "-", "x y"]
      env: [{name: A, value: "1"}]
      provideClusterInfo: true
      interactiveMode: Never
- name: basic
  user: {username: u, password: "p#w"}
contexts:
- name: dev
  context: {cluster: dev, user: alice, namespace: team}
- name: b/c d
  context: {cluster: b, user: basic}
)");
  // HOME points at the temporary folder, so kubectl does not pick up the user's own files. Its
  // error output joins the captured text, which lets a failure below show the reason, and the
  // empty standard input keeps it from waiting for an answer.
  std::string cmd = "HOME=" + home.dir().string() + " kubectl config view --raw --kubeconfig " +
                    path + " 2>&1 </dev/null";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string theirs;
  char buf[4096];
  // Reads to the end before pclose; closing the pipe early could make kubectl fail while it still
  // writes.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) theirs.append(buf, n);
  ASSERT_EQ(::pclose(pipe), 0) << theirs;
  auto cfg = LoadKubeconfigFile(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().what();
  EXPECT_EQ(KubeconfigToYaml(*cfg), theirs);
}

// Written plainly, these strings would come back as something else: "true" as a boolean, "123" as
// a number, "" as null, "#x" as a comment, and " lead" without its space. The three long keys
// carry a scalar, a list and a map, since each kind of value is laid out differently after its
// key.
TEST(Kubeconfig, EmitterQuotesWhatWouldReadBackDifferently) {
  json::object o{{"a", "true"},
                 {"b", "123"},
                 {"c", ""},
                 {"d", "x: y"},
                 {"e", "line\nnext"},
                 {"f", "plain text"},
                 {"g", "- dash"},
                 {"h", "null"},
                 {"i", "#x"},
                 {"j", " lead"},
                 // Keys past YAML's 1024-character limit for implicit keys.
                 {std::string(2000, 'k'), "v"},
                 {std::string(1500, 'l'), json::array{1, 2}},
                 {std::string(1200, 'm'), {{"n", 1}}}};
  std::string yaml = EmitYaml(o);
  auto back = ParseYaml(yaml);
  ASSERT_TRUE(back.ok()) << back.error().what();
  // Boost.JSON objects keep insertion order, so this also fails if the emitter or the parser
  // reorders keys.
  EXPECT_EQ(json::serialize(*back), json::serialize(o)) << yaml;
  // Guards the other direction: quoting everything would pass the round trip, but text that needs
  // no quotes must stay plain.
  EXPECT_NE(yaml.find("f: plain text\n"), std::string::npos);
}

// Plain scalars read as numbers only when the whole text is one; the writer quotes those.
TEST(Kubeconfig, PlainScalarsReadAsNumbersOnlyWhenWhollyNumeric) {
  // The near misses matter most: 0x has no digits, 0o8 has a digit outside octal, 0X1F has a
  // capital X, and 1e lacks its exponent. 18446744073709551615 is the largest 64-bit unsigned
  // value, too big for int64, so it must come back as uint64.
  struct Case {
    const char* text;
    json::kind want;
  } cases[] = {
      {"42", json::kind::int64},      {"-7", json::kind::int64},    {"+7", json::kind::int64},
      {"18446744073709551615", json::kind::uint64},                 {"0x1F", json::kind::int64},
      {"0o17", json::kind::int64},    {"1.5", json::kind::double_}, {"-.5", json::kind::double_},
      {"5.", json::kind::double_},    {"1e3", json::kind::double_}, {"2E-3", json::kind::double_},
      {"+1.5e+3", json::kind::double_},
      {"1e", json::kind::string},     {"e5", json::kind::string},   {".", json::kind::string},
      {"+", json::kind::string},      {"1.2.3", json::kind::string}, {"0x", json::kind::string},
      {"0x1G", json::kind::string},   {"0o8", json::kind::string},  {"0X1F", json::kind::string},
      {"1_000", json::kind::string},  {"12a", json::kind::string},  {"1e3.5", json::kind::string},
  };
  for (const auto& c : cases) {
    auto doc = ParseYaml(std::string("v: ") + c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    EXPECT_EQ(doc->at("v").kind(), c.want) << c.text;
    // Now the same text goes in as a string. If the emitter wrote 42 without quotes, it would be
    // read back as a number and serialize as 42 instead of "42", and the comparison would fail.
    json::object o{{"v", c.text}};
    auto back = ParseYaml(EmitYaml(o));
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(json::serialize(*back), json::serialize(o)) << c.text;
  }
}

// Each text has one defect, and only a part of the message is compared, so other context may
// surround it. Positions count from zero: clusters[0] is the first cluster and byte 0 the first
// character of the data.
TEST(Kubeconfig, ReadErrorsNameTheProblem) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"users:\n- name: u\n  user: {client-key-data: '!!!notbase64'}\n",
       "illegal base64 data at input byte 0"},
      {"clusters:\n- name: c\n  cluster: {certificate-authority-data: QUJD=x}\n", "illegal base64"},
      {"clusters: {a: b}\n", "clusters: expected a list"},
      {"clusters:\n- name: c\n  cluster: {server: [1]}\n",
       "clusters[0].cluster.server: expected a string"},
      {"clusters:\n- cluster: {server: x}\n", "missing or invalid name"},
      {"contexts:\n- {name: a, context: {}}\n- {name: a, context: {}}\n", "duplicate name \"a\""},
      {"key: [unclosed\n", "yaml: line"},
      {"- just\n- a list\n", "expected a map"},
  };
  for (const auto& c : cases) {
    auto cfg = ParseKubeconfig(c.text);
    ASSERT_FALSE(cfg.ok()) << c.text;
    EXPECT_NE(cfg.error().what().find(c.want), std::string::npos) << cfg.error().what();
  }
  // Empty text is no map either, yet it is accepted, unlike the top-level list in the table.
  EXPECT_TRUE(ParseKubeconfig("").ok());
}

// Builds nested aliases. The list a holds 10 scalars, l0 repeats it ten times for 100, and each
// further level multiplies by ten, so l8 stands for 10 to the power of 10 scalars from some 500
// characters of text. The parser has to refuse before it expands them all, or the test would run
// out of memory.
TEST(Kubeconfig, AliasBombIsRefused) {
  std::string bomb = "a: &a [x,x,x,x,x,x,x,x,x,x]\n";
  std::string prev = "a";
  for (int i = 0; i < 9; ++i) {
    std::string n = "l" + std::to_string(i);
    bomb += n + ": &" + n + " [";
    // The comma goes before every alias but the first, giving [*a,*a,...].
    for (int k = 0; k < 10; ++k) bomb += (k ? ",*" : "*") + prev;
    bomb += "]\n";
    // An alias may only refer to an anchor defined earlier, so each level points at the line
    // before it.
    prev = n;
  }
  auto cfg = ParseKubeconfig(bomb);
  ASSERT_FALSE(cfg.ok());
  EXPECT_NE(cfg.error().what().find("too large"), std::string::npos) << cfg.error().what();
}

// The first file to define a name or the current context wins; records found only in later files
// are added.
TEST(Kubeconfig, MergeFollowsKubectlRules) {
  // The last check expects the default path inside this folder, so HOME must point at it and
  // KUBECONFIG must not be set.
  TempHome home;
  std::string a = home.Write("a", R"(current-context: from-a
clusters: [{name: shared, cluster: {server: "https://a"}}]
users: [{name: ua, user: {token: a}}]
contexts: [{name: from-a, context: {cluster: shared, user: ua}}]
)");
  std::string b = home.Write("b", R"(current-context: from-b
clusters: [{name: shared, cluster: {server: "https://b"}}, {name: only-b, cluster: {server: "https://b2"}}]
contexts: [{name: from-b, context: {cluster: only-b}}]
)");
  std::string missing = (home.dir() / "missing").string();
  // The list opens with a file that does not exist and has an empty entry between two colons; both
  // are passed over without an error.
  auto cfg = LoadKubeconfigList(missing + ":" + a + "::" + b);
  ASSERT_TRUE(cfg.ok()) << cfg.error().what();
  EXPECT_EQ(cfg->current_context, "from-a");
  EXPECT_EQ(cfg->clusters.at("shared").server, "https://a");  // first file wins
  EXPECT_EQ(cfg->clusters.at("only-b").server, "https://b2");
  EXPECT_EQ(cfg->contexts.size(), 2u);
  // After the merge each record still names the file it came from.
  EXPECT_EQ(cfg->clusters.at("only-b").origin, b);

  // A file that exists but does not parse fails the whole list.
  std::string bad = home.Write("bad", "clusters: 7\n");
  // The file a is valid, so the message has to name the one that is at fault.
  auto failed = LoadKubeconfigList(a + ":" + bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().what().find(bad), std::string::npos);

  // Default paths: $KUBECONFIG, else ~/.kube/config.
  EXPECT_EQ(DefaultKubeconfigPaths(), (home.dir() / ".kube/config").string());
}

TEST(Kubeconfig, WriteIsAtomicWithMode0600) {
  TempHome home;
  auto cfg = ParseKubeconfig(kBasic);
  ASSERT_TRUE(cfg.ok());
  std::string path = (home.dir() / "out").string();
  ASSERT_TRUE(WriteKubeconfigFile(path, *cfg).ok());
  // The mask keeps just the permission bits. The comparison is exact, so any access for group or
  // others fails it; the file holds a token.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto back = LoadKubeconfigFile(path);
  ASSERT_TRUE(back.ok()) << back.error().what();
  EXPECT_EQ(back->users.at("alice").token, "t0k");
}

TEST(Kubeconfig, ValidationTextsMatchWhatCallersLookFor) {
  TempHome home;
  // Lies in the same folder as the config written in the loop, which is what makes the relative
  // path ca.crt in the table valid.
  std::string ca = home.Write("ca.crt", "pem");
  struct Case {
    std::string cluster;
    std::string user;
    std::string want;  // empty: valid
  } cases[] = {
      {"{server: https://x}", "{token: t}", ""},
      {"{}", "{}", "no server found for cluster \"c\""},
      {"{server: https://x, certificate-authority: /nope/ca.crt}", "{}",
       "unable to read certificate-authority /nope/ca.crt for c due to open /nope/ca.crt: No such "
       "file"},
      {"{server: https://x, certificate-authority: ca.crt}", "{}", ""},  // relative to the file
      {"{server: https://x}", "{client-certificate: /nope/c.crt, client-key-data: QQ==}",
       "unable to read client-cert /nope/c.crt for u due to"},
      {"{server: https://x}", "{client-certificate-data: QQ==, client-key: /nope/k}",
       "unable to read client-key /nope/k for u due to"},
      {"{server: https://x}", "{tokenFile: /nope/token}",
       "unable to read token file \"/nope/token\" for u"},
      {"{server: https://x}", "{token: a, username: b, password: c}",
       "more than one authentication method"},
      {"{server: https://x}", "{exec: {command: x}}", "apiVersion must be specified for u"},
  };
  for (const auto& c : cases) {
    // The snippets are spliced in as flow maps under the fixed names c, u and x, which is why the
    // expected texts end in "for c" or "for u".
    std::string text = "clusters: [{name: c, cluster: " + c.cluster +
                       "}]\nusers: [{name: u, user: " + c.user +
                       "}]\ncontexts: [{name: x, context: {cluster: c, user: u}}]\n";
    std::string path = home.Write("config", text);
    auto cfg = LoadKubeconfigFile(path);
    // Loading must succeed for the invalid cases too: unreadable files and conflicting credentials
    // are reported by ValidateContext, not by the loader.
    ASSERT_TRUE(cfg.ok()) << cfg.error().what();
    auto s = ValidateContext(*cfg, "x");
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().what();
      continue;
    }
    ASSERT_FALSE(s.ok()) << text;
    // A partial match, because some of the wanted texts stop before the system's own error
    // wording.
    EXPECT_NE(s.error().what().find(c.want), std::string::npos) << s.error().what();
  }
  auto none = ParseKubeconfig("contexts: []\n");
  auto s = ValidateContext(*none, "ghost");
  ASSERT_FALSE(s.ok());
  // Compared in full, unlike the table: the whole sentence, with the context name at its end, is
  // fixed.
  EXPECT_EQ(s.error().what(),
            "invalid configuration: context was not found for specified context: ghost");
}

TEST(RestConfig, FromContextSplitsHostAndPrefixAndResolvesFiles) {
  TempHome home;
  home.Write("certs/ca.crt", "pem");
  std::string path = home.Write(
      "cfg",
      R"(clusters: [{name: c, cluster: {server: "https://h:6443/k8s/clusters/c-1/", certificate-authority: certs/ca.crt, tls-server-name: api.internal, proxy-url: "http://proxy:3128"}}]
users: [{name: u, user: {token: t, as: bob, as-groups: [g1, g2], auth-provider: {name: gcp}}}]
contexts: [{name: x, context: {cluster: c, user: u}}]
current-context: x
)");
  auto cfg = LoadKubeconfigFile(path);
  ASSERT_TRUE(cfg.ok());
  auto rc = RestConfigFromKubeconfig(*cfg);
  ASSERT_TRUE(rc.ok()) << rc.error().what();
  EXPECT_EQ(rc->host, "https://h:6443");
  EXPECT_EQ(rc->api_prefix, "/k8s/clusters/c-1");
  // The relative path is resolved against the folder of the kubeconfig, not the working directory.
  EXPECT_EQ(rc->tls.ca_file, (home.dir() / "certs/ca.crt").string());
  EXPECT_EQ(rc->tls.server_name, "api.internal");
  EXPECT_EQ(rc->proxy_url, "http://proxy:3128");
  EXPECT_EQ(rc->impersonate.groups.size(), 2u);
  EXPECT_TRUE(rc->auth_provider.has_value());
  EXPECT_EQ(rc->bearer_token, "t");
}

TEST(Base64, DecodesStandardAndReportsTheBadByte) {
  EXPECT_EQ(Base64Decode("aGVsbG8=").value(), "hello");
  // Line breaks within the data are skipped.
  EXPECT_EQ(Base64Decode("aGVs\nbG8h").value(), "hello!");
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  // The index counts from zero, so the star after aGV is byte 3.
  EXPECT_EQ(Base64Decode("aGV*bG8=").error().what(), "illegal base64 data at input byte 3");
  // Padding is required, and the next case shows that it may not stand in the middle: seven
  // characters without the final = are refused.
  EXPECT_FALSE(Base64Decode("aGVsbG8").ok());
  EXPECT_FALSE(Base64Decode("aG=sbG8=").ok());
}

}  // namespace
}  // namespace zx::kube
