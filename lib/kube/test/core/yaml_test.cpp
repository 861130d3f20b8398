// The YAML writer against the readers of what it writes: our own reader, and kubectl's, which reads
// kubeconfigs with YAML 1.1 rules where far more plain scalars are numbers, booleans or times.
#include "zx/kube/yaml.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"
#include "zx/base/atomic_file.h"
#include "zx/kube/kubeconfig.h"

namespace zx::kube {
namespace {
namespace json = boost::json;
using testing::TempHome;

// Strings that some YAML reader takes for a number, a boolean, null or a time when written plain,
// or refuses or reads as line breaks when written raw: the texts of the shared fixture's table.
// With `only_quoted`, those a writer must put in quotes.
std::vector<std::string> LoadHardScalars(bool only_quoted) {
  std::vector<std::string> out;
  auto text = ReadFile(ZX_YAML_HARD_STRINGS);
  if (!text) return out;
  const json::value doc = json::parse(*text);
  for (const auto& s : doc.at("strings").as_array()) {
    const auto* quoted = s.as_object().if_contains("quoted");
    if (!only_quoted || (quoted && quoted->as_bool())) out.emplace_back(s.at("text").as_string());
  }
  return out;
}
const std::vector<std::string> kHardScalars = LoadHardScalars(false);
const std::vector<std::string> kQuotedScalars = LoadHardScalars(true);

// The double-quoted form of `s`: the escapes of YAML where a character cannot stand raw.
std::string Quoted(const std::string& s) {
  static const std::vector<std::pair<std::string, std::string>> kEscapes = {
      {"\t", "\\t"},     {"\u0085", "\\N"},     {"\x7f", "\\x7f"},    {"\u2028", "\\L"},
      {"\u2029", "\\P"}, {"\ufffe", "\\uFFFE"}, {"\uffff", "\\uFFFF"}};
  std::string out = s;
  for (const auto& [raw, escaped] : kEscapes)
    for (std::size_t at = 0; (at = out.find(raw, at)) != std::string::npos; at += escaped.size())
      out.replace(at, raw.size(), escaped);
  // The other C1 controls, U+0080 to U+009F: two bytes, 0xC2 and 0x80-0x9F.
  for (std::size_t at = 0; (at = out.find('\xC2', at)) != std::string::npos;) {
    const auto next = static_cast<unsigned char>(at + 1 < out.size() ? out[at + 1] : 0);
    if (next < 0x80 || next > 0x9F) {
      at += 2;
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", next);
    out.replace(at, 2, escaped);
    at += 4;
  }
  return "\"" + out + "\"";
}

// The text of a JSON string, or the JSON of anything else (kubectl's reading of a number).
std::string Text(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : "not a string: " + json::serialize(v);
}

TEST(YamlEmitter, HardScalarsAreQuotedAsKeysAndValuesAndReadBackAsThemselves) {
  ASSERT_GT(kQuotedScalars.size(), 50u) << ZX_YAML_HARD_STRINGS;
  for (const auto& s : kQuotedScalars) {
    SCOPED_TRACE(s);
    const json::object doc{{s, s}, {"list", json::array{s}}};
    const std::string yaml = EmitYaml(doc);
    const std::string q = Quoted(s);
    EXPECT_EQ(yaml, q + ": " + q + "\nlist:\n- " + q + "\n");
    auto back = ParseYaml(yaml);
    ASSERT_TRUE(back.ok()) << back.error().what();
    EXPECT_EQ(*back, json::value(doc)) << yaml;
  }
}

TEST(YamlEmitter, OtherTextStaysAsItWasOrQuotedOnlyForItsSyntax) {
  struct Case {
    std::string text, written;
  } cases[] = {
      {"plain text", "plain text"},
      {"3scale", "3scale"},
      {"nginx:1.27", "nginx:1.27"},
      {"https://10.0.0.1:6443", "https://10.0.0.1:6443"},
      {"--cluster", "--cluster"},
      {"yesterday", "yesterday"},
      {"online", "online"},
      {"v1.27", "v1.27"},
      {"", "\"\""},
      {"- dash", "'- dash'"},
      {"x: y", "'x: y'"},
      {"it's #1", "'it''s #1'"},
      {"line\nnext", "\"line\\nnext\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json::object doc{{"k", c.text}};
    const std::string yaml = EmitYaml(doc);
    EXPECT_EQ(yaml, "k: " + c.written + "\n");
    auto back = ParseYaml(yaml);
    ASSERT_TRUE(back.ok()) << back.error().what();
    EXPECT_EQ(*back, json::value(doc));
  }
}

std::string Shell(const std::string& cmd, int* status) {
  FILE* pipe = ::popen((cmd + " 2>&1 </dev/null").c_str(), "r");
  std::string out;
  if (pipe == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  *status = ::pclose(pipe);
  return out;
}

// Every hard scalar as the names of a cluster, a user and a context, and as the values that
// kubectl reads as strings: kubectl reads back each as the same string.
TEST(YamlEmitter, KubectlReadsTheHardScalarsBackAsTheSameStrings) {
  TempHome home;
  Kubeconfig cfg;
  for (const auto& s : kHardScalars) {
    Cluster cluster;
    cluster.server = "https://127.0.0.1:6443";
    cluster.tls_server_name = s;
    cluster.extensions["zephranox_info"] = json::object{{"customName", s}};
    cfg.clusters[s] = cluster;
    AuthInfo user;
    user.username = s;
    user.password = s;
    cfg.users[s] = user;
    cfg.contexts[s] = ContextEntry{.cluster = s, .user = s, .namespace_ = s};
  }
  cfg.current_context = "on";
  const std::string path = (home.dir() / "config").string();
  ASSERT_TRUE(WriteKubeconfigFile(path, cfg).ok());

  const std::string kubectl = "HOME=" + home.dir().string() + " kubectl --kubeconfig " + path;
  int status = -1;
  const std::string view = Shell(kubectl + " config view --raw -o json", &status);
  ASSERT_EQ(status, 0) << view;
  const json::value v = json::parse(view);
  EXPECT_EQ(Text(v.at("current-context")), "on");
  std::set<std::string> clusters, users, contexts;
  for (const auto& c : v.at("clusters").as_array()) {
    const std::string name = Text(c.at("name"));
    clusters.insert(name);
    EXPECT_EQ(Text(c.at("cluster").at("tls-server-name")), name);
    EXPECT_EQ(Text(c.at("cluster").at("extensions").at(0).at("extension").at("customName")), name);
  }
  for (const auto& u : v.at("users").as_array()) {
    const std::string name = Text(u.at("name"));
    users.insert(name);
    EXPECT_EQ(Text(u.at("user").at("username")), name);
    EXPECT_EQ(Text(u.at("user").at("password")), name);
  }
  for (const auto& c : v.at("contexts").as_array()) {
    const std::string name = Text(c.at("name"));
    contexts.insert(name);
    EXPECT_EQ(Text(c.at("context").at("cluster")), name);
    EXPECT_EQ(Text(c.at("context").at("user")), name);
    EXPECT_EQ(Text(c.at("context").at("namespace")), name);
  }
  const std::set<std::string> want(kHardScalars.begin(), kHardScalars.end());
  EXPECT_EQ(clusters, want);
  EXPECT_EQ(users, want);
  EXPECT_EQ(contexts, want);

  const std::string listed = Shell(kubectl + " config get-contexts -o name", &status);
  ASSERT_EQ(status, 0) << listed;
  // (Its table printer turns tabs into blanks, so names holding one are only counted.)
  std::set<std::string> names;
  for (std::size_t at = 0, nl; (nl = listed.find('\n', at)) != std::string::npos; at = nl + 1)
    names.insert(listed.substr(at, nl - at));
  EXPECT_EQ(names.size(), want.size());
  for (const auto& s : want)
    if (s.find('\t') == std::string::npos) {
      EXPECT_EQ(names.count(s), 1u) << s;
    }
}

// Plain scalars as the reader types them: numbers only where the value holds them exactly, the
// text as it was otherwise.
TEST(YamlReader, PlainScalarsTheValueCannotHoldStayText) {
  struct Case {
    const char* plain;
    const char* json;
  };
  for (const Case& c : std::vector<Case>{
           {"0x10000000000000000", R"("0x10000000000000000")"},
           {"18446744073709551616", R"("18446744073709551616")"},
           {"-9223372036854775809", R"("-9223372036854775809")"},
           {"0o2000000000000000000000", R"("0o2000000000000000000000")"},
           {"1e400", R"("1e400")"},
           {"0xFF", "255"},
           {"0o17", "15"},
           {"9223372036854775807", "9223372036854775807"},
           {"18446744073709551615", "18446744073709551615"},
           {"0xFFFFFFFFFFFFFFFF", "18446744073709551615"},
           {"-9223372036854775808", "-9223372036854775808"},
           {"+12", "12"},
           {"1.5", "1.5E0"},
       }) {
    auto v = ParseYaml(std::string("v: ") + c.plain);
    ASSERT_TRUE(v.ok()) << c.plain;
    EXPECT_EQ(json::serialize(v->at("v")), c.json) << c.plain;
  }
}

// Tokens as kubectl writes them: one too big for any integer, written plain, and one holding a
// line separator, which kubectl writes as a line break with indentation after it. Read, rewritten
// by us and read again by kubectl, each is the token kubectl read at first.
TEST(YamlReader, TokensKubectlWroteComeBackToKubectlUnchanged) {
  TempHome home;
  const std::string path = (home.dir() / "config").string();
  const std::string kubectl = "HOME=" + home.dir().string() + " kubectl --kubeconfig " + path;
  int status = -1;
  Shell(kubectl + " config set-credentials big --token=0x10000000000000000", &status);
  ASSERT_EQ(status, 0);
  Shell(kubectl + " config set-credentials ls --token=$(printf 'a\\342\\200\\250b')", &status);
  ASSERT_EQ(status, 0);
  auto tokens = [&] {
    std::map<std::string, std::string> out;
    const json::value v = json::parse(Shell(kubectl + " config view --raw -o json", &status));
    for (const auto& u : v.at("users").as_array())
      out[Text(u.at("name"))] = Text(u.at("user").at("token"));
    return out;
  };
  const std::map<std::string, std::string> want{{"big", "0x10000000000000000"}, {"ls", "a\u2028b"}};
  ASSERT_EQ(tokens(), want);
  auto ours = LoadKubeconfigFile(path);
  ASSERT_TRUE(ours.ok()) << ours.error().what();
  EXPECT_EQ(ours->users.at("big").token, want.at("big"));
  EXPECT_EQ(ours->users.at("ls").token, want.at("ls"));
  ASSERT_TRUE(WriteKubeconfigFile(path, *ours).ok());
  EXPECT_EQ(tokens(), want);
  auto again = LoadKubeconfigFile(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->users.at("ls").token, want.at("ls"));
}

}  // namespace
}  // namespace zx::kube
