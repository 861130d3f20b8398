/*
 * Exercises three things: how arguments and an environment map combine into one configuration,
 * which arguments count as a request for help, and how the settings document is decoded and read.
 * Most tests are tables of cases run through one loop, with the case's name or input printed on
 * failure. The environment is handed to the parser as a map, so a case states the variables it
 * depends on. The settings tests end with a real file in a temporary folder, because there the
 * difference between a missing and an invalid file matters.
 */
#include "pkg/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/config/settings.h"

namespace zephranox::config {
namespace {

// The arguments leave out the program name, which the loop puts in front. The last three members
// are the values expected after all sources have been merged.
struct PrecedenceCase {
  std::string name;
  std::vector<std::string> args;
  Environment env;
  std::uint64_t port;
  bool dev;
  std::string listen;
};

TEST(ConfigParse, PrecedenceIsDefaultsThenEnvironmentThenFlags) {
  // Being given is what makes a flag win, not differing from the default: "-port=4688" beats 9000
  // from the environment although 4688 is also the default. The reverse holds for "-dev" alone,
  // which must leave the listen address from the environment in place.
  const std::vector<PrecedenceCase> cases = {
      {"defaults", {}, {}, 4688, false, ""},
      {"env", {}, {{"ZEPHRANOX_CONFIG_PORT", "9000"}}, 9000, false, ""},
      {"flag over env", {"-port", "9100"}, {{"ZEPHRANOX_CONFIG_PORT", "9000"}}, 9100, false, ""},
      {"explicit default flag over env",
       {"-port=4688"},
       {{"ZEPHRANOX_CONFIG_PORT", "9000"}},
       4688,
       false,
       ""},
      {"two dashes", {"--port", "9200", "--dev"}, {}, 9200, true, ""},
      {"env dev", {}, {{"ZEPHRANOX_CONFIG_DEV", "true"}}, 4688, true, ""},
      {"flag dev=false over env", {"-dev=false"}, {{"ZEPHRANOX_CONFIG_DEV", "1"}}, 4688, false, ""},
      {"prefix must be exact",
       {},
       {{"ZEPHRANOX_PORT", "1"}, {"zephranox_config_port", "2"}},
       4688,
       false,
       ""},
      {"dashes from underscores",
       {},
       {{"ZEPHRANOX_CONFIG_LISTEN_ADDR", "10.0.0.1"}},
       4688,
       false,
       "10.0.0.1"},
      {"unset flag keeps env",
       {"-dev"},
       {{"ZEPHRANOX_CONFIG_LISTEN_ADDR", "::1"}},
       4688,
       true,
       "::1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"zephranox-operator"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Environment env = c.env;
    // With KUBECONFIG set, the kubeconfig path does not come from the user record, so these cases
    // do not vary with the account that runs them.
    env["KUBECONFIG"] = "/tmp/kc";
    auto cfg = Parse(args, env);
    // The assertion has to come before the member reads below, since a failed result holds no
    // configuration. It also ends the test, so later cases do not run.
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().what();
    EXPECT_EQ(cfg->Port, c.port) << c.name;
    EXPECT_EQ(cfg->DevMode, c.dev) << c.name;
    EXPECT_EQ(cfg->ListenAddr, c.listen) << c.name;
  }
}

TEST(ConfigParse, DefaultsAndKubeconfigChoice) {
  auto cfg = Parse({"p"}, {});
  ASSERT_TRUE(cfg.ok());
  EXPECT_FALSE(cfg->InCluster);
  EXPECT_FALSE(cfg->InsecureSsl);
  EXPECT_FALSE(cfg->EnableDynamicClusters);
  EXPECT_EQ(cfg->BaseURL, "");
  // Without HOME in the map the home folder comes from the user record, so the expected path is
  // computed rather than written out. The suffix check then needs an account whose record names a
  // home folder.
  EXPECT_EQ(cfg->KubeConfigPath,
            ResolvePaths(EnvReader::FromMap({}), UserRecordHome()).DefaultKubeconfig);
  EXPECT_TRUE(cfg->KubeConfigPath.ends_with("/.kube/config"));

  // A colon-separated list passes through whole; it is neither split nor cut down to its first
  // path.
  cfg = Parse({"p"}, {{"KUBECONFIG", "/a:/b"}});
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->KubeConfigPath, "/a:/b");

  // Running in the cluster leaves the path empty even though KUBECONFIG names one.
  cfg = Parse({"p", "-in-cluster"}, {{"KUBECONFIG", "/a"}});
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->KubeConfigPath, "");

  // The flag beats KUBECONFIG here. The line also mixes values after "=" with values in the next
  // argument, and "t" is one of the accepted spellings of true.
  cfg = Parse({"p", "-kubeconfig", "/x", "-base-url=/operator", "-enable-dynamic-clusters",
               "-html-static-dir", "/s", "-proxy-urls", "u", "-insecure-ssl=t"},
              {{"KUBECONFIG", "/a"}});
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->KubeConfigPath, "/x");
  EXPECT_EQ(cfg->BaseURL, "/operator");
  EXPECT_TRUE(cfg->EnableDynamicClusters);
  EXPECT_TRUE(cfg->InsecureSsl);
  EXPECT_EQ(cfg->StaticDir, "/s");
  EXPECT_EQ(cfg->ProxyURLs, "u");
}

