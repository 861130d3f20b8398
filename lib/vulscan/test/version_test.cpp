/*
 * Checks CompareVersions and SatisfiesConstraint against two kinds of truth. For dpkg, rpm and
 * Maven the expected order comes at run time from the tools themselves, so those tests need dpkg,
 * rpm, java and the Maven jar on the machine. The other schemes, and a second set of Maven pairs,
 * use tables whose results are written out by hand. Comparison results go through Sign before they
 * are checked, and a result without a value means that a version could not be parsed under its
 * scheme.
 */
#include "zx/vulscan/version.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "layer_builder.h"
#include "zx/base/subprocess.h"

namespace zx::vulscan {
namespace {

using testing::Sh;

// Pairs whose order the packaging tools decide; the tests ask the tools themselves.
const std::vector<std::pair<std::string, std::string>> kDebianPairs = {
    {"1.0", "1.0"},
    {"1.0", "1.0-1"},
    {"1.0~rc1", "1.0"},
    {"1.0~rc1-1", "1.0-1"},
    {"1:0.9", "2.0"},
    {"2.0", "10.0"},
    {"1.0a", "1.0"},
    {"1.0+b1", "1.0"},
    {"1.0.0", "1.0"},
    {"3.0.11-1~deb12u2", "3.0.11-1~deb12u1"},
    {"3.0.11-1~deb12u2", "3.0.11-1"},
    {"0:1.2", "1.2"},
    {"1.2-3ubuntu1", "1.2-3"},
    {"2.36.1-8+deb12u1", "2.36.1-8"},
    {"1.0~~", "1.0~"},
    {"1.0-0.1", "1.0-0"},
    {"a", "b"},
    {"1.01", "1.1"},
    {"7.88.1-10+deb12u5", "7.88.1-10+deb12u12"},
};

// Each pair tries a rule where rpm differs from plain text or number order. A tilde sorts before
// the end of the string, so 1.0~rc1 is older than 1.0, while a caret sorts after it but before a
// further component, so 1.0^git1 lies between 1.0 and 1.0.1. Digits compare as numbers, which
// makes 1.01 equal to 1.1.
const std::vector<std::pair<std::string, std::string>> kRpmPairs = {
    {"1.0", "1.0"},
    {"1.0", "1.0.1"},
    {"1.0~rc1", "1.0"},
    {"1.0^git1", "1.0"},
    {"1.0^git1", "1.0.1"},
    {"1.0a", "1.0"},
    {"1.0a", "1.0b"},
    {"2.0", "10"},
    {"1.01", "1.1"},
    {"1:1.0", "2.0"},
    {"1.0-1", "1.0-2"},
    {"1.0-1.el9", "1.0-1.el8"},
    {"3.0.7-24.el9", "3.0.7-27.el9"},
    {"1.0_1", "1.0.1"},
    {"a", "1"},
    {"1.0~~", "1.0~"},
    {"1.0.0", "1.0"},
};

// Reduces a comparison result to -1, 0 or 1, so that a comparator may return any magnitude: 5
// gives 1 - 0 = 1 and -3 gives 0 - 1 = -1.
int Sign(int v) { return (v > 0) - (v < 0); }

// Asks dpkg three questions for each pair, whether a is less than, equal to or greater than b, and
// takes the relation it confirms as the expected sign.
TEST(CompareVersions, DpkgOrderEqualsDpkg) {
  for (const auto& [a, b] : kDebianPairs) {
    auto ours = CompareVersions(VersionScheme::kDpkg, a, b);
    ASSERT_TRUE(ours.has_value());
    int oracle = 0;
    for (auto [op, value] : {std::pair{"lt", -1}, std::pair{"eq", 0}, std::pair{"gt", 1}}) {
      // The arguments go to dpkg as a list and not through a shell, so characters such as the
      // tilde reach it unchanged.
      auto r = zx::Subprocess({"dpkg", "--compare-versions", a, op, b}).Run();
      // This only asserts that dpkg could be run. A relation that does not hold is a nonzero exit
      // status, which is a normal answer here, and status 0 means that it holds.
      ASSERT_TRUE(r.ok());
      if (r->status.code == 0) oracle = value;
    }
    EXPECT_EQ(Sign(*ours), oracle) << a << " vs " << b;
  }
}

// Maven's own ComparableVersion compares each neighbour of the list.
TEST(CompareVersions, MavenOrderEqualsMaven) {
  // The order of this list matters, because Maven compares each entry with the one before it. The
  // 28 entries give 27 comparisons, and moving one entry changes the pairs on both sides of it.
  const std::vector<std::string> versions = {
      "2.14.0",    "2.9.10.8",     "1.0",           "1.0.0.Final",  "1.0-alpha-1", "1.0-beta",
      "1.0-RC1",   "1.0-SNAPSHOT", "1.0",           "1.0-sp1",      "1.0.1",       "2.0.0.M1",
      "2.0.0.RC1", "1.0-xyz",      "1.0-sp",        "1.0-rc1",      "1-rc1",       "1.0.0-ga",
      "1.2.3-1",   "1.2.3",        "1.2.3.0.1",     "1.2.3.0.0",    "2.13.4.1",    "2.13.4.2",
      "1a1",       "1-alpha-1",    "1.0.0.RELEASE", "1.0.0-final-1"};
  std::string cmd =
      "java -cp /usr/share/java/maven3-artifact.jar "
      "org.apache.maven.artifact.versioning.ComparableVersion";
  // Single quotes keep each version one shell argument; a version with a single quote in it would
  // break the command.
  for (const auto& v : versions) cmd += " '" + v + "'";
  std::istringstream out(Sh(cmd));
  size_t k = 0;
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("   ", 0) != 0) continue;  // "   a < b" lines follow each parsed version
    // Stops before versions[k + 1] would run past the end if the tool printed more comparison
    // lines than there are neighbours.
    ASSERT_LT(k + 1, versions.size());
    const std::string& a = versions[k];
    const std::string& b = versions[k + 1];
    std::string op = line.substr(3 + a.size() + 1, 2);
    int oracle = op == "< " ? -1 : op == "==" ? 0 : 1;
    auto ours = CompareVersions(VersionScheme::kMaven, a, b);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(Sign(*ours), oracle) << a << " vs " << b << " (" << line << ")";
    ++k;
  }
  // Without this count the test would pass if java printed nothing, since the loop body would then
  // never compare a pair.
  EXPECT_EQ(k + 1, versions.size());
}

