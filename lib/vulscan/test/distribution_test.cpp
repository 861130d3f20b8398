/*
 * Runs LoadDatabase through download, checksum, unpacking, refresh and failure, with the network
 * replaced by a map of replies. Publish builds a fixture database, packs it and puts its archive
 * and a listing into FakeSource, whose Client answers LoadDatabase by address. Options points
 * successive loads of one test at the same cache folder, so what one load stores is what the next
 * one finds. Time is moved by replacing `now` in the options or by giving a database an earlier
 * build time. The last test uses a real loopback socket and the outbound client instead.
 */
#include "zx/vulscan/distribution.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "layer_builder.h"
#include "testing/db_fixture.h"
#include "zx/vulscan/osv.h"
#include "zx/vulscan/registry.h"

namespace zx::vulscan {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::Sh;

// Read as binary because the archive bytes must match their checksum exactly.
std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A listing stand-in: a map of address to reply, and a count of requests.
struct FakeSource {
  std::map<std::string, HttpReply> replies;
  // Counts refused requests too, so an unchanged number proves that nothing was asked.
  int requests = 0;
  // The function keeps a pointer to this object, so the source must outlive it. In return, replies
  // changed later are seen by clients already handed out.
  HttpClient Client() {
    return [this](const HttpRequest& r) -> Result<HttpReply> {
      ++requests;
      auto it = replies.find(r.url);
      // An unknown address fails like a dead network, which is a different path from a reply that
      // carries an error status.
      if (it == replies.end()) return Error("connection refused");
      return it->second;
    };
  }
  // Publishes a database built `hours_ago` under https://db.test/; returns its built time.
  std::string Publish(const std::string& scratch, int hours_ago, const std::string& name,
                      bool corrupt_checksum = false) {
    const std::string built = testing::HoursAgo(hours_ago);
    const std::string db = scratch + "/" + name + ".db";
    testing::WriteFixtureDatabase(db, built);
    auto sum = PackDatabaseArchive(db, scratch + "/" + name + ".tar.zst");
    EXPECT_TRUE(sum.ok());
    // The false checksum keeps the form of a real one, prefix and 64 hex digits, so the load gets
    // as far as comparing it.
    std::string checksum = corrupt_checksum ? "sha256:" + std::string(64, '0') : *sum;
    replies["https://db.test/" + name + ".tar.zst"] = {
        200, {}, ReadAll(scratch + "/" + name + ".tar.zst")};
    // Replaces the previous listing, which leaves the latest published database as the single one
    // on offer; earlier archives stay reachable but unlisted.
    replies["https://db.test/listing.json"] = {
        200,
        {},
        ListingJson({{built, kSchemaVersion, "https://db.test/" + name + ".tar.zst", checksum}})};
    return built;
  }
};

class Distribution : public ::testing::Test {
 protected:
  void SetUp() override { scratch_ = ScratchDir(); }
  void TearDown() override { fs::remove_all(scratch_); }
  DbLoadOptions Options() {
    DbLoadOptions o;
    // This folder does not exist at first, so the load has to create it.
    o.db_dir = scratch_ + "/cache/zephranox/db";
    o.listing_url = "https://db.test/listing.json";
    o.http = source_.Client();
    return o;
  }
  std::string scratch_;
  FakeSource source_;
};

TEST_F(Distribution, DownloadsChecksUnpacksAndKeepsTheFolderPrivate) {
  const std::string built = source_.Publish(scratch_, 1, "first");
  auto load = LoadDatabase(Options());
  ASSERT_TRUE(load.ok()) << load.error().what();
  EXPECT_EQ(load->status.built, built);
  EXPECT_EQ(load->status.source, "https://db.test/listing.json");
  struct stat st {};
  ASSERT_EQ(::stat(Options().db_dir.c_str(), &st), 0);
  // The owner has full access, group and others none.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No unpack folder is left behind.
  for (const auto& e : fs::directory_iterator(Options().db_dir))
    EXPECT_EQ(e.path().filename().string().rfind(".unpack", 0), std::string::npos) << e.path();

  // Within two hours the listing is not read again.
  int before = source_.requests;
  source_.Publish(scratch_, 0, "second");
  ASSERT_TRUE(LoadDatabase(Options()).ok());
  EXPECT_EQ(source_.requests, before);
  // Once due, a newer database is swapped in; an older one is not.
  auto later = Options();
  // Three hours ahead is past the two-hour interval since the first check.
  later.now = [] { return std::chrono::system_clock::now() + std::chrono::hours(3); };
  auto newer = LoadDatabase(later);
  ASSERT_TRUE(newer.ok());
  EXPECT_NE(newer->status.built, built);
  const std::string second = newer->status.built;
  source_.Publish(scratch_, 5, "older");
  // The last check ran at +3 hours, so +6 makes another one due. The listing now offers a build
  // five hours old, older than the one installed, which must stay.
  later.now = [] { return std::chrono::system_clock::now() + std::chrono::hours(6); };
  auto kept = LoadDatabase(later);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->status.built, second);
}

