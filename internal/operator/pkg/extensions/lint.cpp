/*
 * Turns a snapshot of cluster lists into a graded report and writes that report as JSON. Lint
 * builds one Index, walks the table of linted kinds in order, runs the checks on each object of a
 * section and tallies the object at its worst level. Section scores come from the tallies, and the
 * overall score and grade from the section scores. The distinction that runs through the code is
 * between a list that was not read (null from Snapshot::Items) and one that is empty: the first is
 * named as unread, the second is simply left out.
 */
#include "pkg/extensions/lint.h"

#include <boost/json/serialize.hpp>

#include "pkg/extensions/checks.h"
#include "pkg/utils/text_forms.h"

namespace zephranox::extensions {
namespace {

namespace json = boost::json;

}  // namespace

// The core group is empty and must not leave a leading slash: "v1/pods", but
// "apps/v1/deployments".
std::string LintedKind::GVR() const {
  return (group.empty() ? "" : group + "/") + version + "/" + resource;
}

// The order here is the order of the report's sections and of Unread. The entries are positional
// (resource, group, version, namespaced, section, metadata_only), so a field added in the middle
// of LintedKind shifts their meaning.
const std::vector<LintedKind>& LintedKinds() {
  static const std::vector<LintedKind> kinds = {
      {"pods", "", "v1"},
      {"deployments", "apps", "v1"},
      {"statefulsets", "apps", "v1"},
      {"daemonsets", "apps", "v1"},
      {"replicasets", "apps", "v1"},
      {"services", "", "v1"},
      {"nodes", "", "v1", false},
      {"namespaces", "", "v1", false},
      {"persistentvolumes", "", "v1", false},
      {"persistentvolumeclaims", "", "v1"},
      {"configmaps", "", "v1", true, true, true},
      {"secrets", "", "v1", true, true, true},
      {"serviceaccounts", "", "v1"},
      {"rolebindings", "rbac.authorization.k8s.io", "v1"},
      {"clusterrolebindings", "rbac.authorization.k8s.io", "v1", false},
      {"ingresses", "networking.k8s.io", "v1"},
      {"horizontalpodautoscalers", "autoscaling", "v2"},
      {"poddisruptionbudgets", "policy", "v1"},
      {"cronjobs", "batch", "v1"},
      {"networkpolicies", "networking.k8s.io", "v1"},
      // Read for the checks of the sections above.
      {"endpoints", "", "v1", true, false},
      {"roles", "rbac.authorization.k8s.io", "v1", true, false, true},
      {"clusterroles", "rbac.authorization.k8s.io", "v1", false, false, true},
      {"ingressclasses", "networking.k8s.io", "v1", false, false},
      {"jobs", "batch", "v1", true, false},
  };
  return kinds;
}

const json::array* Snapshot::Items(std::string_view resource) const {
  auto it = lists.find(std::string(resource));
  // Null is kept for "not read". A list object whose items are missing, null or not an array
  // yields an empty array instead.
  if (it == lists.end() || !it->second.is_object()) return nullptr;
  const json::value* items = it->second.as_object().if_contains("items");
  // Static because its address is returned.
  static const json::array kNone;
  if (items == nullptr || items->is_null()) return &kNone;
  return items->is_array() ? &items->as_array() : &kNone;
}

int64_t SectionScore(const Tally& t) {
  const int64_t total = t.OK + t.Info + t.Warning + t.Error;
  if (total == 0) return 100;
  // Rounds half up in integers. One good object of three gives (200 + 3) / 6 = 33, two of three
  // give 403 / 6 = 67, and one of eight (12.5) gives 208 / 16 = 13.
  return (200 * (t.OK + t.Info) + total) / (2 * total);
}

std::string Grade(int64_t score) {
  if (score >= 90) return "A";
  if (score >= 80) return "B";
  if (score >= 70) return "C";
  if (score >= 60) return "D";
  if (score >= 50) return "E";
  return "F";
}

// `now` only stamps the report; the checks do not receive it.
LintReport Lint(const Snapshot& snapshot, std::chrono::system_clock::time_point now) {
  LintReport report;
  report.ReportTime = utils::Rfc3339Nano(now);
  report.Errors = snapshot.errors;
  const Index index(snapshot);
  for (const auto& kind : LintedKinds()) {
    if (!kind.section) continue;
    const json::array* items = snapshot.Items(kind.resource);
    if (items == nullptr) continue;
    Section section;
    section.Linter = kind.resource;
    section.GVR = kind.GVR();
    for (const auto& item : *items) {
      if (!item.is_object()) continue;
      const json::object& obj = item.as_object();
      Findings found(section.GVR);
      RunChecks(kind.resource, obj, index, found);
      // An object adds to exactly one counter however many issues it has, so the counters sum to
      // the number of objects checked.
      switch (found.Worst()) {
        case kLevelOk:
          ++section.Tally.OK;
          break;
        case kLevelInfo:
          ++section.Tally.Info;
          break;
        case kLevelWarning:
          ++section.Tally.Warning;
          break;
        default:
          ++section.Tally.Error;
          break;
      }
      // Objects without issues get no entry, so they show only in the tally. The move comes after
      // Worst() and ends the use of `found`.
      if (!found.issues.empty()) section.Issues[PathOf(obj)] = std::move(found.issues);
    }
    section.Tally.Score = SectionScore(section.Tally);
    // An empty section would score 100 and pull the mean up, so it is dropped before it reaches
    // the report.
    if (section.Tally.OK + section.Tally.Info + section.Tally.Warning + section.Tally.Error == 0)
      continue;
    report.Sections.push_back(std::move(section));
  }
  int64_t sum = 0;
  // Each section weighs the same, whatever its number of objects. Scores of 100, 100 and 33 give
  // (466 + 3) / 6 = 78, a "C".
  for (const auto& s : report.Sections) sum += s.Tally.Score;
  const auto n = static_cast<int64_t>(report.Sections.size());
  // A section that could not be read is neither clean nor failed: it is named, not graded.
  for (const auto& kind : LintedKinds())
    if (kind.section && snapshot.Items(kind.resource) == nullptr)
      report.Unread.push_back(kind.resource);
  report.Score = n == 0 ? 100 : (2 * sum + n) / (2 * n);
  report.Grade = Grade(report.Score);
  return report;
}

// `out` is called twice, with the document and then with the line break, so it must append and not
// replace.
void WriteReport(const LintReport& report, const Output& out) {
  json::object popeye;
  popeye["report_time"] = report.ReportTime;
  popeye["score"] = report.Score;
  popeye["grade"] = report.Grade;
  json::array sections;
  for (const auto& s : report.Sections) {
    json::object o;
    o["linter"] = s.Linter;
    o["gvr"] = s.GVR;
    o["tally"] = json::object{{"ok", s.Tally.OK},
                              {"info", s.Tally.Info},
                              {"warning", s.Tally.Warning},
                              {"error", s.Tally.Error},
                              {"score", s.Tally.Score}};
    json::object issues;
    for (const auto& [path, list] : s.Issues) {
      json::array a;
      for (const auto& i : list)
        a.push_back(json::object{
            {"group", i.Group}, {"gvr", i.GVR}, {"level", i.Level}, {"message", i.Message}});
      issues[path] = std::move(a);
    }
    o["issues"] = std::move(issues);
    sections.push_back(std::move(o));
  }
  popeye["sections"] = std::move(sections);
  json::array unread;
  // Wrapped in json::value so that each name becomes one string element of the array.
  for (const auto& u : report.Unread) unread.push_back(json::value(u));
  popeye["unread"] = std::move(unread);
  json::object errors;
  for (const auto& [k, v] : report.Errors) errors[k] = v;
  popeye["errors"] = std::move(errors);
  out(json::serialize(json::object{{"popeye", std::move(popeye)}}));
  out("\n");
}

}  // namespace zephranox::extensions
