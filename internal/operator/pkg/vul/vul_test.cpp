/*
 * Runs ImageScanner against a small fixture database in a temporary folder, with lambdas standing
 * in for the registry, and checks the row, fix-text and exclusion helpers directly. A scanner test
 * loads the database through LoadOnce or Init, hands image names to Enqueue, and a worker thread
 * then calls the lambda and fills the entry that GetScan and ListScans copy out. Because that work
 * happens on other threads, the tests poll for a state instead of assuming it, and the counters
 * they share with the lambdas are atomic or held under a mutex.
 */
#include "pkg/vul/vul.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "testing/db_fixture.h"

namespace zephranox::vul {
namespace {

namespace fs = std::filesystem;
using zx::vulscan::Catalogue;
using zx::vulscan::Package;

// Polls `done` every 10 ms for up to 20 s.
bool Eventually(const std::function<bool()>& done) {
  // The predicate's own running time comes on top of the sleeps. It may run many times, so one
  // that calls Enqueue must tolerate repeats.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, so that a condition met during the final sleep still counts.
  return done();
}

// The tests expect exactly four findings from this catalogue, so its distribution, name and
// version have to keep fitting the records of the fixture database.
Catalogue DebianOpenssl() {
  Catalogue c;
  c.distro = {"debian", "12", "bookworm"};
  Package p;
  p.name = "openssl";
  p.version = "3.0.11-1~deb12u1";
  p.type = "deb";
  p.source_name = "openssl";
  p.purl = "pkg:deb/debian/openssl@3.0.11-1~deb12u1?arch=amd64&distro=debian-12";
  p.locations = {"/var/lib/dpkg/status"};
  c.packages = {p, p};  // listed twice (status and status.d): the rows de-duplicate
  return c;
}

// Gives each test its own folder, database and captured log. A test builds scanner_ itself, after
// adjusting the options.
class Scanner : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the Xs, so this must be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/zx-vul-XXXXXX";
    dir_ = ::mkdtemp(templ);
    fs::create_directories(dir_ + "/db");
    zx::vulscan::testing::WriteFixtureDatabase(dir_ + "/db/vulnerability.db",
                                               zx::vulscan::testing::HoursAgo(1));
  }
  void TearDown() override {
    // The scanner goes first, while its database folder and the log still exist. Left to the
    // fixture's destructor, members would go in reverse order, and log_ and log_mu_ would be gone
    // before the scanner whose sink uses them.
    scanner_.reset();
    fs::remove_all(dir_);
  }
  // listing_url stays empty, so a load depends on the file in db_dir. resolve stays unset too; a
  // test that rescans a completed image has to set it, or the registry resolver is used.
  ScannerOptions Options(ImageSource source) {
    ScannerOptions o;
    o.settings.Enable = true;
    o.db_dir = dir_ + "/db";
    o.source = std::move(source);
    // Called on whichever thread logs, hence the lock. Nothing is added between records: each line
    // brings its own newline.
    o.log_sink = [this](const std::string& line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    };
    return o;
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. After a
  // timeout the result may be empty or in another state, so callers check it before dereferencing.
  std::optional<Scan> WaitFor(const std::string& image, const std::string& status) {
    EXPECT_TRUE(Eventually([&] {
      auto s = scanner_->GetScan(image);
      return s && s->Status == status;
    })) << image
        << " never became " << status;
    return scanner_->GetScan(image);
  }

  std::string dir_;
  std::unique_ptr<ImageScanner> scanner_;
  std::mutex log_mu_;
  std::string log_;
};

using Pair = std::pair<std::string, std::string>;

TEST_F(Scanner, ScansOnceAndKeepsTheRowsFixTextsAndTally) {
  std::atomic<int> calls{0};
  scanner_ = std::make_unique<ImageScanner>(Options([&](const std::string&, auto, auto&) {
    ++calls;
    return zx::Result<SourcedImage>(SourcedImage{DebianOpenssl(), "sha256:one"});
  }));
  scanner_->Enqueue({"debian:12"});  // before the database loaded: nothing
  EXPECT_FALSE(scanner_->GetScan("debian:12").has_value());
  ASSERT_TRUE(scanner_->LoadOnce().ok());
  EXPECT_TRUE(scanner_->IsInitialized());
  // The same name twice in one call must yield one scan, and asking again once it completed must
  // yield none, so the source is called once in total.
  scanner_->Enqueue({"debian:12", "debian:12"});
  auto scan = WaitFor("debian:12", "completed");
  ASSERT_TRUE(scan);
  scanner_->Enqueue({"debian:12"});
  EXPECT_EQ(calls.load(), 1);

  // An id that is absent reads as two empty strings, which equals none of the four expected pairs.
  // The map would also hide repeated rows, so the row count is checked separately.
  std::map<std::string, std::pair<std::string, std::string>> by_id;  // id -> (fix, severity)
  for (const auto& r : scan->Rows) by_id[r[kVulnerability]] = {r[kFix], r[kSeverity]};
  EXPECT_EQ(scan->Rows.size(), 4u);
  EXPECT_EQ(scan->Metadata.size(), scan->Rows.size());
  EXPECT_EQ(by_id["CVE-2023-5678"], Pair("3.0.11-1~deb12u2", "Medium"));
  // The row keeps the severity in lower case as it came. The tally matches "Critical" exactly, so
  // this row counts as Unknown and Critical stays 0: 1 Medium + 1 Low + 2 Unknown = 4.
  EXPECT_EQ(by_id["CVE-2024-0727"], Pair("", "critical"));
  EXPECT_EQ(by_id["CVE-2007-6755"], Pair("(won't fix)", "Low"));
  EXPECT_EQ(by_id["CVE-2099-9999"], Pair("N/A", ""));
  EXPECT_EQ(scan->Tally.Medium, 1);
  EXPECT_EQ(scan->Tally.Low, 1);
  EXPECT_EQ(scan->Tally.Unknown, 2);  // "critical" and no metadata
  EXPECT_EQ(scan->Tally.Critical, 0);
  EXPECT_EQ(scan->Tally.Total, 4);
  EXPECT_EQ(scan->Digest, "sha256:one");
  EXPECT_FALSE(scan->DbBuilt.empty());
  EXPECT_FALSE(scan->ScanTime.empty());

  // Read once without polling, so the worker has to write these lines before the entry shows
  // "completed".
  std::string log = Log();
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO Scan completed successfully subsys=vul image=debian:12\n)")))
      << log;
  // The package count is taken with the duplicate still in the list, 2, while the vulnerability
  // count below is the 4 rows left after de-duplication.
  EXPECT_NE(log.find("INFO Cataloged packages subsys=vul image=debian:12 packages=2"),
            std::string::npos);
  EXPECT_NE(
      log.find("INFO Vulnerability scan completed subsys=vul image=debian:12 vulnerabilities=4"),
      std::string::npos);
}