TEST_F(Distribution, FailuresWithoutALocalDatabaseFailTheLoad) {
  struct Case {
    const char* name;
    std::function<void(FakeSource&, const std::string&)> arrange;
    const char* error_part;
  };
  // Every row starts from an empty cache and an empty source. "Unreachable" arranges nothing, so
  // the listing lookup itself fails. The old database is 121 hours old, one hour beyond the limit.
  const Case cases[] = {
      {"bad checksum", [](FakeSource& s, const std::string& d) { s.Publish(d, 1, "bad", true); },
       "checksum mismatch"},
      {"listing 500",
       [](FakeSource& s, const std::string&) {
         s.replies["https://db.test/listing.json"] = {500, {}, ""};
       },
       "status 500"},
      {"unreachable", [](FakeSource&, const std::string&) {}, "connection refused"},
      {"too old", [](FakeSource& s, const std::string& d) { s.Publish(d, 121, "old"); },
       "more than 120 hours"},
      {"hostile archive",
       [](FakeSource& s, const std::string& d) {
         s.Publish(d, 1, "hostile");
         // -P keeps the leading "../", so the member's name points outside the folder it is
         // unpacked into.
         Sh("cd '" + d + "' && echo x > evil && tar --zstd -P -cf hostile.tar.zst ../" +
            fs::path(d).filename().string() + "/evil");
         std::string bytes = ReadAll(d + "/hostile.tar.zst");
         s.replies["https://db.test/hostile.tar.zst"] = {200, {}, bytes};
         // The listing carries the archive's true checksum; otherwise the load would stop at the
         // mismatch and never reach the member names.
         s.replies["https://db.test/listing.json"] = {
             200,
             {},
             ListingJson({{testing::HoursAgo(1), kSchemaVersion, "https://db.test/hostile.tar.zst",
                           "sha256:" + Sha256Hex(bytes)}})};
       },
       "unexpected member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a database or reply left by the previous row could change the outcome of this
    // one.
    fs::remove_all(Options().db_dir);
    source_.replies.clear();
    c.arrange(source_, scratch_);
    auto load = LoadDatabase(Options());
    ASSERT_FALSE(load.ok());
    EXPECT_NE(load.error().what().find(c.error_part), std::string::npos) << load.error().what();
    // A failed load must leave no database behind that a later load could pick up.
    EXPECT_FALSE(fs::exists(Options().db_dir + "/vulnerability.db"));
  }
}

TEST_F(Distribution, WithoutAListingOnlyAFreshLocalDatabaseLoads) {
  DbLoadOptions o = Options();
  o.listing_url.clear();
  auto none = LoadDatabase(o);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().what().find("ZEPHRANOX_VULNDB_URL is not set"), std::string::npos);
  fs::create_directories(o.db_dir);
  testing::WriteFixtureDatabase(o.db_dir + "/vulnerability.db", testing::HoursAgo(2));
  EXPECT_TRUE(LoadDatabase(o).ok());
  fs::remove(o.db_dir + "/vulnerability.db");
  // The age limit applies to a database already on disk as well, not just to a downloaded one.
  testing::WriteFixtureDatabase(o.db_dir + "/vulnerability.db", testing::HoursAgo(121));
  EXPECT_FALSE(LoadDatabase(o).ok());
  o.listing_url = "http://db.test/listing.json";  // plain HTTP is refused
  // With the local file gone there is nothing to fall back on, so the refusal of the address
  // reaches the caller.
  fs::remove(o.db_dir + "/vulnerability.db");
  auto plain = LoadDatabase(o);
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.error().what().find("https"), std::string::npos);
}

// A slow listing: a loopback peer that takes the connection and never says a word, reached
// through the outbound client. The check ends at its time-out; a local database still loads.
TEST_F(Distribution, ASlowListingEndsAtTheCheckTimeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections for a listening socket even though accept is never called.
  // The client therefore connects and then waits for a TLS answer that does not come.
  ASSERT_EQ(::listen(fd, 8), 0);
  // The port was left at zero, so bind picked a free one; getsockname reads back which.
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  DbLoadOptions o = Options();
  o.listing_url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/listing.json";
  o.http = OutboundHttpClient();
  o.check_timeout = std::chrono::milliseconds(500);
  auto slow = LoadDatabase(o);
  ASSERT_FALSE(slow.ok());
  EXPECT_NE(slow.error().what().find("failed to read the database listing"), std::string::npos);
  EXPECT_NE(slow.error().what().find("timed out"), std::string::npos) << slow.error().what();

  fs::create_directories(o.db_dir);
  testing::WriteFixtureDatabase(o.db_dir + "/vulnerability.db", testing::HoursAgo(2));
  // The listing is just as slow as before, but now a two-hour-old database is present and the
  // failed check is not fatal.
  auto kept = LoadDatabase(o);
  ASSERT_TRUE(kept.ok()) << kept.error().what();
  EXPECT_FALSE(kept->status.built.empty());
  ::close(fd);
}

}  // namespace
}  // namespace zx::vulscan
