/*
 * Runs the watcher configuration against real files in a temporary home folder. The fixture makes
 * that folder afresh for each test, derives the paths from a made-up environment and removes the
 * folder afterwards; a test that needs another settings folder derives its paths again. The tests
 * cover what New creates and with which modes, the exact YAML text, round trips through the
 * encoder and decoder, the JSON form, and input that must fail.
 */
#include "config/watcher_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/value.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "zx/base/atomic_file.h"

namespace zephranox::watcherconfig {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type bits, so the result compares directly with a value such as 0755. A
// failed stat is recorded without ending the test, and the zeroed record then gives mode 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Each test runs with the paths of its own home folder and no CONFIG.
class WatcherConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate folders.
    home_ = fs::temp_directory_path() /
            ("zx-watcher-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was cut short may have left a folder of the same name, whose files would spoil
    // the tests that expect a fresh home.
    fs::remove_all(home_);
    fs::create_directories(home_);
    paths_ = PathsFor({{"HOME", home_.string()}});
  }
  // Takes the variables from a map, so a CONFIG set in the shell that runs the tests has no
  // effect.
  static config::Paths PathsFor(std::map<std::string, std::string> env) {
    return config::ResolvePaths(config::EnvReader::FromMap(std::move(env)), "");
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
  config::Paths paths_;
};

// Under mask 077 a plain mkdir with 0755 would give 0700, so the 0755 expected below shows that
// the mode is set separately after creation.
TEST_F(WatcherConfigTest, FreshHomeCreatesFolderAndFiles) {
  const mode_t old = ::umask(077);  // the folder's mode does not depend on the mask
  // The mask belongs to the whole process, so it is put back right after this call, before an
  // ASSERT can leave the test early.
  auto [cfg, err] = New(paths_);
  ::umask(old);
  ASSERT_FALSE(err) << err->what();
  const fs::path dir = home_ / ".zephranox";
  EXPECT_EQ(ModeOf(dir), 0755u);
  EXPECT_EQ(fs::file_size(dir / "watcher.yaml"), 0u);
  EXPECT_EQ(ModeOf(dir / "watcher.yaml"), 0600u);
  EXPECT_EQ(*zx::ReadFile((dir / "workspace.json").string()), "{\"workspaces\": []}");
  EXPECT_FALSE(cfg.Enabled);
  EXPECT_EQ(GetWatcherConfigFile(paths_), (dir / "watcher.yaml").string());
}

TEST_F(WatcherConfigTest, ExistingWorkspaceFileIsKeptAndConfigFolderIsUsed) {
  const fs::path other = home_ / "elsewhere";
  fs::create_directories(other);
  paths_ = PathsFor({{"HOME", home_.string()}, {"CONFIG", other.string()}});
  std::ofstream(other / "workspace.json") << R"({"workspaces":[{"name":"w"}]})";
  auto [cfg, err] = New(paths_);
  ASSERT_FALSE(err);
  EXPECT_TRUE(fs::exists(other / "watcher.yaml"));
  EXPECT_EQ(*zx::ReadFile((other / "workspace.json").string()), R"({"workspaces":[{"name":"w"}]})");
  // With CONFIG set, the default folder under the home is not created at all.
  EXPECT_FALSE(fs::exists(home_ / ".zephranox"));

  // configDir hands back the missing folder as it is, so creating watcher.yaml in it fails, and
  // New returns before it reaches workspace.json.
  paths_ = PathsFor({{"HOME", home_.string()}, {"CONFIG", (home_ / "missing").string()}});
  // not created: New fails
  auto [cfg2, err2] = New(paths_);
  EXPECT_TRUE(err2.has_value());
  EXPECT_FALSE(fs::exists(home_ / "missing" / "workspace.json"));
}

// Write has to create the settings folder itself here, since the fixture makes just the home. The
// text shows which keys survive in an empty record: the webhook section, four resource flags and
// an empty customresources list, although that member was never filled.
TEST_F(WatcherConfigTest, ZeroConfigurationIsWrittenInOrder) {
  Config c;
  ASSERT_TRUE(c.Write(paths_).ok());
  const fs::path file = home_ / ".zephranox" / "watcher.yaml";
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(*zx::ReadFile(file.string()),
            "handler:\n"
            "  webhook:\n"
            "    url: \"\"\n"
            "    cert: \"\"\n"
            "    tlsskip: false\n"
            "resource:\n"
            "  deployment: false\n"
            "  services: false\n"
            "  pod: false\n"
            "  namespace: false\n"
            "customresources: []\n"
            "namespace: \"\"\n"
            "enabled: false\n");
}

// The input mixes block and flow style and carries an unknown key, which must be passed over
// without an error.
TEST_F(WatcherConfigTest, RoundTripKeepsEverySection) {
  const std::string yaml =
      "handler:\n"
      "  slack: {token: t, channel: c, title: ti}\n"
      "  mattermost: {channel: room1, url: u, username: n}\n"
      "  webhook: {url: 'http://h/x?a=1&b=<2>', cert: /c.pem, tlsskip: true}\n"
      "  smtp:\n"
      "    to: a@b\n"
      "    headers: {X-A: '1'}\n"
      "    auth: {password: secret}\n"
      "    requireTLS: true\n"
      "resource: {pod: true, secret: true, coreevent: true}\n"
      "customresources:\n"
      "  - {group: g, version: v1, resource: rs}\n"
      "namespace: shop\n"
      "enabled: true\n"
      "skipClusters: [a, b]\n"
      "unknownKey: 5\n";
  Config c;
  ASSERT_TRUE(DecodeYaml(yaml, c).ok());
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.Handler.Webhook.Url, "http://h/x?a=1&b=<2>");
  EXPECT_TRUE(c.Handler.Webhook.TlsSkip);
  EXPECT_EQ(c.Handler.SMTP.Auth.Password, "secret");
  EXPECT_TRUE(c.Resource.Secret);
  ASSERT_TRUE(c.CustomResources);
  EXPECT_EQ(c.CustomResources->at(0).Resource, "rs");