// Lets rpm's built-in Lua compare each pair. rpm.vercmp prints a negative, zero or positive
// number.
TEST(CompareVersions, RpmOrderEqualsRpm) {
  for (const auto& [a, b] : kRpmPairs) {
    auto ours = CompareVersions(VersionScheme::kRpm, a, b);
    ASSERT_TRUE(ours.has_value());
    // The single quotes are for the shell and the double quotes for Lua, so the versions in the
    // table may contain neither. std::stoi below ignores the trailing newline, and throws if rpm
    // printed no number.
    std::string out = Sh("rpm --eval '%{lua: print(rpm.vercmp(\"" + a + "\", \"" + b + "\"))}'");
    EXPECT_EQ(Sign(*ours), std::stoi(out)) << a << " vs " << b;
  }
}

// Covers the schemes that have no tool to ask here, plus fixed Maven results that hold without
// java.
TEST(CompareVersions, LanguageSchemes) {
  struct Case {
    VersionScheme scheme;
    std::string a, b;
    // The sign expected for a compared with b: -1 when a is older, 0 when they are equal, 1 when a
    // is newer.
    int want;
  };
  // Many rows fail under plain text comparison: -r15 must beat -r2, the semver pre-release 2 must
  // come before 11, and the PEP 440 epoch in 1!0.1 must outrank 2.0. The rows expecting 0 cover
  // spellings that count as equal, such as build metadata after a plus sign or extra zero
  // components.
  const Case cases[] = {
      {VersionScheme::kApk, "1.36.1-r15", "1.36.1-r2", 1},
      {VersionScheme::kApk, "1.36.1_rc1-r0", "1.36.1-r0", -1},
      {VersionScheme::kApk, "1.36.1_p2-r0", "1.36.1-r0", 1},
      {VersionScheme::kApk, "3.1.4a-r0", "3.1.4-r0", 1},
      {VersionScheme::kApk, "1.2", "1.2.0", -1},
      {VersionScheme::kSemver, "1.2.3", "1.2.10", -1},
      {VersionScheme::kSemver, "1.0.0-alpha", "1.0.0-alpha.1", -1},
      {VersionScheme::kSemver, "1.0.0-alpha.beta", "1.0.0-beta", -1},
      {VersionScheme::kSemver, "1.0.0-rc.1", "1.0.0", -1},
      {VersionScheme::kSemver, "1.0.0+build5", "1.0.0", 0},
      {VersionScheme::kSemver, "1.0.0-2", "1.0.0-11", -1},
      {VersionScheme::kPep440, "1.0", "1.0.0", 0},
      {VersionScheme::kPep440, "1.0rc1", "1.0", -1},
      {VersionScheme::kPep440, "1.0.dev1", "1.0a1", -1},
      {VersionScheme::kPep440, "1.0a1", "1.0b1", -1},
      {VersionScheme::kPep440, "1.0.post1", "1.0", 1},
      {VersionScheme::kPep440, "1!0.1", "2.0", 1},
      {VersionScheme::kPep440, "2.31.0", "2.4", 1},
      {VersionScheme::kPep440, "1.0+local", "1.0", 0},
      {VersionScheme::kGo, "v1.2.3", "v1.2.4", -1},
      {VersionScheme::kGo, "v0.0.0-20230101000000-abcdefabcdef", "v0.0.1", -1},
      {VersionScheme::kGo, "v2.0.0+incompatible", "v2.0.0", 0},
      {VersionScheme::kMaven, "2.14.0", "2.9.10.8", 1},
      {VersionScheme::kMaven, "1.0", "1.0.0.Final", 0},
      {VersionScheme::kMaven, "1.0-alpha-1", "1.0-beta", -1},
      {VersionScheme::kMaven, "1.0-RC1", "1.0-SNAPSHOT", -1},
      {VersionScheme::kMaven, "1.0-SNAPSHOT", "1.0", -1},
      {VersionScheme::kMaven, "1.0-sp1", "1.0", 1},
      {VersionScheme::kMaven, "1.0-sp1", "1.0.1", -1},
      {VersionScheme::kMaven, "2.0.0.M1", "2.0.0.RC1", -1},
      {VersionScheme::kMaven, "1.0-xyz", "1.0-sp", 1},
      {VersionScheme::kGem, "1.0.0.a", "1.0.0", -1},
      {VersionScheme::kGem, "1.0.0.rc1", "1.0.0.beta2", 1},
      {VersionScheme::kGem, "1.10", "1.9.9", 1},
      {VersionScheme::kGem, "2.0", "2.0.0", 0},
      {VersionScheme::kGem, "1.0.0-beta", "1.0.0", -1},
      {VersionScheme::kNuGet, "4.0.1", "4.0.1.0", 0},
      {VersionScheme::kNuGet, "1.2.3.4", "1.2.3.10", -1},
      {VersionScheme::kNuGet, "1.0.0-Beta", "1.0.0-beta", 0},
      {VersionScheme::kNuGet, "1.0.0-rc.1", "1.0.0", -1},
  };
  for (const auto& c : cases) {
    auto r = CompareVersions(c.scheme, c.a, c.b);
    ASSERT_TRUE(r.has_value()) << c.a << " vs " << c.b;
    EXPECT_EQ(Sign(*r), c.want) << c.a << " vs " << c.b;
  }
  // A Go version needs its leading v. Unparseable input must give no value, and not an arbitrary
  // order.
  EXPECT_FALSE(CompareVersions(VersionScheme::kGo, "1.2.3", "v1.2.3").has_value());
  EXPECT_FALSE(CompareVersions(VersionScheme::kPep440, "not a version", "1.0").has_value());
}