TEST_F(Scanner, FailedScansSayWhyAndAreScannedAgainOnRequest) {
  std::atomic<int> calls{0};
  scanner_ = std::make_unique<ImageScanner>(
      Options([&](const std::string& image, auto, auto&) -> zx::Result<SourcedImage> {
        // Only the first call fails. Later ones succeed with an empty digest, the case of a source
        // that gave none.
        if (++calls == 1) return zx::Error("registry said no");
        return SourcedImage{DebianOpenssl(), ""};
      }));
  ASSERT_TRUE(scanner_->LoadOnce().ok());
  scanner_->Enqueue({"app:1"});
  auto failed = WaitFor("app:1", "failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Error, "failed to catalog app:1: registry said no");
  EXPECT_TRUE(failed->Rows.empty());
  EXPECT_NE(Log().find("ERROR Scan failed for image subsys=vul image=app:1 error=\"failed to "
                       "catalog app:1: registry said no\""),
            std::string::npos)
      << Log();
  // Asked again by a poll: the failure stands.
  scanner_->Enqueue({"app:1"});
  // The default back-off starts at ten minutes, so a plain request right after the failure must
  // not reach the source; the rescan below skips that wait.
  EXPECT_EQ(scanner_->GetScan("app:1")->Status, "failed");
  EXPECT_EQ(calls.load(), 1);
  scanner_->Enqueue({"app:1"}, /*rescan=*/true);
  auto again = WaitFor("app:1", "completed");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Tally.Total, 4);
  EXPECT_TRUE(again->Error.empty());
}

