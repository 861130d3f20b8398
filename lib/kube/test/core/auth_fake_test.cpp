// TLS, client certificates, tokens, basic auth and exec credential plugins against the fake.
#include <chrono>
#include <fstream>

#include "fake_fixture.h"

namespace zx::kube::testing {
namespace {

using zx::testing::FakeTransport;
using zx::testing::KubeconfigCredentials;

// Shares the steps of the authentication tests: a list of config maps serves as the probe request,
// and its Status shows whether the credentials were accepted. Plugin scripts leave their traces in
// home_, where the tests read them back.
class AuthTest : public FakeFixture {
 protected:
  Status ListConfigMaps(const std::shared_ptr<RestClient>& client) {
    auto r = Run(client->Resource(kConfigMaps).Namespace("default").List());
    if (!r) return r.error();
    return Ok();
  }
  std::string ReadText(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A kubeconfig whose user is an exec plugin (a shell script written here).
  Result<RestConfig> ExecConfig(const std::string& script, const std::string& api_version,
                                const std::string& extra_user = "") {
    // The plugin is started as a program, so the script needs its execute bit; 0700 grants that to
    // the owner.
    std::string plugin = home_.Write("plugin.sh", "#!/bin/sh\n" + script, 0700);
    // The base config carries no credentials, so a request that succeeds owes its identity to the
    // plugin.
    auto base = fake_->KubeconfigYaml({.credentials = KubeconfigCredentials::kNone});
    if (!base) return base.error();
    auto cfg = ParseKubeconfig(*base);
    if (!cfg) return cfg.error();
    AuthInfo& user = cfg->users.begin()->second;
    kube::ExecConfig exec;
    exec.command = plugin;
    exec.args = {"--state", (home_.dir() / "state").string()};
    // The scripts find their scratch directory through this variable, which also shows that env
    // entries reach the plugin.
    exec.env = {{"ZX_PLUGIN_DIR", home_.dir().string()}};
    exec.api_version = api_version;
    exec.provide_cluster_info = true;
    // Despite its name, extra_user holds the interactive mode, and an empty one means "Never".
    exec.interactive_mode = extra_user.empty() ? "Never" : extra_user;
    user.exec = exec;
    return RestConfigFromKubeconfig(*cfg);
  }
};

// Proves the identity from the server's side: the fake records the common name of the certificate
// it was shown. Without a certificate the client gets an unauthorized error, so the refusal can be
// recognised by its type.
TEST_F(AuthTest, MutualTlsWithAClientCertificate) {
  StartFake({.transport = FakeTransport::kMutualTls, .require_client_cert = true});
  auto client = Client({.credentials = KubeconfigCredentials::kClientCert});
  ASSERT_TRUE(ListConfigMaps(client).ok());
  auto requests = fake_->Requests();
  ASSERT_TRUE(requests.ok());
  EXPECT_EQ(requests->back().client_cn, "tester");

  auto anonymous = ListConfigMaps(Client({.credentials = KubeconfigCredentials::kNone}));
  ASSERT_FALSE(anonymous.ok());
  EXPECT_TRUE(IsUnauthorized(anonymous.error())) << anonymous.error().what();
}

// Each variant changes one TLS setting of a config that works, so a different outcome can be
// traced to that setting.
TEST_F(AuthTest, ServerVerificationCaSkipAndServerName) {
  StartFake({.transport = FakeTransport::kHttps});
  auto rc = Config({.credentials = KubeconfigCredentials::kNone});
  ASSERT_TRUE(rc.ok());
  EXPECT_TRUE(ListConfigMaps(Client(*rc)).ok());

  RestConfig no_ca = *rc;
  // Without the CA data the fake's certificate has no known issuer, and the error must say so.
  no_ca.tls.ca_data.clear();
  auto unknown = ListConfigMaps(Client(no_ca));
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().what().find("failed to verify certificate"), std::string::npos)
      << unknown.error().what();

  // Built on no_ca, so success here comes from skipping verification and not from a CA.
  RestConfig skip = no_ca;
  skip.tls.insecure = true;
  EXPECT_TRUE(ListConfigMaps(Client(skip)).ok());