// In a constraint the comma means "and" and binds tighter than "||", which means "or".
TEST(SatisfiesConstraint, RangesAndAlternatives) {
  struct Case {
    VersionScheme scheme;
    std::string version, constraint;
    bool want;
  };
  // With ">=1.0.0, <1.2.4 || >=2.0.0, <2.1.0", version 1.2.4 fails the first branch at its upper
  // bound and the second at its lower one, while 2.0.5 meets both bounds of the second. An empty
  // constraint matches, and a space after the operator is allowed.
  const Case cases[] = {
      {VersionScheme::kSemver, "1.2.3", "<1.2.4", true},
      {VersionScheme::kSemver, "1.2.4", "<1.2.4", false},
      {VersionScheme::kSemver, "1.2.4", ">=1.0.0, <1.2.4 || >=2.0.0, <2.1.0", false},
      {VersionScheme::kSemver, "2.0.5", ">=1.0.0, <1.2.4 || >=2.0.0, <2.1.0", true},
      {VersionScheme::kDpkg, "3.0.11-1~deb12u1", "< 3.0.11-1~deb12u2", true},
      {VersionScheme::kSemver, "9.9.9", "", true},
      {VersionScheme::kSemver, "1.0.0", "= 1.0.0", true},
  };
  for (const auto& c : cases) {
    auto r = SatisfiesConstraint(c.scheme, c.version, c.constraint);
    ASSERT_TRUE(r.ok()) << c.constraint;
    EXPECT_EQ(*r, c.want) << c.version << " " << c.constraint;
  }
  // An operator that is not supported is an error and not a plain "no match", so a caller can tell
  // a bad constraint from an unaffected version.
  EXPECT_FALSE(SatisfiesConstraint(VersionScheme::kSemver, "1.0.0", "~1.0").ok());
}

}  // namespace
}  // namespace zx::vulscan