TEST_F(Scanner, FourAtOnceTheRestQueuedAndEachBoundedInTime) {
  std::atomic<int> running{0}, peak{0};
  std::atomic<bool> release{false};
  ScannerOptions o = Options(
      [&](const std::string& image, auto deadline, auto& cancelled) -> zx::Result<SourcedImage> {
        int now = ++running;
        int old = peak.load();
        // A failed exchange reloads old, so the loop ends once this thread's count is stored or
        // another thread has recorded one at least as high.
        while (now > old && !peak.compare_exchange_weak(old, now)) {
        }
        // Holds the worker until the test releases it. The cancelled check lets a stopping scanner
        // end the call without waiting for the deadline.
        while (!release && !cancelled() && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --running;
        // This error code is what turns into "scan timed out" on the entry; the text "too slow"
        // does not appear there.
        if (std::chrono::steady_clock::now() >= deadline)
          return zx::Error("too slow").WithCode(zx::ErrorCode::kDeadlineExceeded);
        return SourcedImage{DebianOpenssl(), ""};
      });
  // Longer than the 20 s that Eventually waits, so the held scans do not time out before the
  // counts are checked.
  o.scan_timeout = std::chrono::seconds(60);
  scanner_ = std::make_unique<ImageScanner>(o);
  ASSERT_TRUE(scanner_->LoadOnce().ok());
  scanner_->Enqueue({"a", "b", "c", "d", "e", "f"});
  // Four sources running means all default workers are taken and two of the six images must wait.
  // The counts below also need each worker to mark its entry "in_progress" before it calls the
  // source.
  ASSERT_TRUE(Eventually([&] { return running.load() == 4; }));
  int in_progress = 0, queued = 0;
  for (const auto& s : scanner_->ListScans()) {
    in_progress += s.Status == "in_progress";
    queued += s.Status == "queued";
  }
  EXPECT_EQ(in_progress, 4);
  EXPECT_EQ(queued, 2);
  release = true;
  for (const char* i : {"a", "b", "c", "d", "e", "f"}) WaitFor(i, "completed");
  // Checked after all six finished, so a fifth overlapping call at any point, even after the
  // release, would show here.
  EXPECT_EQ(peak.load(), 4);

  // A scan past its deadline fails "scan timed out".
  release = false;
  // The options were copied into the first scanner, so o can be changed and used again. With
  // release false once more, the source holds on until the 100 ms limit passes.
  scanner_.reset();
  o.scan_timeout = std::chrono::milliseconds(100);
  scanner_ = std::make_unique<ImageScanner>(o);
  ASSERT_TRUE(scanner_->LoadOnce().ok());
  scanner_->Enqueue({"slow"});
  auto slow = WaitFor("slow", "failed");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->Error, "scan timed out");
}

TEST_F(Scanner, AFailedLoadIsRetriedAndStopEndsTheLoader) {
  // Takes away the database SetUp wrote; with no listing address either, the load has to fail.
  fs::remove(dir_ + "/db/vulnerability.db");
  ScannerOptions o = Options(
      [](const std::string&, auto, auto&) {
        return zx::Result<SourcedImage>(SourcedImage{DebianOpenssl(), ""});
      });
  // The default first retry comes after a minute, longer than Eventually waits. These values let
  // the loader find the new file within milliseconds.
  o.retry_first = std::chrono::milliseconds(20);
  o.retry_max = std::chrono::milliseconds(40);
  scanner_ = std::make_unique<ImageScanner>(o);
  scanner_->Init("zephranox", "1.0.0");
  ASSERT_TRUE(
      Eventually([&] { return Log().find("ERROR VulDb load failed") != std::string::npos; }));
  EXPECT_FALSE(scanner_->IsInitialized());
  EXPECT_NE(Log().find("ZEPHRANOX_VULNDB_URL is not set"), std::string::npos) << Log();
  zx::vulscan::testing::WriteFixtureDatabase(dir_ + "/db/vulnerability.db",
                                             zx::vulscan::testing::HoursAgo(1));
  ASSERT_TRUE(Eventually([&] { return scanner_->IsInitialized(); }));
  // The loader thread writes its line just after it marks the scanner ready.
  EXPECT_TRUE(Eventually([&] {
    return Log().find("INFO Vulnerability scanner initialized successfully") != std::string::npos;
  })) << Log();
  scanner_->Stop();
  scanner_->Stop();

  // A database too old to use is never loaded.
  scanner_.reset();
  fs::remove(dir_ + "/db/vulnerability.db");
  zx::vulscan::testing::WriteFixtureDatabase(dir_ + "/db/vulnerability.db",
                                             zx::vulscan::testing::HoursAgo(121));
  scanner_ = std::make_unique<ImageScanner>(o);
  // Loaded on the test's own thread, with no retry loop behind it. As the load is refused, Enqueue
  // must not even reserve an entry.
  EXPECT_FALSE(scanner_->LoadOnce().ok());
  scanner_->Enqueue({"x"});
  EXPECT_TRUE(scanner_->ListScans().empty());
}