  // The CA is intact again, which leaves the name mismatch as the cause of failure. The
  // "localhost" variant below shows that a matching override works.
  RestConfig wrong_name = *rc;
  wrong_name.tls.server_name = "wrong.example";
  EXPECT_FALSE(ListConfigMaps(Client(wrong_name)).ok());
  RestConfig localhost = *rc;
  localhost.tls.server_name = "localhost";
  EXPECT_TRUE(ListConfigMaps(Client(localhost)).ok());
}

// The fake accepts a token and a user with password at the same time, so both kinds of credentials
// are tried against one server. The second half replaces a token file under a live client, as
// happens when mounted tokens rotate.
TEST_F(AuthTest, BearerTokenBasicAuthAndTokenFileReread) {
  StartFake({.transport = FakeTransport::kHttps,
             .token = "s3cret",
             .basic_user = "ann",
             .basic_password = "pw"});
  EXPECT_TRUE(ListConfigMaps(Client({.credentials = KubeconfigCredentials::kToken})).ok());
  EXPECT_TRUE(ListConfigMaps(Client({.credentials = KubeconfigCredentials::kBasic})).ok());
  auto wrong =
      ListConfigMaps(Client({.credentials = KubeconfigCredentials::kToken, .token = "nope"}));
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(IsUnauthorized(wrong.error()));
  // Secrets never reach error texts.
  EXPECT_EQ(wrong.error().what().find("nope"), std::string::npos);

  auto rc = Config({.credentials = KubeconfigCredentials::kNone});
  ASSERT_TRUE(rc.ok());
  // The file ends in a newline, as does its replacement below, so the later success shows that the
  // newline is not sent as part of the token.
  std::string token_file = home_.Write("token", "old-token\n");
  rc->bearer_token_file = token_file;
  auto client = Client(*rc);
  EXPECT_FALSE(ListConfigMaps(client).ok());
  // Same size, new content and time: the next request reads it again.
  home_.Write("token", "s3cret\n");
  // Both writes can fall within one tick of the file clock; moving the time two seconds ahead
  // makes the change visible regardless.
  std::filesystem::last_write_time(
      token_file, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(2));
  // The same client object is used as before, so it must have picked up the new token without
  // being rebuilt.
  EXPECT_TRUE(ListConfigMaps(client).ok());
}

// Follows one credential through its life: no run until a request needs it, one replacement after
// the server rejects it, then reuse. The script marks its first run with the file "ran" and hands
// out the accepted token from then on.
TEST_F(AuthTest, ExecPluginRunsLazilyIsCachedAndRefreshedOnceOn401) {
  StartFake({.transport = FakeTransport::kHttps, .token = "s3cret"});
  // First run hands out a stale token, later runs the right one; each run is counted.
  std::string script = R"(
echo run >> "$ZX_PLUGIN_DIR/runs"
printf '%s' "$KUBERNETES_EXEC_INFO" > "$ZX_PLUGIN_DIR/info"
echo "$@" > "$ZX_PLUGIN_DIR/args"
if [ -f "$ZX_PLUGIN_DIR/ran" ]; then tok=s3cret; else tok=stale; touch "$ZX_PLUGIN_DIR/ran"; fi
printf '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"%s","expirationTimestamp":"2999-01-01T00:00:00Z"}}' "$tok"
)";
  auto rc = ExecConfig(script, "client.authentication.k8s.io/v1");
  ASSERT_TRUE(rc.ok()) << rc.error().what();
  auto client = Client(*rc);
  EXPECT_FALSE(std::filesystem::exists(home_.dir() / "runs"))
      << "the plugin ran before any request";

  ASSERT_TRUE(ListConfigMaps(client).ok());  // stale token, 401, one refresh, success
  ASSERT_TRUE(ListConfigMaps(client).ok());
  ASSERT_TRUE(ListConfigMaps(client).ok());
  // Two runs for three requests: the first run and the refresh after the 401. The second and third
  // requests use the cached token, whose expiry lies far in the future.
  EXPECT_EQ(ReadText(home_.dir() / "runs"), "run\nrun\n");
  EXPECT_EQ(ReadText(home_.dir() / "args"), "--state " + (home_.dir() / "state").string() + "\n");
  // The plugin receives its context as JSON in KUBERNETES_EXEC_INFO. The cluster entry is there
  // because ExecConfig set provide_cluster_info, and interactive is false because the mode was
  // "Never".
  auto info = json::parse(ReadText(home_.dir() / "info"));
  EXPECT_EQ(Str(info, {"kind"}), "ExecCredential");
  EXPECT_EQ(Str(info, {"spec", "interactive"}), "false");
  EXPECT_EQ(Str(info, {"spec", "cluster", "server"}), fake_->url());
}

// The fake accepts this token, but its expiry is in the past, so the client may not reuse it. Two
// requests therefore mean two runs, and no 401 is involved.
TEST_F(AuthTest, ExpiredExecCredentialIsFetchedAgain) {
  StartFake({.transport = FakeTransport::kHttps, .token = "s3cret"});
  std::string script = R"(
echo run >> "$ZX_PLUGIN_DIR/runs"
printf '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"s3cret","expirationTimestamp":"2000-01-01T00:00:00Z"}}'
)";
  auto rc = ExecConfig(script, "client.authentication.k8s.io/v1beta1");
  ASSERT_TRUE(rc.ok());
  auto client = Client(*rc);
  ASSERT_TRUE(ListConfigMaps(client).ok());
  ASSERT_TRUE(ListConfigMaps(client).ok());
  EXPECT_EQ(ReadText(home_.dir() / "runs"), "run\nrun\n");
}

