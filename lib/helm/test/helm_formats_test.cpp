/*
 * Checks the settings paths, the repositories file and its lock, chart indexes, release records
 * and the process runner. Where helm can give the answer, a real helm binary is run and its output
 * is the expected value; elsewhere the expectations are written out. The runner tests put a shell
 * script in helm's place, and the lock test needs the flock program. Tests that write files do so
 * in a TempDir of their own, which goes away with the test.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "zx/base/atomic_file.h"
#include "zx/base/subprocess.h"
#include "zx/helm/index.h"
#include "zx/helm/release.h"
#include "zx/helm/repo_file.h"
#include "zx/helm/runner.h"
#include "zx/helm/settings.h"
#include "zx/kube/yaml.h"

namespace zx::helm {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Owns one fresh folder and deletes it with everything in it on destruction, so whatever a test
// wants to read from it must be read while the object lives.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string.
    std::string t = (fs::temp_directory_path() / "zx-helm-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Masks off the file type bits, so that a regular file's 0100600 compares equal to 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

std::string Slurp(const std::string& path) { return ReadFile(path).value(); }

// helm env as helm itself prints it, for the variables we model.
std::map<std::string, std::string> HelmEnv(const std::map<std::string, std::string>& env) {
  // Helm is given this list as its environment, so HELM_ or XDG_ variables of whoever runs the
  // tests do not sway the result.
  std::vector<std::string> entries{"PATH=/usr/bin:/bin"};
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  auto out = Subprocess({ZX_HELM_BINARY, "env"}).ReplaceEnvironment(entries).Run();
  EXPECT_TRUE(out.ok());
  std::map<std::string, std::string> vars;
  std::istringstream lines(out->out);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first "=", because a value may hold another one. Lines without any are passed
    // over.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    // helm env prints values in double quotes. Dropping the first and last character turns the
    // four characters "/x" into /x; escapes inside the quotes are not undone.
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    vars[line.substr(0, eq)] = value;
  }
  return vars;
}

// Helm and SettingsFromEnv get the same variables, so a change in helm's own rules shows up here
// as a mismatch.
TEST(HelmSettings, EqualHelmEnv) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  };
  // The helm case mixes levels on purpose. The cache folder comes from XDG as /x/cache/helm, so
  // the content cache is /x/cache/helm/content, while the repository cache is overridden to
  // /h/repocache. The registry file has no variable of its own there and follows HELM_CONFIG_HOME
  // to /h/conf/registry/config.json.
  const std::vector<Case> cases = {
      {"neither", {{"HOME", "/home/u"}}},
      {"xdg",
       {{"HOME", "/home/u"},
        {"XDG_CONFIG_HOME", "/x/conf"},
        {"XDG_CACHE_HOME", "/x/cache"},
        {"XDG_DATA_HOME", "/x/data"}}},
      {"helm",
       {{"HOME", "/home/u"},
        {"XDG_CACHE_HOME", "/x/cache"},
        {"HELM_CONFIG_HOME", "/h/conf"},
        {"HELM_REPOSITORY_CACHE", "/h/repocache"},
        {"HELM_PLUGINS", "/h/plugins"},
        {"HELM_REPOSITORY_CONFIG", "/h/repos.yaml"},
        {"HELM_DATA_HOME", "/h/data"}}},
      {"empty counts as unset",
       {{"HOME", "/home/u"}, {"HELM_CONFIG_HOME", ""}, {"XDG_CACHE_HOME", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto helm = HelmEnv(c.env);
    EnvLookup lookup = [&](std::string_view n) -> std::optional<std::string> {
      auto it = c.env.find(std::string(n));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    // The platform is fixed, so the comparison holds only with a helm that uses the Linux folders.
    Settings s = SettingsFromEnv(lookup, c.env.at("HOME"), Platform::kLinux);
    // Indexing the map with a name helm did not print gives an empty string, which fails the
    // comparison, as our paths are not empty in these cases.
    EXPECT_EQ(s.ConfigHome, helm["HELM_CONFIG_HOME"]);
    EXPECT_EQ(s.CacheHome, helm["HELM_CACHE_HOME"]);
    EXPECT_EQ(s.DataHome, helm["HELM_DATA_HOME"]);
    EXPECT_EQ(s.RepositoryConfig, helm["HELM_REPOSITORY_CONFIG"]);
    EXPECT_EQ(s.RepositoryCache, helm["HELM_REPOSITORY_CACHE"]);
    EXPECT_EQ(s.RegistryConfig, helm["HELM_REGISTRY_CONFIG"]);
    EXPECT_EQ(s.ContentCache, helm["HELM_CONTENT_CACHE"]);
    EXPECT_EQ(s.PluginsDirectory, helm["HELM_PLUGINS"]);
  }
}

// No helm is run here, so the paths are written out. The lookup finds nothing, which leaves the
// home folder and the platform to decide alone.
TEST(HelmSettings, MacFolders) {
  Settings s =
      SettingsFromEnv([](std::string_view) { return std::nullopt; }, "/Users/u", Platform::kMacOS);
  EXPECT_EQ(s.RepositoryConfig, "/Users/u/Library/Preferences/helm/repositories.yaml");
  EXPECT_EQ(s.RepositoryCache, "/Users/u/Library/Caches/helm/repository");
  EXPECT_EQ(s.PluginsDirectory, "/Users/u/Library/helm/plugins");
}

// The name has to match the file helm itself locks; otherwise the two programs would not keep each
// other out.
TEST(HelmRepoFile, LockPathReplacesOnlyTheTrailingExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/repositories.yaml", "/a/repositories.lock"},
      {"/a/repositories", "/a/repositories.lock"},
      {"/a/conf.yaml/repositories.yaml", "/a/conf.yaml/repositories.lock"},
      {"/a/conf.yaml/repositories", "/a/conf.yaml/repositories.lock"},
      {"repositories.yaml", "repositories.lock"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LockPath(in), want) << in;
}

// Holds what a careless rewrite could lose or trip over: an unknown top-level key, an unknown
// entry member, empty strings and a null item between two real entries.
constexpr const char* kUserFile = R"(apiVersion: ""
generated: "2024-01-01T00:00:00Z"
custom-top: kept
repositories:
- caFile: /ca.pem
  certFile: ""
  name: first
  password: secret
  url: https://one.example
  username: me
  x-extra: 7
- null
- name: second
  url: https://two.example
)";

TEST(HelmRepoFile, EntriesKeepOrderAndUnknownMembers) {
  auto file = RepoFile::Parse(kUserFile).value();
  // The list has three items, but the null one is not counted as an entry.
  ASSERT_EQ(file.Entries().size(), 2u);
  // A new name is appended, while a known name is changed in place: "first" stays at index 0 and
  // "third" lands at index 2.
  file.Upsert("third", "https://three.example");
  file.Upsert("first", "https://uno.example");
  auto entries = file.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "first");
  EXPECT_EQ(entries[0].url, "https://uno.example");
  EXPECT_EQ(entries[2].name, "third");
  const std::string text = file.Serialize();
  EXPECT_NE(text.find("custom-top: kept"), std::string::npos) << text;
  // The entry given a new address keeps everything else it held.
  EXPECT_NE(text.find("password: secret"), std::string::npos) << text;
  EXPECT_NE(text.find("caFile: /ca.pem"), std::string::npos) << text;
  EXPECT_NE(text.find("x-extra: 7"), std::string::npos) << text;

  // Remove tells whether the name was there. Three entries less "second" leaves two.
  EXPECT_FALSE(file.Remove("missing"));
  EXPECT_TRUE(file.Remove("second"));
  EXPECT_EQ(file.Entries().size(), 2u);
  // A repositories value that is not a list is an error, while an empty text is a valid file
  // without entries.
  EXPECT_FALSE(RepoFile::Parse("repositories: 5\n").ok());
  EXPECT_TRUE(RepoFile::Parse("").value().Entries().empty());
}

// NameFor has to return either a free name or the name of an entry that already has this address,
// or adding a repository would overwrite another one. A trailing slash does not make an address a
// different one.
TEST(HelmRepoFile, NameForNeverTakesAnotherAddressesEntry) {
  const auto file = RepoFile::Parse(R"(
repositories:
- {name: bitnami, url: "https://mine.example/charts"}
- {name: bitnami-2, url: "https://other.example"}
- {name: hub, url: "https://hub.example/charts"}
- {name: bitnami-4, url: "https://hub.example/bitnami"}
)")
                        .value();
  struct Case {
    const char* name;
    std::string want_name, url, want;
  };
  // For "bitnami", the plain name and -2 belong to other addresses, and -3 is free. With
  // hub.example/b the answer is therefore bitnami-3. With hub.example/bitnami it is bitnami-4,
  // which already has that address; a search that stopped at the first free suffix would return
  // bitnami-3 and list the address twice.
  const std::vector<Case> cases = {
      {"free name", "new", "https://x.example", "new"},
      {"same address reuses", "hub", "https://hub.example/charts/", "hub"},
      {"taken twice: next free suffix", "bitnami", "https://hub.example/b", "bitnami-3"},
      {"a suffixed copy past a gap is reused", "bitnami", "https://hub.example/bitnami",
       "bitnami-4"},
      {"the user's own address", "bitnami", "https://mine.example/charts", "bitnami"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file.NameFor(c.want_name, c.url), c.want);
  }
}

// The fixture's strings that YAML readers take for another type, or refuse raw; without those
// that hold a character standing only as an escape when `controls` is false.
std::vector<std::string> HardStrings(bool controls) {
  std::vector<std::string> out;
  const json::value doc = json::parse(Slurp(ZX_YAML_HARD_STRINGS));
  for (const auto& s : doc.at("strings").as_array())
    if (controls || !s.as_object().contains("escape")) out.emplace_back(s.at("text").as_string());
  return out;
}

// Each hard string as a repository's name, user name and password in the file we write: helm
// lists every name as written. helm's own next write (a removal) keeps every credential; it
// refuses or folds control characters itself, so those are left out of that round.
TEST(HelmRepoFile, HelmReadsHardNamesAndCredentialsAsWritten) {
  const std::vector<std::string> hard = HardStrings(true);
  // Guards against a fixture that has lost its content: with few or no strings the comparisons
  // below would pass and prove little.
  ASSERT_GT(hard.size(), 50u);
  json::array entries;
  for (const auto& s : hard)
    entries.push_back(json::object{
        {"name", s}, {"url", "https://charts.example/"}, {"username", s}, {"password", s}});
  entries.push_back(json::object{{"name", "gone"}, {"url", "https://charts.example/"}});
  // The entries go in as JSON, which the YAML parser accepts, so the test need not quote the
  // strings for YAML itself. The quoting under test is the one Serialize chooses on the way out.
  auto file = RepoFile::Parse(json::serialize(json::object{{"repositories", entries}}));
  ASSERT_TRUE(file.ok()) << file.error().what();
  TempDir dir;
  const std::string path = dir / "repositories.yaml";
  ASSERT_TRUE(WriteFileAtomic(path, file->Serialize(), AtomicWriteOptions{0600}).ok());

  // HOME points into the temporary folder, so files that helm keeps under its default paths stay
  // out of the user's own folders.
  auto helm = [&](std::vector<std::string> args) {
    args.insert(args.begin(), ZX_HELM_BINARY);
    auto out = Subprocess(args)
                   .ReplaceEnvironment({"PATH=/usr/bin:/bin", "HOME=" + dir.path().string(),
                                        "HELM_REPOSITORY_CONFIG=" + path})
                   .Run();
    EXPECT_TRUE(out.ok());
    EXPECT_EQ(out->status.code, 0) << out->err;
    return out->out;
  };
  const json::value listed = json::parse(helm({"repo", "list", "-o", "json"}));
  std::vector<std::string> names;
  for (const auto& e : listed.as_array()) names.emplace_back(e.at("name").as_string());
  std::vector<std::string> want = hard;
  want.push_back("gone");
  // Compares whole lists, so the order and the number of names must match as well as their
  // spelling.
  EXPECT_EQ(names, want);

  const std::vector<std::string> text = HardStrings(false);
  entries.clear();
  for (const auto& s : text)
    entries.push_back(json::object{
        {"name", s}, {"url", "https://charts.example/"}, {"username", s}, {"password", s}});
  entries.push_back(json::object{{"name", "gone"}, {"url", "https://charts.example/"}});
  file = RepoFile::Parse(json::serialize(json::object{{"repositories", entries}}));
  ASSERT_TRUE(WriteFileAtomic(path, file->Serialize(), AtomicWriteOptions{0600}).ok());
  // Removing an entry makes helm load the file and write it again, so what is read back next is
  // helm's output and not ours. That is why "gone" is added to the list.
  helm({"repo", "remove", "gone"});
  auto back = kube::ParseYaml(Slurp(path));
  ASSERT_TRUE(back.ok()) << back.error().what();
  const auto& kept = back->at("repositories").as_array();
  // This has to stop the test on a mismatch, because the loop uses positions in text to index
  // kept.
  ASSERT_EQ(kept.size(), text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    SCOPED_TRACE(text[i]);
    // Comparing with a JSON string checks the type too: a name read back as a number, boolean or
    // null would not be equal, even if it looked the same in the file.
    EXPECT_EQ(kept[i].at("name"), json::value(text[i]));
    EXPECT_EQ(kept[i].at("username"), json::value(text[i]));
    EXPECT_EQ(kept[i].at("password"), json::value(text[i]));
  }
}

TEST(HelmRepoFile, WritesAreAtomicAndKeepTheMode) {
  TempDir dir;
  // The conf folder does not exist yet, so the first change has to create it and start from an
  // empty list.
  const std::string path = dir / "conf/repositories.yaml";
  ASSERT_TRUE(ChangeRepoFile(path, [](RepoFile& f) -> Result<bool> {
                f.Upsert("a", "https://a.example");
                return true;
              }).ok());
  // A new file must be readable by its owner alone, since entries can hold passwords.
  EXPECT_EQ(ModeOf(path), 0600u);
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(ChangeRepoFile(path, [](RepoFile& f) -> Result<bool> {
                f.Upsert("b", "https://b.example");
                return true;
              }).ok());
  // The second change has to carry over the mode set by chmod and not return to the 0600 of a new
  // file.
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_EQ(LoadRepoFile(path)->Entries().size(), 2u);

  // A failing change leaves the file byte-identical.
  const std::string before = Slurp(path);
  // The callback adds "c" before it fails, so the entry is already in the RepoFile in memory and
  // must not reach the disk.
  EXPECT_FALSE(ChangeRepoFile(path, [](RepoFile& f) -> Result<bool> {
                 f.Upsert("c", "https://c.example");
                 return Error("download failed");
               }).ok());
  EXPECT_EQ(Slurp(path), before);
}

TEST(HelmRepoFile, WaitsForAnOutsideLockAndTimesOutWithoutWriting) {
  TempDir dir;
  const std::string path = dir / "repositories.yaml";
  ASSERT_TRUE(WriteFileAtomic(path, kUserFile).ok());
  const std::string before = Slurp(path);

  // An outside flock holder, as helm is while it writes.
  auto holder = Subprocess({"flock", LockPath(path), "sleep", "1.5"}).Start();
  ASSERT_TRUE(holder.ok());
  // Until the holder has the lock, our own attempt would win; wait for it.
  for (int i = 0; i < 500; ++i) {
    // Opened without O_CREAT: until the flock program has made the lock file, open fails and the
    // loop tries again, for about 5 s at most (500 tries, 10 ms apart).
    int fd = ::open(LockPath(path).c_str(), O_RDWR);
    // A failed non-blocking lock means that someone else has it. If the probe wins instead, close
    // gives the lock up again, and the flock program, which blocks until the lock is free, can
    // still take it.
    bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    if (held) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // 200 ms is well short of the holder's 1.5 s, so this change has to run out of time, with room
  // for a few retries 50 ms apart.
  RepoFileOptions short_wait{.lock_timeout = std::chrono::milliseconds(200),
                             .lock_retry = std::chrono::milliseconds(50)};
  Status timed_out = ChangeRepoFile(
      path,
      [](RepoFile& f) -> Result<bool> {
        f.Upsert("x", "https://x.example");
        return true;
      },
      short_wait);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().code(), ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(Slurp(path), before);

  // 20 s is far longer than the holder's sleep, so the same change must now go through once the
  // lock is released.
  RepoFileOptions wait{.lock_timeout = std::chrono::seconds(20),
                       .lock_retry = std::chrono::milliseconds(100)};
  ASSERT_TRUE(ChangeRepoFile(
                  path,
                  [](RepoFile& f) -> Result<bool> {
                    f.Upsert("x", "https://x.example");
                    return true;
                  },
                  wait)
                  .ok());
  EXPECT_TRUE(LoadRepoFile(path)->Has("x"));
}

TEST(HelmIndex, ReadsVersionsAndRefusesAnIndexWithoutApiVersion) {
  auto index = ParseIndex(R"(apiVersion: v1
entries:
  web:
  - name: web
    version: 1.5
    appVersion: 2
    description: A web server
  - name: web
    version: 1.1.0
  db: []
)")
                   .value();
  // Only the two web versions are counted. The empty db list adds no version but still puts db
  // among the charts.
  ASSERT_EQ(index.versions.size(), 2u);
  // Unquoted 1.5 and 2 are numbers in YAML, yet both must come out as the text that stands in the
  // file.
  EXPECT_EQ(index.versions[0].version, "1.5");
  EXPECT_EQ(index.versions[0].app_version, "2");
  // Charts keep the order of the index and are not sorted, so web comes before db.
  EXPECT_EQ(index.charts, (std::vector<std::string>{"web", "db"}));
  auto bad = ParseIndex("entries: {}\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().what(), "no API version specified");

  TempDir dir;
  ASSERT_TRUE(
      StoreIndex(dir / "cache", "repo", "apiVersion: v1\nentries:\n  a: []\n  b: []\n").ok());
  // The cache folder did not exist before the call. The chart list sits beside the index and has
  // one name per line.
  EXPECT_EQ(Slurp(dir / "cache/repo-charts.txt"), "a\nb\n");
  // A refused index must leave no index file behind, or a later read could take it for a stored
  // one.
  EXPECT_FALSE(StoreIndex(dir / "cache", "bad", "nope: 1\n").ok());
  EXPECT_FALSE(fs::exists(dir / "cache/bad-index.yaml"));
}

StoredRelease Rel(std::string name, std::string ns, int version, std::string status,
                  int64_t t = 0) {
  StoredRelease r;
  r.name = std::move(name);
  r.ns = std::move(ns);
  r.version = version;
  r.status = std::move(status);
  r.last_deployed = t;
  return r;
}

// Gives text such as "db.1 web.2 ". A space follows each item, so the expected strings end in one
// and an empty list gives "".
std::string Names(const std::vector<StoredRelease>& list) {
  std::string out;
  for (const auto& r : list) out += r.name + "." + std::to_string(r.version) + " ";
  return out;
}

TEST(HelmReleases, ListRules) {
  // There are two releases called web: namespace a has revisions 1 and 2, and b has its own
  // revision 1. With kListAll only the newest revision of each release is listed, so the web.1
  // seen there is b's, and a's superseded revision 1 is left out.
  const std::vector<StoredRelease> all = {
      Rel("web", "a", 1, "superseded", 10),  Rel("web", "a", 2, "deployed", 50),
      Rel("db", "a", 1, "failed", 40),       Rel("job", "b", 1, "pending-install", 30),
      Rel("old", "b", 1, "uninstalled", 20), Rel("web", "b", 1, "pending-upgrade", 5),
  };
  struct Case {
    const char* name;
    ListRules rules;
    std::string want;
  };
  // Names sort upwards, and dates run from oldest to newest: 5, 20, 30, 40, 50. Offset and limit
  // apply to the sorted list, so skipping db and taking two gives job and old. The filter may
  // match anywhere in a name: "^w|b$" takes db, job and web, but not old.
  const std::vector<Case> cases = {
      {"default mask is deployed and failed", {}, "db.1 web.2 "},
      {"all", {.state_mask = kListAll}, "db.1 job.1 old.1 web.2 web.1 "},
      {"pending",
       {.state_mask = kPendingInstall | kPendingUpgrade | kPendingRollback},
       "job.1 web.1 "},
      {"superseded alone lists every superseded revision", {.state_mask = kSuperseded}, "web.1 "},
      {"by date", {.state_mask = kListAll, .by_date = true}, "web.1 old.1 job.1 db.1 web.2 "},
      {"offset and limit", {.state_mask = kListAll, .limit = 2, .offset = 1}, "job.1 old.1 "},
      {"offset past the end", {.offset = 2}, ""},
      {"filter", {.state_mask = kListAll, .filter = "^w|b$"}, "db.1 job.1 web.2 web.1 "},
  };
  for (const auto& c : cases) {
    auto got = ApplyListRules(all, c.rules);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(Names(*got), c.want) << c.name;
  }
  // An unclosed group must come back as an error result and not as an exception.
  EXPECT_FALSE(ApplyListRules(all, {.filter = "("}).ok());
  // A pattern that backtracking engines take exponential time over.
  std::vector<StoredRelease> hostile = {Rel(std::string(5000, 'a') + "!", "a", 1, "deployed")};
  // The closing "!" keeps the run of a's from reaching the end, so the right answer is an empty
  // list. What matters as much is that the answer comes promptly.
  EXPECT_TRUE(ApplyListRules(hostile, {.filter = "(a+)+$"})->empty());
}

TEST(HelmReleases, CodecRoundTrip) {
  json::object record{
      {"name", "web"},
      {"namespace", "team"},
      {"version", 3},
      {"info", {{"status", "deployed"}, {"last_deployed", "2024-05-01T12:00:00.5+02:00"}}},
      {"config", {{"replicas", 3}}},
      {"manifest", "kind: Deployment\n"}};
  auto encoded = EncodeRelease(record).value();
  auto decoded = DecodeRelease(encoded).value();
  EXPECT_EQ(decoded.name, "web");
  EXPECT_EQ(decoded.ns, "team");
  EXPECT_EQ(decoded.version, 3);
  EXPECT_EQ(decoded.status, "deployed");
  // 12:00:00.5 at +02:00 is 10:00:00.5 UTC. Midnight UTC of that day is 1714521600; adding 36000
  // gives 1714557600, and the half second is dropped.
  EXPECT_EQ(decoded.last_deployed, 1714557600);
  // The full record must survive as well, including members such as config and manifest that the
  // checks above do not look at.
  EXPECT_EQ(decoded.record, record);
  EXPECT_FALSE(DecodeRelease("not base64!").ok());
  // This text has the characters and length of valid base64, so it has to be refused for what it
  // holds and not for its spelling.
  EXPECT_FALSE(DecodeRelease("H4sIAAAA").ok());
}

class RunnerTest : public ::testing::Test {
 protected:
  // A stand-in for helm that records how it was called, then does what $MODE says.
  std::string Script(const std::string& body) {
    const std::string path = dir_ / "fake-helm";
    // The stream is a temporary and closes the file at the end of the statement. It must be closed
    // before the script is run, since Linux refuses to execute a file that is open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  TempDir dir_;
};

TEST_F(RunnerTest, PassesPositionalsAfterDashesAndPrivateFiles) {
  RunnerOptions opts;
  // The script writes one argument per line, so the order can be checked. The relative names
  // kubeconfig, values.yaml and "." work only if the runner starts helm inside the call's own
  // folder.
  opts.program = Script(
      "printf '%s\\n' \"$@\" > \"$REC\"/args\n"
      "echo \"$HELM_PLUGINS $HELM_DRIVER $HELM_REPOSITORY_CONFIG\" > \"$REC\"/env\n"
      "ls -A \"$HELM_PLUGINS\" | wc -l >> \"$REC\"/env\n"
      "stat -c %a kubeconfig values.yaml . >> \"$REC\"/env\n"
      "echo 'WARNING: x' >&2; echo 'Error: INSTALLATION FAILED: boom' >&2; exit 1\n");
  opts.settings.RepositoryConfig = dir_ / "repos.yaml";
  opts.work_dir = dir_ / "work";
  ::setenv("REC", dir_.path().c_str(), 1);
  // REC is set in this process, so the script finds its output folder only if the runner passes
  // that variable on.
  Runner runner(opts);
  HelmCall call;
  call.args = {"install", "--namespace", "team"};
  // A positional that looks like a flag: it has to come after "--", or helm would read it as an
  // option.
  call.positionals = {"--dry-run", "repo/chart"};
  call.kubeconfig = zx::kube::Kubeconfig{};
  call.kube_context = "ctx";
  call.values = "replicas: 3\n";
  call.timeout = std::chrono::seconds(600);
  auto out = runner.Run(call);
  ASSERT_TRUE(out.ok()) << out.error().what();
  // A helm that ran and failed is still an ok result carrying its exit code. ErrorText leaves out
  // the warning line and the "Error: " prefix.
  EXPECT_EQ(out->exit_code, 1);
  EXPECT_EQ(out->ErrorText(), "INSTALLATION FAILED: boom");
  const std::string args = Slurp(dir_ / "args");
  EXPECT_NE(args.find("--timeout\n600s\n--\n--dry-run\nrepo/chart\n"), std::string::npos) << args;
  // Neither the options nor the call sets these two, so they are the runner's defaults.
  EXPECT_NE(args.find("--qps\n50\n--burst-limit\n100\n"), std::string::npos) << args;
  const std::string env = Slurp(dir_ / "env");
  EXPECT_NE(env.find(" secret " + opts.settings.RepositoryConfig), std::string::npos) << env;
  // After the first line come 0 entries in the plugins folder, mode 600 for kubeconfig and for
  // values.yaml, and 700 for the call's folder.
  EXPECT_NE(env.find("\n0\n600\n600\n700\n"), std::string::npos) << env;
  // The call's folder is gone afterwards.
  EXPECT_EQ(std::distance(fs::directory_iterator(opts.work_dir), fs::directory_iterator()), 1);
}

TEST_F(RunnerTest, DeadlineAndStopEndTheProcessGroup) {
  RunnerOptions opts;
  // The sleep is a child of the shell, so ending the shell alone would leave it running. The whole
  // process group has to go.
  opts.program = Script("sleep 60 & wait\n");
  opts.work_dir = dir_ / "work";
  opts.grace = std::chrono::milliseconds(200);
  opts.stop_wait = std::chrono::milliseconds(200);
  Runner runner(opts);
  HelmCall call;
  // With no time allowed the deadline passes while the script sleeps. That is reported as an ok
  // result with timed_out set.
  call.timeout = std::chrono::seconds(0);
  auto late = runner.Run(call);
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(late->timed_out);

  call.timeout = std::chrono::seconds(600);
  std::thread stopper([&] {
    // Between calls work_dir holds one entry, as the test above checks, so a second one means that
    // a call is under way. The wait is bounded at about 10 s, after which Stop is called anyway.
    for (int i = 0; i < 1000 && std::distance(fs::directory_iterator(opts.work_dir),
                                              fs::directory_iterator()) < 2;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    runner.Stop();
  });
  auto stopped = runner.Run(call);
  // Joins before the assertions, because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the program.
  stopper.join();
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped->stopped);
  // Stop is lasting: a later call on the same Runner is refused with kCancelled.
  EXPECT_EQ(runner.Run(call).error().code(), ErrorCode::kCancelled);
}

}  // namespace
}  // namespace zx::helm
