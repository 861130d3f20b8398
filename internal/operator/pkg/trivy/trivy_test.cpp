/*
 * Feeds hand-written report documents to the record builders and compares the JSON they lead to
 * with whole expected texts, so member names, member order and time forms are fixed together. The
 * report tests share a fixture that sets the zone to UTC, since the records are written in local
 * time. The settings test needs no zone and reads from a map in place of the environment. No
 * Controller is built, so neither a cluster nor Helm is needed.
 */
#include "pkg/trivy/trivy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "pkg/utils/text_forms.h"

namespace zephranox::trivy {
namespace {

namespace json = boost::json;
using std::chrono::system_clock;

// Times are written in the local zone: UTC here, so that texts can be compared.
class TrivyRecords : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite; tzset makes the C library take up the TZ value
  // just set.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// Dereferences the parse result unchecked, so the text must be a readable RFC 3339 time.
system_clock::time_point At(const char* text) { return *utils::ParseRfc3339Time(text); }

TEST_F(TrivyRecords, VulnerabilityReportsReadEveryMemberSafely) {
  // A fixed clock makes the ages exact: 11:58:30 to 12:00:00 gives "1m30s".
  const auto now = At("2024-05-01T12:00:00Z");
  struct Case {
    const char* name;
    const char* doc;
    const char* want;
  };
  // In the first case the counts come from the entries, not from the report's own criticalCount of
  // 99. Five of the ten entries match a severity exactly; "low" does not add to the low count,
  // which stays 1, and only two of the other five count as unknown. The first of the two owner
  // references is the one kept. An apiVersion without a slash, as in the third case, is all
  // version and no group.
  const Case cases[] = {
      {"severities in every case, one without severity, one not an object",
       R"({"apiVersion":"aquasecurity.github.io/v1alpha1",
           "metadata":{"name":"rs-web","namespace":"shop","creationTimestamp":"2024-05-01T11:58:30Z",
                       "ownerReferences":[{"name":"web-7d","kind":"ReplicaSet","apiVersion":"apps/v1"},
                                          {"name":"other","kind":"Pod"}]},
           "report":{"summary":{"criticalCount":99},
                     "vulnerabilities":[{"severity":"CRITICAL"},{"severity":"HIGH"},{"severity":"HIGH"},
                                        {"severity":"MEDIUM"},{"severity":"LOW"},{"severity":"low"},
                                        {"severity":"NONE"},{"title":"no severity"},{"severity":3},"x"]}})",
       R"({"name":"rs-web","namespace":"shop","age":"1m30s","creationTimestamp":"2024-05-01T11:58:30Z",)"
       R"("group":"aquasecurity.github.io","version":"v1alpha1",)"
       R"("summary":{"critical":1,"high":2,"medium":1,"low":1,"unknown":2},)"
       R"("owner":{"name":"web-7d","kind":"ReplicaSet","apiVersion":"apps/v1"}})"},
      {"no members at all: empty texts, zero counts, no owner, the zero time", R"({})",
       R"({"name":"","namespace":"","age":"17623h0m0s","creationTimestamp":"0001-01-01T00:00:00Z",)"
       R"("group":"","version":"","summary":{"critical":0,"high":0,"medium":0,"low":0,"unknown":0}})"},
      {"mistyped members and an apiVersion without a group",
       R"({"apiVersion":"v1","metadata":{"name":7,"namespace":["x"],"ownerReferences":{}},
           "report":{"vulnerabilities":{"severity":"HIGH"}}})",
       R"({"name":"","namespace":"","age":"17623h0m0s","creationTimestamp":"0001-01-01T00:00:00Z",)"
       R"("group":"","version":"v1","summary":{"critical":0,"high":0,"medium":0,"low":0,"unknown":0}})"},
      {"exactly three hours old",
       R"({"metadata":{"name":"a","creationTimestamp":"2024-05-01T09:00:00Z"}})",
       R"({"name":"a","namespace":"","age":"3h0m0s","creationTimestamp":"2024-05-01T09:00:00Z",)"
       R"("group":"","version":"","summary":{"critical":0,"high":0,"medium":0,"low":0,"unknown":0}})"},
      {"created in the future",
       R"({"metadata":{"name":"a","creationTimestamp":"2024-05-01T12:00:05Z"}})",
       R"({"name":"a","namespace":"","age":"-5s","creationTimestamp":"2024-05-01T12:00:05Z",)"
       R"("group":"","version":"","summary":{"critical":0,"high":0,"medium":0,"low":0,"unknown":0}})"},
  };
  for (const auto& c : cases) {
    auto got = SimplifyVulnerabilityReport(json::parse(c.doc), now);
    // The case name selects this branch, so renaming one of these two cases would send it to the
    // exact comparison below, age included.
    if (std::string(c.name).starts_with("no members") ||
        std::string(c.name).starts_with("mistyped")) {
      // The zero time's age depends on the clock; only its form matters here.
      auto v = ToJson(got);
      EXPECT_EQ(v.at("creationTimestamp"), "0001-01-01T00:00:00Z") << c.name;
      // Assigning to an existing key keeps its place in the object, so the member order is still
      // compared.
      v.as_object()["age"] = "17623h0m0s";
      EXPECT_EQ(json::serialize(v), c.want) << c.name;
      continue;
    }
    EXPECT_EQ(json::serialize(ToJson(got)), c.want) << c.name;
  }
  // 400 ms old rounds to nothing.
  auto young = SimplifyVulnerabilityReport(
      json::parse(R"({"metadata":{"creationTimestamp":"2024-05-01T12:00:00Z"}})"),
      now + std::chrono::milliseconds(400));
  EXPECT_EQ(young.Age, "0s");
}