// Covers a failing exit code, output that is not JSON, a version other than the configured one, an
// empty status and a plugin that demands a terminal. In each case the error has to name the plugin
// by its full path, so that users can tell which command to look at.
TEST_F(AuthTest, ExecPluginFailuresNameThePlugin) {
  StartFake({.transport = FakeTransport::kHttps, .token = "s3cret"});
  struct Case {
    std::string script;
    std::string mode;
    std::string want;
  } cases[] = {
      {"echo boom >&2; exit 3\n", "", "failed with exit code 3: boom"},
      {"echo not-json\n", "", "returned output that is not an ExecCredential"},
      {R"(printf '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"x"}}')",
       "",
       "is configured to use API version client.authentication.k8s.io/v1, plugin returned version "
       "client.authentication.k8s.io/v1beta1"},
      {R"(printf '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{}}')",
       "", "did not return a token"},
      {"exit 0\n", "Always", "needs an interactive terminal"},
  };
  // A fresh config and client for each case keep a cached result from leaking into the next one.
  for (const auto& c : cases) {
    auto rc = ExecConfig(c.script, "client.authentication.k8s.io/v1", c.mode);
    ASSERT_TRUE(rc.ok()) << rc.error().what();
    auto s = ListConfigMaps(Client(*rc));
    ASSERT_FALSE(s.ok()) << c.script;
    EXPECT_NE(s.error().what().find("exec plugin \"" + (home_.dir() / "plugin.sh").string() + "\""),
              std::string::npos)
        << s.error().what();
    EXPECT_NE(s.error().what().find(c.want), std::string::npos) << s.error().what();
  }
  RestConfig missing = *ExecConfig("", "client.authentication.k8s.io/v1");
  // A bare name is looked up instead of being run from a path. When nothing is found, the install
  // hint must be part of the error.
  missing.exec->command = "zx-no-such-plugin";
  missing.exec->install_hint = "install it with your package manager";
  auto s = ListConfigMaps(Client(missing));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().what().find("executable zx-no-such-plugin not found"), std::string::npos)
      << s.error().what();
  EXPECT_NE(s.error().what().find("install it with your package manager"), std::string::npos);
}

TEST_F(AuthTest, ExecPluginClientCertificateBecomesTheTlsIdentity) {
  StartFake({.transport = FakeTransport::kMutualTls, .require_client_cert = true});
  // awk ends each PEM line with a backslash and an "n" instead of a real line break, because a
  // JSON string cannot contain raw line breaks. The shell's %s copies those characters unchanged,
  // and the JSON parser turns them back into line breaks.
  std::string script = "cert=$(awk '{printf \"%s\\\\n\", $0}' '" + fake_->client_cert_file().string() +
                       "')\nkey=$(awk '{printf \"%s\\\\n\", $0}' '" + fake_->client_key_file().string() +
                       "')\nprintf '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
                       "\"status\":{\"clientCertificateData\":\"%s\",\"clientKeyData\":\"%s\"}}' \"$cert\" \"$key\"\n";
  auto rc = ExecConfig(script, "client.authentication.k8s.io/v1");
  ASSERT_TRUE(rc.ok()) << rc.error().what();
  auto client = Client(*rc);
  auto s = ListConfigMaps(client);
  ASSERT_TRUE(s.ok()) << s.error().what();
  // The kubeconfig holds no certificate, so the name seen by the server must come from the
  // plugin's output.
  EXPECT_EQ(fake_->Requests()->back().client_cn, "tester");
}

// The old auth-provider setting must fail with a message naming the provider, instead of sending
// the request without credentials and leaving the user with a puzzling 401. The error shows up on
// the first request.
TEST_F(AuthTest, LegacyAuthProviderIsRefusedClearly) {
  StartFake();
  auto rc = Config({.credentials = KubeconfigCredentials::kNone});
  ASSERT_TRUE(rc.ok());
  rc->auth_provider = AuthProvider{"gcp", {}};
  auto s = ListConfigMaps(Client(*rc));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(
      s.error().what().find("the auth-provider \"gcp\" of this kubeconfig user is not supported"),
      std::string::npos)
      << s.error().what();
}

}  // namespace
}  // namespace zx::kube::testing