TEST(ConfigParse, Errors) {
  struct Case {
    std::vector<std::string> args;
    Environment env;
    std::string text;
  };
  // The start of the text tells the source apart: a bad flag gives "error parsing flags", a bad
  // variable "error unmarshal config". The base-url message is the same for both sources.
  const std::vector<Case> cases = {
      {{"-base-url", "api"}, {}, "base-url needs to start with a '/' or be empty"},
      {{},
       {{"ZEPHRANOX_CONFIG_BASE_URL", "api"}},
       "base-url needs to start with a '/' or be empty"},
      {{"-nope"}, {}, "error parsing flags: flag provided but not defined: -nope"},
      {{"-port", "abc"},
       {},
       "error parsing flags: invalid value \"abc\" for flag -port: parse error"},
      {{"-port"}, {}, "error parsing flags: flag needs an argument: -port"},
      {{"-dev=maybe"},
       {},
       "error parsing flags: invalid boolean value \"maybe\" for -dev: parse error"},
      {{"-help"}, {}, "error parsing flags: help requested"},
      {{},
       {{"ZEPHRANOX_CONFIG_PORT", "abc"}},
       "error unmarshal config: cannot parse 'port' as uint"},
      {{}, {{"ZEPHRANOX_CONFIG_DEV", "yes"}}, "error unmarshal config: cannot parse 'dev' as bool"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"p"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Environment env = c.env;
    env["KUBECONFIG"] = "/k";
    auto cfg = Parse(args, env);
    ASSERT_FALSE(cfg.ok()) << c.text;
    // Only the beginning is compared, so an error may carry more detail after the expected text.
    EXPECT_TRUE(cfg.error().what().starts_with(c.text)) << cfg.error().what();
  }
}

TEST(ConfigParse, FlagsEndAtFirstPositionalArgument) {
  // A repeated flag keeps its last value, so reading on past "extra" would give 2 instead of 1.
  auto cfg = Parse({"p", "-port", "1", "extra", "-port", "2"}, {{"KUBECONFIG", "/k"}});
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Port, 1u);
}

TEST(ConfigUsage, ListsEveryFlagUnderTheSetName) {
  const FlagSet flags = flagset();
  const std::string usage = flags.Usage();
  EXPECT_TRUE(usage.starts_with("Usage of config:\n"));
  // The count is fixed, so adding or removing a flag means changing this number too.
  EXPECT_EQ(flags.Flags().size(), 10u);
  for (const auto& f : flags.Flags()) EXPECT_NE(usage.find("-" + f.name), std::string::npos);
  EXPECT_NE(usage.find("Port to listen from (default 4688)"), std::string::npos);
}

TEST(ConfigUsage, HelpIsAskedOnlyAmongTheFlags) {
  // The answer depends on knowing which flags take a value. In "-port 9000 --help" the 9000
  // belongs to the port and the flags go on, while "serve" belongs to no flag and ends them.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"p", "--help"}, true},
      {{"p", "-h"}, true},
      {{"p", "-dev", "-help"}, true},
      {{"p", "-port", "9000", "--help"}, true},
      {{"p", "-kubeconfig", "-help"}, false},  // the value of -kubeconfig
      {{"p", "serve", "--help"}, false},       // after the first positional argument
      {{"p", "--", "-h"}, false},
      {{"p", "-port=1", "-kubeconfig=/k"}, false},
  };
  for (const auto& [args, want] : cases)
    EXPECT_EQ(HelpRequested(args), want) << ::testing::PrintToString(args);
}

TEST(SettingsFile, DecodesCaseInsensitivelyAndRejectsWrongTypes) {
  // The letter case of the known members is mixed on purpose, and "other" must be ignored. "/b:/c"
  // stays one entry, and the label key "App" keeps its capital.
  auto s = DecodeSettings(R"({"KubeConfig":{"EXTERNALPATHS":["/a","/b:/c"]},"other":1,
      "imagescans":{"Enable":true,"exclusions":{"namespaces":["kube-system"],"labels":{"App":["x"]}}}})");
  ASSERT_TRUE(s.ok()) << s.error().what();
  EXPECT_EQ(s->Kubeconfig.ExternalPaths, (std::vector<std::string>{"/a", "/b:/c"}));
  EXPECT_TRUE(s->ImageScans.Enable);
  EXPECT_EQ(s->ImageScans.Exclusions.Namespaces, std::vector<std::string>{"kube-system"});
  EXPECT_EQ(s->ImageScans.Exclusions.Labels.at("App"), std::vector<std::string>{"x"});

  auto empty = DecodeSettings("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Kubeconfig.ExternalPaths.empty());
  EXPECT_FALSE(empty->ImageScans.Enable);

  // In turn: a root that is not an object, a cut-off document, a text where a list belongs, and a
  // text where a boolean belongs.
  for (const char* bad : {"[]", "{", R"({"kubeconfig":{"externalPaths":"/a"}})",
                          R"({"imageScans":{"enable":"yes"}})"}) {
    EXPECT_FALSE(DecodeSettings(bad).ok()) << bad;
  }
}

TEST(SettingsFile, MissingFileIsNoError) {
  // The process id in the folder's name keeps test processes running at the same time out of each
  // other's files.
  auto dir = std::filesystem::temp_directory_path() / ("zx-settings-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / ".zephranox");
  // HOME points at the temporary folder, so the settings file resolves to the ".zephranox" folder
  // created above and never to the user's own.
  const Paths paths = ResolvePaths(EnvReader::FromMap({{"HOME", dir.string()}}), "");
  auto missing = ReadSettings(paths);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read back.
  std::ofstream(dir / ".zephranox/settings.json") << "not json";
  EXPECT_FALSE(ReadSettings(paths).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zephranox::config
