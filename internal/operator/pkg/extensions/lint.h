#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

// Our cluster linter: checks over a snapshot of a cluster's lists, a tally and a score per
// section (one section per resource type), and the report it writes as JSON.
//
//   Snapshot s;  // filled from the cluster, one list per LintedKinds() entry
//   LintReport r = Lint(s, std::chrono::system_clock::now());
//   WriteReport(r, [&](std::string_view text) { out += text; });
namespace zephranox::extensions {

inline constexpr int kLevelOk = 0;
inline constexpr int kLevelInfo = 1;
inline constexpr int kLevelWarning = 2;
inline constexpr int kLevelError = 3;

// The group of an issue about the resource as a whole; otherwise the container's name.
inline constexpr const char* kRootGroup = "__root__";

struct Issue {
  std::string Group;
  std::string GVR;
  int Level = kLevelOk;
  // "[ZXnnn] text": the code in brackets is stable; the text may change.
  std::string Message;
};

struct Tally {
  int64_t OK = 0, Info = 0, Warning = 0, Error = 0, Score = 0;
};

struct Section {
  std::string Linter;  // the resource, "pods"
  std::string GVR;     // "v1/pods", "apps/v1/deployments"
  extensions::Tally Tally;
  // Keyed "<namespace>/<name>", or "<name>" outside namespaces.
  std::map<std::string, std::vector<Issue>> Issues;
};

struct LintReport {
  std::string ReportTime;  // RFC 3339, local time
  int64_t Score = 0;
  std::string Grade;
  std::vector<Section> Sections;
  // What could not be read, by resource: the error's text.
  std::map<std::string, std::string> Errors;
  // The sections whose list could not be read, in LintedKinds() order: not graded.
  std::vector<std::string> Unread;
};

// One resource the linter reads. `section` is false for the lists that only feed the checks of
// other sections (endpoints, roles, jobs, ...); `metadata_only` lists carry names and labels.
struct LintedKind {
  std::string resource, group, version;
  bool namespaced = true;
  bool section = true;
  bool metadata_only = false;
  // "v1/pods", "apps/v1/deployments".
  std::string GVR() const;
};
const std::vector<LintedKind>& LintedKinds();

// The lists of one run, by resource (each a list object with its "items"). A resource whose
// list failed has its error instead.
struct Snapshot {
  std::map<std::string, boost::json::value> lists;
  std::map<std::string, std::string> errors;
  // The items of a resource; null when it was not read.
  const boost::json::array* Items(std::string_view resource) const;
};

// round((ok + info) x 100 / total), 100 for an empty tally.
int64_t SectionScore(const Tally& t);
// A >= 90, B >= 80, C >= 70, D >= 60, E >= 50, else F.
std::string Grade(int64_t score);

// Every check over the snapshot. Only what was read is graded: a section whose list was not read
// is left out of the sections and of the score and named in Unread, and an object whose check
// needs a list that was not read gets an info saying so (Findings::Unchecked), which does not mark
// it down. The overall score is the rounded mean of the scores of the sections read (100 without
// sections).
LintReport Lint(const Snapshot& snapshot, std::chrono::system_clock::time_point now);

// The report as one JSON document {"popeye": {...}} and a line break, written to `out`.
using Output = std::function<void(std::string_view)>;
void WriteReport(const LintReport& report, const Output& out);

}  // namespace zephranox::extensions