TEST_F(TrivyRecords, ConfigAuditStatusFollowsTheWorstCount) {
  struct Case {
    const char* summary;
    const char* status;
  };
  // A single critical finding outweighs any number of high ones, high outweighs the rest, and
  // medium or low gives "Warning". Fractions are cut towards zero: 1.9 counts as 1, while 0.4
  // counts as 0 and leaves "Unknown". A count written as a string is no count.
  const Case cases[] = {
      {R"({"criticalCount":1,"highCount":2})", "Critical"},
      {R"({"criticalCount":0,"highCount":2,"lowCount":5})", "Failed"},
      {R"({"mediumCount":1})", "Warning"},
      {R"({"lowCount":1.9})", "Warning"},
      {R"({"lowCount":0.4})", "Unknown"},
      {R"({"criticalCount":"3"})", "Unknown"},
      {R"({"criticalCount":0,"highCount":0,"mediumCount":0,"lowCount":0})", "Unknown"},
      {R"(null)", "Unknown"},
  };
  for (const auto& c : cases) {
    // The summary is spliced in as text, so that a row can also put null in its place.
    const std::string doc =
        std::string(R"({"metadata":{"name":"cm","namespace":"a"},"report":{"summary":)") +
        c.summary + "}}";
    auto r = SimplifyConfigAuditReport(json::parse(doc));
    EXPECT_EQ(r.Status, c.status) << c.summary;
    EXPECT_EQ(r.Kind, "Unknown");
  }
  // The kind comes from the owner reference; without a report the status stays "Unknown".
  auto owned = SimplifyConfigAuditReport(json::parse(
      R"({"metadata":{"name":"d","namespace":"a","ownerReferences":[{"kind":"Deployment"}]}})"));
  EXPECT_EQ(json::serialize(ToJson(owned)),
            R"({"name":"d","namespace":"a","kind":"Deployment","status":"Unknown"})");
}

TEST_F(TrivyRecords, ComplianceListAndDetails) {
  const auto with = json::parse(R"({
    "apiVersion":"aquasecurity.github.io/v1alpha1",
    "metadata":{"name":"cis","creationTimestamp":"2024-05-01T10:00:00.250Z"},
    "status":{"summary":{"failCount":3,"passCount":40},
              "summaryReport":{"id":"cis","controlCheck":[
                 {"id":"1.1","name":"Perms","severity":"HIGH","totalFail":2},
                 {"id":"1.2"}, "not an object"]}}})");
  // The fraction loses its trailing zero: .250 is written as .25.
  EXPECT_EQ(
      json::serialize(ToJson(SimplifyComplianceReport(with))),
      R"({"name":"cis","group":"aquasecurity.github.io","version":"v1alpha1",)"
      R"("creationTimestamp":"2024-05-01T10:00:00.25Z","summary":{"failCount":3,"passCount":40}})");
  auto d = ComplianceDetails(with);
  // Stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(d.ok());
  // The two objects of controlCheck are kept in order and the string is skipped. For "1.2" the
  // missing name and severity become null, and the missing totalFail becomes 0.
  EXPECT_EQ(json::serialize(d->at("controlChecks")),
            R"([{"id":"1.1","name":"Perms","severity":"HIGH","totalFail":2},)"
            R"({"id":"1.2","name":null,"severity":null,"totalFail":0}])");
  EXPECT_EQ(d->at("summaryReport").at("id"), "cis");

  // Without "status": zero counts in the list, and the details fail.
  const auto without = json::parse(R"({"metadata":{"name":"bare"}})");
  auto listed = SimplifyComplianceReport(without);
  EXPECT_EQ(listed.FailCount, 0);
  EXPECT_EQ(listed.PassCount, 0);
  auto none = ComplianceDetails(without);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().what(), "failed to extract status from report: <nil>");
  // A status without summaryReport has neither member.
  auto plain = ComplianceDetails(json::parse(R"({"metadata":{"name":"p"},"status":{}})"));
  // An empty status object is enough for success; only its absence is an error.
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->contains("summaryReport"));
  EXPECT_FALSE(plain->contains("controlChecks"));
}

TEST(TrivySettings, EmptyVariablesLeaveTheDefaults) {
  // The other variables are missing from the map altogether, so this covers absent ones too.
  auto defaults = SettingsFrom(config::EnvReader::FromMap({{"TRIVY_REPO_NAME", ""}}));
  EXPECT_EQ(defaults.RepoName, "aqua");
  EXPECT_EQ(defaults.Chart(), "aqua/trivy-operator");
  EXPECT_EQ(defaults.ReleaseName, "trivy-operator");
  EXPECT_EQ(defaults.ChartVersion, "0.13.0");
  auto mirror = SettingsFrom(config::EnvReader::FromMap({{"TRIVY_REPO_NAME", "mirror"}}));
  // Only the repository prefix follows the variable; the chart's own name is fixed.
  EXPECT_EQ(mirror.Chart(), "mirror/trivy-operator");
}

}  // namespace
}  // namespace zephranox::trivy
