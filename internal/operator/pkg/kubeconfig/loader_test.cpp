/*
 * Checks how kubeconfig YAML turns into a LoadResult, which carries usable contexts, failures tied
 * to single contexts, and an error for the input as a whole. The tests feed the loader through
 * files in a temporary folder, a base64 string, a ":"-separated list of paths, or text handed
 * straight to loadContextsFromData. A broken context must land in failures and leave its
 * neighbours loaded, while input that cannot be read or holds no contexts must set error. The last
 * test goes on from loaded contexts to their store keys, source names and REST settings.
 */
#include "pkg/kubeconfig/loader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/kubeconfig/context.h"

namespace zephranox::kubeconfig {
namespace {

namespace fs = std::filesystem;

// Owns one directory for the length of a test and deletes it with all its contents at scope exit.
// Don't copy it: each copy's destructor would remove the same directory.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string
    // rather than a literal.
    std::string tmpl = (fs::temp_directory_path() / "kubeconfig-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before its path is returned.
    std::ofstream(path_ / name) << text;
    return (path_ / name).string();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Builds a config around the given context entries. Cluster bad-url has an unclosed IPv6 bracket,
// and no context in these tests names it, so the loads also show that a malformed cluster does no
// harm until it is used. `extra` lands between the users and "contexts:", so it must end with a
// newline.
std::string Contexts(const std::string& entries, const std::string& extra = "") {
  return "apiVersion: v1\nkind: Config\nclusters:\n"
         "- name: c1\n  cluster: {server: 'https://10.0.0.1:6443'}\n"
         "- name: bad-url\n  cluster: {server: 'http://[::1'}\n"
         "users:\n- name: u1\n  user: {token: abc}\n" +
         extra + "contexts:\n" + entries;
}

TEST(KubeconfigLoader, MixedValidAndBrokenContexts) {
  TempFolder dir;
  const std::string path = dir.Write("config", Contexts(
      "- name: a\n  context: {cluster: c1, user: u1}\n"
      "- name: b\n  context: {cluster: missing, user: u1}\n"
      "- name: team/prod cluster\n  context: {cluster: c1, user: u1, namespace: ns1}\n"));
  // Context b names a cluster that does not exist, yet error stays unset: two contexts load and
  // one failure is recorded.
  auto r = LoadContextsFromFile(path, DynamicCluster);
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.contexts.size(), 2u);
  EXPECT_EQ(r.contexts[0].Name, "a");
  // The slash turns into "--" and the space into "__", while OriginalName keeps the spelling
  // needed to find the entry in its file again.
  EXPECT_EQ(r.contexts[1].Name, "team--prod__cluster");
  EXPECT_EQ(r.contexts[1].OriginalName, "team/prod cluster");
  EXPECT_EQ(r.contexts[1].OriginFile, fs::absolute(path).string());
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].ContextName, "b");
  EXPECT_EQ(r.failures[0].Error.what(),
            "cluster missing not found\n"
            "Error in cluster 'missing': cluster not found in loaded config");
}

// One row of the table below. `error` is the full expected text, except that a trailing space
// marks it as a prefix; the "no name" row is also compared as a prefix.
struct FailureCase {
  const char* label;
  std::string yaml;
  int source;
  std::string context_name;
  std::string error;
};

TEST(KubeconfigLoader, FailureTexts) {
  const std::string good_cluster = "clusters:\n- name: c1\n  cluster: {server: 'https://h:6443'}\n";
  const std::vector<FailureCase> cases = {
      {"bad client-key-data",
       good_cluster + "users:\n- name: u1\n  user: {client-key-data: '!!notbase64'}\n"
                      "contexts:\n- name: a\n  context: {cluster: c1, user: u1}\n",
       DynamicCluster, "a",
       "Base64 decoding errors in context 'a', cluster 'c1', user 'u1':\n"
       "Error in user 'u1': Invalid base64 encoding in client-key-data. Please ensure it's "
       "correctly encoded."},
      {"no name",
       good_cluster + "users:\n- name: u1\n  user: {}\ncontexts:\n- context: {cluster: c1, user: u1}\n",
       DynamicCluster, "",
       "Error in field 'context.name': missing or invalid context name: <nil>"},
      {"no server",
       "clusters:\n- name: c1\n  cluster: {}\nusers:\n- name: u1\n  user: {}\n"
       "contexts:\n- name: a\n  context: {cluster: c1, user: u1}\n",
       DynamicCluster, "a",
       "Error in cluster 'c1': No server URL specified. Please check the cluster configuration."},
      {"unreadable CA",
       "clusters:\n- name: c1\n  cluster: {server: 'https://h', certificate-authority: /nonexistent/ca.crt}\n"
       "users:\n- name: u1\n  user: {}\ncontexts:\n- name: a\n  context: {cluster: c1, user: u1}\n",
       DynamicCluster, "a",
       "Error in cluster 'c1': Unable to read certificate authority. Please ensure the CA file "
       "exists and is readable."},
      {"server URL that does not parse, source 1",
       "clusters:\n- name: c1\n  cluster: {server: 'ftp://h'}\nusers:\n- name: u1\n  user: {}\n"
       "contexts:\n- name: a\n  context: {cluster: c1, user: u1}\n",
       KubeConfig, "a", "Error in context 'a': couldn't setup proxy: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The last argument is false for KubeConfig rows and true for the others. The ftp row depends
    // on this: with KubeConfig and false it must fail, while the next test loads the same YAML
    // with DynamicCluster and true.
    auto r = loadContextsFromData(c.yaml, c.source, c.source != KubeConfig);
    // A failed ASSERT leaves the whole test function, so later rows are not run; the trace label
    // tells which row stopped it.
    ASSERT_FALSE(r.error);
    EXPECT_TRUE(r.contexts.empty());
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0].ContextName, c.context_name);
    const std::string text = r.failures[0].Error.what();
    // rfind(x, 0) == 0 means "starts with x". The prefix form leaves room for detail after the
    // fixed wording, such as the cause that follows "couldn't setup proxy: ".
    if (c.error.back() == ' ') EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
    else if (c.label == std::string("no name")) EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
    else EXPECT_EQ(text, c.error);
  }
}