TEST_F(Scanner, AFailedImageWaitsOutAGrowingBackOff) {
  std::atomic<int> calls{0};
  std::atomic<int64_t> minutes{0};
  const auto epoch = std::chrono::steady_clock::now();
  ScannerOptions o = Options([&](const std::string&, auto, auto&) -> zx::Result<SourcedImage> {
    ++calls;
    return zx::Error("unknown host");
  });
  // Moves only the back-off clock, by whole minutes from a fixed start. The counter is atomic
  // because worker threads read it too.
  o.now = [&] { return epoch + std::chrono::minutes(minutes.load()); };
  scanner_ = std::make_unique<ImageScanner>(o);
  ASSERT_TRUE(scanner_->LoadOnce().ok());
  // Each row: minutes on the clock, and whether a poll then scans the image again.
  struct Step {
    int64_t at;
    bool scans;
  };
  // The wait doubles from each failure: failing at 0 is due at 10, failing at 10 is due 20 later
  // at 30, and failing at 30 is due 40 later at 70. Each due minute is tried with the minute
  // before it.
  const Step steps[] = {{9, false}, {10, true}, {29, false}, {30, true}, {69, false}, {70, true}};
  scanner_->Enqueue({"private/app:1"});
  WaitFor("private/app:1", "failed");
  int want = 1;
  for (const auto& step : steps) {
    minutes = step.at;
    scanner_->Enqueue({"private/app:1"});
    if (step.scans) {
      ++want;
      // Waiting for Failures as well as calls matters: the source is counted before its failure is
      // recorded, and the next due time has to be set from this minute before the clock moves on.
      ASSERT_TRUE(Eventually([&] {
        // An ask that comes while the worker is still finishing the last scan is dropped.
        if (calls.load() < want) scanner_->Enqueue({"private/app:1"});
        auto s = scanner_->GetScan("private/app:1");
        return calls.load() == want && s && s->Status == "failed" && s->Failures == want;
      })) << "minute " << step.at;
    }
    EXPECT_EQ(calls.load(), want) << "minute " << step.at;
    EXPECT_EQ(scanner_->GetScan("private/app:1")->Status, "failed") << "minute " << step.at;
  }
  EXPECT_EQ(scanner_->GetScan("private/app:1")->Error,
            "failed to catalog private/app:1: unknown host");
}

TEST_F(Scanner, ARescanFollowsTheTagAndANewDatabaseRematchesKeptPackages) {
  std::atomic<int> pulls{0}, resolves{0};
  std::mutex mu;
  std::string current = "sha256:one";  // guarded by mu
  ScannerOptions o = Options([&](const std::string&, auto, auto&) {
    ++pulls;
    std::lock_guard lock(mu);
    return zx::Result<SourcedImage>(SourcedImage{DebianOpenssl(), current});
  });
  o.resolve = [&](const std::string&, auto) {
    ++resolves;
    std::lock_guard lock(mu);
    return zx::Result<std::string>(current);
  };
  scanner_ = std::make_unique<ImageScanner>(o);
  ASSERT_TRUE(scanner_->LoadOnce().ok());
  scanner_->Enqueue({"team/app:1"});
  auto first = WaitFor("team/app:1", "completed");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Digest, "sha256:one");

  // The tag still points where it did: resolved, not pulled.
  ASSERT_TRUE(Eventually([&] {
    scanner_->Enqueue({"team/app:1"}, /*rescan=*/true);
    return resolves.load() >= 2;
  }));
  EXPECT_EQ(pulls.load(), 1);

  // Pushed again: the re-scan pulls the new content.
  {
    std::lock_guard lock(mu);
    current = "sha256:two";
  }
  // Enqueue is repeated because a request made while the image is busy is dropped. Extra rescans
  // after the change find the same digest, so the pull count still ends at 2.
  ASSERT_TRUE(Eventually([&] {
    scanner_->Enqueue({"team/app:1"}, /*rescan=*/true);
    auto s = scanner_->GetScan("team/app:1");
    return s && s->Status == "completed" && s->Digest == "sha256:two";
  }));
  EXPECT_EQ(pulls.load(), 2);

  // A newer database: the kept packages are matched again, nothing is pulled.
  const std::string old_built = scanner_->GetScan("team/app:1")->DbBuilt;
  fs::remove(dir_ + "/db/vulnerability.db");
  zx::vulscan::testing::WriteFixtureDatabase(dir_ + "/db/vulnerability.db",
                                             zx::vulscan::testing::HoursAgo(0));
  // No Enqueue follows: loading a newer database must by itself queue the completed images for
  // matching. The build time moves from one hour ago to now, which is how the poll sees the swap.
  ASSERT_TRUE(scanner_->LoadOnce().ok());
  ASSERT_TRUE(Eventually([&] {
    auto s = scanner_->GetScan("team/app:1");
    return s && s->DbBuilt != old_built;
  }));
  auto rematched = scanner_->GetScan("team/app:1");
  EXPECT_EQ(rematched->Status, "completed");
  EXPECT_EQ(rematched->Tally.Total, 4);
  EXPECT_EQ(pulls.load(), 2);
}