  Config again;
  ASSERT_TRUE(DecodeYaml(EncodeYaml(c), again).ok());
  // Config has no equality operator, so the two records are compared through their YAML. A member
  // that the encoder left out would not show up this way, which is why some are also checked one
  // by one.
  EXPECT_EQ(EncodeYaml(again), EncodeYaml(c));
  EXPECT_EQ(again.SkipClusters, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(again.Handler.Mattermost.Channel, "room1");
  EXPECT_EQ(again.Handler.SMTP.Headers->at("X-A"), "1");

  // The JSON form names the mattermost channel "room" and leaves out lists that are empty.
  auto json = c.ToJson().as_object();
  EXPECT_EQ(json["handler"].at("mattermost").at("room"), "room1");
  EXPECT_EQ(json["namespace"], "shop");
  EXPECT_FALSE(json.contains("includeClusters"));
  EXPECT_TRUE(Config().ToJson().at("customresources").is_null());
  EXPECT_FALSE(Config().ToJson().as_object().contains("namespace"));
}

// Texts that YAML 1.1 readers take for booleans or numbers are written quoted, keys included.
TEST_F(WatcherConfigTest, TextsThatReadAsOtherTypesAreWrittenQuoted) {
  Config c;
  // Written bare, a YAML 1.1 reader would take on for true, 2024_01 for 202401, 0b11 for 3, 1:20
  // for the base-60 number 80, and 1_000 for 1000.
  c.Namespace = "on";
  c.SkipClusters = {"2024_01", "0b11"};
  c.Handler.Slack.Channel = "1:20";
  c.Handler.SMTP.Headers = std::map<std::string, std::string>{{"1_000", "y"}};
  const std::string yaml = EncodeYaml(c);
  for (const char* want : {"namespace: \"on\"\n", "- \"2024_01\"\n", "- \"0b11\"\n",
                           "channel: \"1:20\"\n", "\"1_000\": \"y\"\n"})
    EXPECT_NE(yaml.find(want), std::string::npos) << want << " in\n" << yaml;
  Config again;
  ASSERT_TRUE(DecodeYaml(yaml, again).ok());
  EXPECT_EQ(EncodeYaml(again), yaml);
}

// The escapes of a next line and a no-break space read back as those characters, in every kind
// of text the file holds, and a written file reads back as it was.
TEST_F(WatcherConfigTest, EscapedNextLineAndNoBreakSpaceReadAsThemselves) {
  Config c;
  // The doubled backslashes put the YAML escapes \N (U+0085) and \_ (U+00A0) into the text: in a
  // plain member, a list item, and a map key and value, each of which is read by different code.
  ASSERT_TRUE(DecodeYaml("namespace: \"a\\Nb\\_c\"\nskipClusters: [\"x\\Ny\"]\n"
                         "handler: {smtp: {headers: {\"k\\N\": \"v\\_\"}}}\n",
                         c)
                  .ok());
  EXPECT_EQ(c.Namespace, "a\u0085b\u00a0c");
  EXPECT_EQ(c.SkipClusters, (std::vector<std::string>{"x\u0085y"}));
  ASSERT_TRUE(c.Handler.SMTP.Headers.has_value());
  EXPECT_EQ(*c.Handler.SMTP.Headers, (std::map<std::string, std::string>{{"k\u0085", "v\u00a0"}}));
  Config again;
  ASSERT_TRUE(DecodeYaml(EncodeYaml(c), again).ok());
  EXPECT_EQ(EncodeYaml(again), EncodeYaml(c));
  EXPECT_EQ(again.Namespace, c.Namespace);
}

TEST_F(WatcherConfigTest, DecodingRules) {
  // A document with a single key leaves the other members at their defaults.
  Config only;
  ASSERT_TRUE(DecodeYaml("enabled: true\n", only).ok());
  EXPECT_TRUE(only.Enabled);
  EXPECT_EQ(only.Handler.Webhook.Url, "");
  EXPECT_FALSE(only.Resource.Pod);

  // The entries fail at different checks: a list and then a word where a boolean belongs, a number
  // in place of a section, a mapping in place of a list, a root that is no mapping, a mapping in
  // place of a flag, and a text the parser itself rejects.
  for (const char* bad :
       {"enabled: [1]\n", "enabled: maybe\n", "handler: 3\n", "skipClusters: {a: 1}\n", "- a\n",
        "resource: {pod: {x: 1}}\n", "a: [\n"}) {
    // A new record for each entry keeps values from a failed decode out of the next one.
    Config c;
    EXPECT_FALSE(DecodeYaml(bad, c).ok()) << bad;
  }
}

TEST_F(WatcherConfigTest, InvalidFileFailsNew) {
  // The folder is made by hand because opening a stream does not create missing folders.
  fs::create_directories(home_ / ".zephranox");
  std::ofstream(home_ / ".zephranox" / "watcher.yaml") << "enabled: [\n";
  auto [cfg, err] = New(paths_);
  EXPECT_TRUE(err.has_value());
  // The decode error ends New before the step that would create this file.
  EXPECT_FALSE(fs::exists(home_ / ".zephranox" / "workspace.json"));
}

}  // namespace
}  // namespace zephranox::watcherconfig