// The same ftp server that fails a KubeConfig load is accepted here, and the error comes out only
// when SetupProxy is called on the loaded context.
TEST(KubeconfigLoader, UnparsableServerLoadsFromOtherSources) {
  const std::string yaml =
      "clusters:\n- name: c1\n  cluster: {server: 'ftp://h'}\nusers:\n- name: u1\n  user: {}\n"
      "contexts:\n- name: a\n  context: {cluster: c1, user: u1}\n";
  auto r = loadContextsFromData(yaml, DynamicCluster, true);
  ASSERT_EQ(r.contexts.size(), 1u);
  EXPECT_FALSE(r.contexts[0].SetupProxy().ok());
}

TEST(KubeconfigLoader, InputFailures) {
  TempFolder dir;
  const std::string empty = dir.Write("empty", "");
  // An empty file can be read, so the error is about the missing contexts list and not about
  // reading.
  auto r = LoadContextsFromFile(empty, KubeConfig);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->what(), "Error in field 'contexts': invalid or missing contexts in kubeconfig");

  // "%" is outside the base64 alphabet, so decoding fails before there is any YAML to parse.
  auto b = LoadContextsFromBase64String("%%%", DynamicCluster);
  ASSERT_TRUE(b.error);
  EXPECT_EQ(b.error->what().rfind("error decoding base64 kubeconfig: ", 0), 0u);

  auto missing = LoadContextsFromFile((dir.path() / "none").string(), KubeConfig);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->what().rfind("error reading kubeconfig file: ", 0), 0u);

  // No clusters list: each context fails, nothing stops.
  auto nc = loadContextsFromData(
      "users:\n- name: u1\n  user: {}\ncontexts:\n- name: a\n  context: {cluster: c1, user: u1}\n",
      DynamicCluster, true);
  ASSERT_EQ(nc.failures.size(), 1u);
  EXPECT_EQ(nc.failures[0].Error.what().rfind("cluster c1 not found", 0), 0u);
}

TEST(KubeconfigLoader, ListSkipsMissingAndEmptyPieces) {
  TempFolder dir;
  const std::string a = dir.Write("a", Contexts("- name: a\n  context: {cluster: c1, user: u1}\n"));
  const std::string missing = (dir.path() / "missing").string();
  // The list splits into a, missing and an empty piece after the last colon. One file that loads
  // is enough for error to stay unset, with its single context returned.
  auto r = LoadContextsFromMultipleFiles(a + ":" + missing + ":", KubeConfig);
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.contexts.size(), 1u);
  // Only missing pieces: the read failure is the answer.
  auto none = LoadContextsFromMultipleFiles(missing, KubeConfig);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->what().rfind("error reading kubeconfig file: ", 0), 0u);
}

// Covers the store key with a custom name and with an empty one, then the values derived from a
// loaded context.
TEST(KubeconfigContext, KeysNamesAndSources) {
  const std::string yaml =
      "clusters:\n- name: c1\n  cluster: {server: 'https://h/k8s/clusters/c-1'}\n"
      "users:\n- name: u1\n  user: {token: t}\n"
      "contexts:\n"
      "- name: a\n  context:\n    cluster: c1\n    user: u1\n    extensions:\n"
      "    - name: zephranox_info\n      extension: {customName: Prod A}\n"
      "- name: b\n  context:\n    cluster: c1\n    user: u1\n    extensions:\n"
      "    - name: zephranox_info\n      extension: {customName: ''}\n";
  auto r = loadContextsFromData(yaml, DynamicCluster, true);
  ASSERT_EQ(r.contexts.size(), 2u);
  // The custom name is used as written, space included, and Name stays "a".
  EXPECT_EQ(*r.contexts[0].StoreKey(), "Prod A");
  EXPECT_EQ(r.contexts[0].Name, "a");
  // An empty customName counts as none, so the key falls back to Name.
  EXPECT_EQ(*r.contexts[1].StoreKey(), "b");
  EXPECT_EQ(SourceStr(3), "unknown");
  EXPECT_EQ(SourceStr(2), "dynamic_cluster");
  auto rest = r.contexts[0].RESTConfig();
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->api_prefix, "/k8s/clusters/c-1");
  EXPECT_EQ(rest->bearer_token, "t");
  EXPECT_EQ(makeDNSFriendly("team/prod cluster"), "team--prod__cluster");
  // A default-constructed Context has no client configuration, so RESTConfig must return an error
  // instead of an empty result.
  Context empty;
  EXPECT_EQ(empty.RESTConfig().error().what(), "clientConfig is nil");
}

}  // namespace
}  // namespace zephranox::kubeconfig