TEST(ScanTable, DedupKeepsTheFirstOfEachKeyWithItsMetadata) {
  Scan s;
  auto row = [](std::string fix, std::string sev) {
    return Row{"openssl", "1", std::move(fix), "deb", "CVE-1", std::move(sev)};
  };
  // Severity is not part of the key, so rows 0, 1 and 3 are one finding and row 2 differs by its
  // fix. Rows 0 and 2 remain.
  s.Rows = {row("2", "High"), row("2", "Low"), row("3", "High"), row("2", "High")};
  // Tags each metadata entry with its original position, so the checks can tell that it moved
  // together with its row: ns0 and ns2 survive.
  for (int i = 0; i < 4; ++i) {
    RowMetadata m;
    m.Match.vulnerability.namespace_ = "ns" + std::to_string(i);
    s.Metadata.push_back(m);
  }
  Dedup(s);
  ASSERT_EQ(s.Rows.size(), 2u);
  EXPECT_EQ(s.Rows[0][kSeverity], "High");
  EXPECT_EQ(s.Metadata[0].Match.vulnerability.namespace_, "ns0");
  EXPECT_EQ(s.Rows[1][kFix], "3");
  EXPECT_EQ(s.Metadata[1].Match.vulnerability.namespace_, "ns2");
}

TEST(ScanTable, FixTexts) {
  struct Case {
    std::vector<std::string> fixes;
    std::string state, want;
  };
  // The state is decided before the versions: "unknown" gives "N/A" even with 1.2.3 listed. A
  // state without a text of its own and without versions gives an empty string.
  const Case cases[] = {{{"1.2.3", "1.2.4"}, "fixed", "1.2.3, 1.2.4"},
                        {{"1.2.3"}, "unknown", "N/A"},
                        {{}, "wont-fix", "(won't fix)"},
                        {{}, "not-fixed", ""}};
  for (const auto& c : cases) {
    zx::vulscan::MatchedVulnerability v;
    v.fix_versions = c.fixes;
    v.fix_state = c.state;
    EXPECT_EQ(FixText(v), c.want) << c.state;
  }
}

TEST(ShouldExclude, NamespacesAndLabelValues) {
  config::ImageScans s;
  s.Enable = false;  // not consulted
  s.Exclusions.Namespaces = {"kube-system"};
  s.Exclusions.Labels = {{"tier", {"infra", "ops"}}};
  // A listed namespace is enough, although the label value "web" is not listed.
  EXPECT_TRUE(ShouldExclude(s, "kube-system", {{"tier", "web"}}));
  EXPECT_TRUE(ShouldExclude(s, "team", {{"tier", "ops"}}));
  EXPECT_FALSE(ShouldExclude(s, "team", {{"tier", "web"}}));
  // "infra" is a listed value, but only under the key "tier", so the same value under "app" does
  // not exclude.
  EXPECT_FALSE(ShouldExclude(s, "team", {{"app", "infra"}}));
  EXPECT_FALSE(ShouldExclude(config::ImageScans{}, "kube-system", {{"tier", "ops"}}));
}

}  // namespace
}  // namespace zephranox::vul
