/*
 * Checks CVSS v3 base scores, then matches packages against a database made anew for each fixture
 * test. The database tool turns the OSV, KEV and EPSS fixture files into an archive with a
 * listing; the fixture reads the listing, compares the checksum, unpacks the archive and opens the
 * database in it. The matching tests fill a Catalogue by hand, pass it to FindMatches and compare
 * ids, fix states and metadata. The expected values depend on the fixture files, so a changed
 * advisory there can need a change here.
 */
#include "zx/vulscan/match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "layer_builder.h"
#include "zx/vulscan/osv.h"

namespace zx::vulscan {
namespace {

using testing::ScratchDir;
using testing::Sh;

const std::string kFixtures = std::string(ZX_SOURCE_DIR) + "/lib/vulscan/test/fixtures";

TEST(CvssV3BaseScore, ComputesTheBaseScore) {
  // Scores round up to one decimal. The first vector has an impact of 5.873 and an exploitability
  // of 3.887, together 9.760, hence 9.8. The third differs only in its changed scope and reaches
  // the cap of 10. The last has no impact, which makes the score 0 however easy the attack is.
  const std::pair<const char*, double> cases[] = {
      {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H", 9.8},
      {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:N/I:N/A:H", 7.5},
      {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:C/C:H/I:H/A:H", 10.0},
      {"CVSS:3.1/AV:L/AC:L/PR:L/UI:N/S:U/C:H/I:N/A:N", 5.5},
      {"CVSS:3.0/AV:N/AC:H/PR:L/UI:R/S:C/C:L/I:L/A:N", 4.4},
      {"CVSS:3.1/AV:N/AC:L/PR:H/UI:N/S:U/C:H/I:H/A:H", 7.2},
      {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:N/I:N/A:N", 0.0},
  };
  // A vector without a score becomes -1, which cannot be mistaken for the valid 0.0 of the last
  // case.
  for (auto [vector, want] : cases)
    EXPECT_DOUBLE_EQ(CvssV3BaseScore(vector).value_or(-1), want) << vector;
  // A version 2 vector has no "CVSS:3.x/" prefix. The next one has the prefix but lacks most base
  // metrics, and must give no value instead of a partial score.
  EXPECT_FALSE(CvssV3BaseScore("AV:N/AC:L/Au:N/C:P/I:P/A:P").has_value());
  EXPECT_FALSE(CvssV3BaseScore("CVSS:3.1/AV:N/AC:L").has_value());
}

// Builds the fixture database with the tool, unpacks it and opens it.
class OsvDatabase : public ::testing::Test {
 protected:
  // A fatal failure in here keeps the test body from running, so the tests can use db_ without
  // checking it. TearDown still runs.
  void SetUp() override {
    dir_ = ScratchDir();
    std::string out = Sh(std::string("'") + ZX_VULNDB_TOOL + "' --out '" + dir_ +
                         "/pub' --url-base https://127.0.0.1:1/db --osv '" + kFixtures +
                         "/osv' --kev '" + kFixtures + "/kev.json' --epss '" + kFixtures +
                         "/epss.csv' --built 2026-12-18T10:00:00Z");
    // The tool's summary is compared with the fixture's contents; adding an advisory to the OSV
    // folder changes this count.
    EXPECT_NE(out.find("13 advisories"), std::string::npos) << out;
    EXPECT_NE(out.find("1 entries of other ecosystems skipped"), std::string::npos) << out;
    std::ifstream in(dir_ + "/pub/listing.json");
    std::stringstream s;
    s << in.rdbuf();
    auto listing = ParseListing(s.str());
    ASSERT_TRUE(listing.ok());
    ASSERT_EQ(listing->size(), 1u);
    entry_ = (*listing)[0];
    // The archive is not fetched over the network. The part after the last slash of the URL is its
    // file name, which is then read from the pub folder.
    const std::string name = entry_.url.substr(entry_.url.rfind('/') + 1);
    EXPECT_EQ(entry_.url, "https://127.0.0.1:1/db/" + name);
    // sha256sum prints 64 hex digits and then the file name; cut and tr leave just the digits,
    // without a newline, so that the strings can be equal.
    EXPECT_EQ(
        "sha256:" + Sh("sha256sum '" + dir_ + "/pub/" + name + "' | cut -c1-64 | tr -d '\\n'"),
        entry_.checksum);
    Sh("mkdir -p '" + dir_ + "/db' && tar --zstd -xf '" + dir_ + "/pub/" + name + "' -C '" + dir_ +
       "/db'");
    auto db = Database::Open(dir_ + "/db/vulnerability.db");
    ASSERT_TRUE(db.ok()) << db.error().what();
    db_ = std::move(*db);
  }
  // db_ is still open here and closes later with the fixture object; on POSIX systems the files of
  // an open database can be unlinked.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static Package Pkg(std::string name, std::string version, std::string type,
                     std::string source = "") {
    Package p;
    p.name = std::move(name);
    p.version = std::move(version);
    p.type = std::move(type);
    // Reads p.name because `name` has been moved from. Without a source the package counts as its
    // own, as zlib1g does below.
    p.source_name = source.empty() ? p.name : std::move(source);
    return p;
  }

  std::string dir_;
  ListingEntry entry_;
  std::unique_ptr<Database> db_;
};

// Gives sorted "id/fix state" strings, so the tests don't depend on the order of matches.
// Duplicates stay in, which makes a package matched twice by one advisory fail the comparison.
std::vector<std::string> Ids(const MatchSet& set, const std::string& package) {
  std::vector<std::string> out;
  for (const auto& m : set.matches)
    if (m.package.name == package)
      out.push_back(m.vulnerability.id + "/" + m.vulnerability.fix_state);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(OsvDatabase, DistributionPackagesMatchByNameAndSourceInTheirOrder) {
  Catalogue cat;
  cat.distro = {"debian", "12", "bookworm"};
  // The two OpenSSL builds stand on either side of the fix 3.0.11-1~deb12u2: deb12u1 is below it,
  // while deb12u2 is the fix itself and no longer affected. libssl3 can match through its source
  // name alone.
  cat.packages = {Pkg("openssl", "3.0.11-1~deb12u1", "deb"),
                  Pkg("libssl3", "3.0.11-1~deb12u2", "deb", "openssl"),
                  Pkg("zlib1g", "1:1.2.13", "deb")};
  // Every Debian 12 image: a binary with an epoch of its own and a rebuilt binary, both of
  // util-linux, whose advisory is written against the source version.
  Package bsdutils = Pkg("bsdutils", "1:2.38.1-5+b1", "deb", "util-linux");
  // Debian compares the epoch first, so "1:2.38.1-5+b1" would rank above any fix written without
  // an epoch and the flaw would be missed. The source version 2.38.1-5 has neither the epoch nor
  // the rebuild suffix.
  bsdutils.source_version = "2.38.1-5";
  Package mount = Pkg("mount", "2.38.1-5+deb12u1", "deb", "util-linux");
  Package util_linux = Pkg("util-linux", "2.38.1-5+b1", "deb");
  util_linux.source_version = "2.38.1-5";
  cat.packages.insert(cat.packages.end(), {bsdutils, mount, util_linux});
  MatchSet set = FindMatches(*db_, cat);
  ASSERT_FALSE(set.error.has_value());
  EXPECT_EQ(Ids(set, "bsdutils"), std::vector<std::string>{"CVE-2024-28085/fixed"});
  EXPECT_EQ(Ids(set, "util-linux"), std::vector<std::string>{"CVE-2024-28085/fixed"});
  EXPECT_TRUE(Ids(set, "mount").empty());  // already past the fix
  for (const auto& m : set.matches)
    if (m.package.name == "bsdutils") {
      // The match reports the installed binary version, not the source version that decided it.
      EXPECT_EQ(m.package.version, "1:2.38.1-5+b1");
    }
  EXPECT_EQ(Ids(set, "openssl"),
            (std::vector<std::string>{"CVE-2007-6755/wont-fix", "CVE-2023-5678/fixed",
                                      "CVE-2024-0727/not-fixed"}));
  // The fixed version is past the first flaw.
  EXPECT_EQ(Ids(set, "libssl3"),
            (std::vector<std::string>{"CVE-2007-6755/wont-fix", "CVE-2024-0727/not-fixed"}));
  EXPECT_TRUE(Ids(set, "zlib1g").empty());
  for (const auto& m : set.matches) {
    // Of the OpenSSL packages, just openssl itself has this match, as the lists above show.
    if (m.vulnerability.id != "CVE-2023-5678") continue;
    EXPECT_EQ(m.vulnerability.namespace_, "debian:distro:debian:12");
    EXPECT_EQ(m.vulnerability.fix_versions, std::vector<std::string>{"3.0.11-1~deb12u2"});
    auto meta = db_->Metadata(m.vulnerability.id, m.vulnerability.namespace_);
    // Two levels are checked: the outer result says that the query worked, the inner optional that
    // a row was found.
    ASSERT_TRUE(meta.ok() && meta->has_value());
    EXPECT_EQ((*meta)->severity, "High");  // from the score, no word given
    ASSERT_EQ((*meta)->cvss.size(), 1u);
    EXPECT_DOUBLE_EQ((*meta)->cvss[0].base_score, 7.5);
    ASSERT_EQ((*meta)->epss.size(), 1u);
    EXPECT_EQ((*meta)->epss[0].date, "2024-05-01");
  }
  // Another release of the distribution has no rows.
  cat.distro = {"debian", "11", "bullseye"};
  // The packages are unchanged, so the empty result comes from the release alone.
  EXPECT_TRUE(FindMatches(*db_, cat).matches.empty());
}

TEST_F(OsvDatabase, AlpineLanguageAndGoStandardLibrary) {
  Catalogue cat;
  // A point release without a codename must still find the Alpine advisory, as busybox shows
  // below.
  cat.distro = {"alpine", "3.19.1", ""};
  Package stdlib = Pkg("stdlib", "go1.25.9", "go-module");
  // The package can be found by its name as well as by this CPE. The single id expected below
  // means that the flaw is still reported once.
  stdlib.cpes = {"cpe:2.3:a:golang:go:1.25.9:*:*:*:*:*:*:*"};
  Package yaml = Pkg("sigs.k8s.io/yaml", "v1.4.0", "go-module");
  Package pseudo = Pkg("sigs.k8s.io/yaml", "v0.0.0-20230101000000-abcdefabcdef", "go-module");
  // As a pre-release of 0.0.0 this version sorts below ordinary releases, so comparing it would
  // match nearly any range that starts at zero. The flag marks it as the main module, whose
  // version says nothing about the fix.
  pseudo.go_main_module = true;
  cat.packages = {Pkg("busybox", "1.36.1-r15", "apk"),
                  Pkg("lodash", "4.17.20", "npm"),
                  Pkg("lodash-es", "4.17.20", "npm"),
                  Pkg("requests", "2.30.0", "python"),
                  stdlib,
                  yaml,
                  pseudo};
  MatchSet set = FindMatches(*db_, cat);
  ASSERT_FALSE(set.error.has_value());
  ASSERT_EQ(Ids(set, "busybox"), std::vector<std::string>{"CVE-2023-42363/fixed"});
  EXPECT_EQ(Ids(set, "lodash"), std::vector<std::string>{"GHSA-35jh-r3h4-6jhm/fixed"});
  // The name lodash-es merely begins with lodash; package names must match as a whole.
  EXPECT_TRUE(Ids(set, "lodash-es").empty());
  EXPECT_EQ(Ids(set, "requests"), std::vector<std::string>{"PYSEC-2023-74/fixed"});
  EXPECT_EQ(Ids(set, "stdlib"), std::vector<std::string>{"GO-2099-0001/fixed"});
  // The dependency is compared; the main module's pseudo-version is not.
  EXPECT_EQ(Ids(set, "sigs.k8s.io/yaml"), std::vector<std::string>{"GO-2099-0001/fixed"});

  for (const auto& m : set.matches) {
    if (m.package.name == "busybox") {
      // Both fixes of the advisory are listed, not just r16, the one nearest to the installed r15.
      EXPECT_EQ(m.vulnerability.fix_versions,
                (std::vector<std::string>{"1.36.1-r16", "1.37.0-r3"}));
    }
    if (m.package.name != "lodash") continue;
    ASSERT_EQ(m.vulnerability.related.size(), 1u);
    EXPECT_EQ(m.vulnerability.related[0].id, "CVE-2021-23337");
    auto meta = db_->Metadata(m.vulnerability.id, m.vulnerability.namespace_);
    ASSERT_TRUE(meta.ok() && meta->has_value());
    EXPECT_EQ((*meta)->severity, "High");
    EXPECT_EQ((*meta)->data_source, "https://github.com/advisories/GHSA-35jh-r3h4-6jhm");
    ASSERT_EQ((*meta)->kev.size(), 1u);
    // KEV names flaws by CVE id, so this entry belongs to the GHSA record through its related
    // CVE-2021-23337.
    EXPECT_EQ((*meta)->kev[0].date_added, "2022-03-28");
    EXPECT_DOUBLE_EQ((*meta)->cvss[0].base_score, 7.2);
  }
  // Metadata is looked up by id and namespace together. A known id in a wrong namespace gives an
  // empty optional, not an error, and value() relies on that.
  EXPECT_FALSE(db_->Metadata("GHSA-35jh-r3h4-6jhm", "other").value().has_value());
  EXPECT_EQ(db_->metadata().built, "2026-12-18T10:00:00Z");
}

TEST_F(OsvDatabase, JavaGemDotnetAndRustPackagesMatchInTheirOrder) {
  auto maven = [](std::string group, std::string artifact, std::string version) {
    Package p = Pkg(artifact, version, "java-archive");
    // The package name holds the artifact alone; the group appears just in the purl.
    p.purl = "pkg:maven/" + group + "/" + artifact + "@" + version;
    return p;
  };
  Catalogue cat;
  cat.packages = {
      // Maven order: 2.12.7 is below the fix 2.12.7.1; 2.13.4.1 is the second fix itself.
      maven("com.fasterxml.jackson.core", "jackson-databind", "2.12.7"),
      maven("com.fasterxml.jackson.core", "jackson-databind", "2.13.4.1"),
      // The artifact alone is not the package: another group's artifact does not match.
      maven("org.example", "jackson-databind", "2.12.7"),
      Pkg("rack", "2.2.3", "gem"),
      Pkg("rack", "2.2.3.1", "gem"),
      Pkg("rack", "2.2.0.rc1", "gem"),  // a pre-release sorts before the range's start
      Pkg("NewtonSoft.JSON", "12.0.3.0", "dotnet"),
      Pkg("tokio", "1.18.3", "rust-crate"),
      Pkg("tokio", "1.6.0", "rust-crate"),
  };
  MatchSet set = FindMatches(*db_, cat);
  ASSERT_FALSE(set.error.has_value());
  std::vector<std::string> got;
  for (const auto& m : set.matches)
    got.push_back(m.package.purl + " " + m.package.name + "@" + m.package.version + " " +
                  m.vulnerability.id + " " + m.vulnerability.namespace_);
  // Packages made by Pkg alone have no purl, so their lines begin with a space and sort ahead of
  // those that begin with "pkg:".
  std::sort(got.begin(), got.end());
  // The whole list is compared: nine packages go in and four matches come out, so an unexpected
  // match fails as surely as a missing one.
  EXPECT_EQ(got, (std::vector<std::string>{
                     " NewtonSoft.JSON@12.0.3.0 GHSA-5crp-9r3c-p9vr github:language:dotnet",
                     " rack@2.2.3 GHSA-wq4h-7r42-5hrr github:language:ruby",
                     " tokio@1.18.3 RUSTSEC-2023-0001 rustsec:language:rust",
                     "pkg:maven/com.fasterxml.jackson.core/jackson-databind@2.12.7 "
                     "jackson-databind@2.12.7 GHSA-jjjh-jjxp-wpff github:language:java",
                 }));
  for (const auto& m : set.matches)
    if (m.package.name == "rack") {
      EXPECT_EQ(m.vulnerability.fix_versions, std::vector<std::string>{"2.2.3.1"});
      auto meta = db_->Metadata(m.vulnerability.id, m.vulnerability.namespace_);
      ASSERT_TRUE(meta.ok() && meta->has_value());
      EXPECT_EQ((*meta)->severity, "Critical");
    }
}

}  // namespace
}  // namespace zx::vulscan
