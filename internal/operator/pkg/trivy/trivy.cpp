/*
 * Installs and removes the Trivy operator through Helm and turns the reports it leaves in the
 * cluster into small records and JSON. The Controller's coroutines fetch raw objects over REST and
 * pass them to the Simplify functions or ComplianceDetails, which do no input or output of their
 * own. Those read through a few lookup helpers that answer null, an empty text or 0 for a member
 * that is missing or of the wrong type, so a malformed report gives a sparse row and does not fail
 * the whole list. The coroutines add to each failed call's error what was being attempted.
 */
#include "pkg/trivy/trivy.h"

#include <cmath>
#include <limits>

#include <boost/json/array.hpp>

#include "pkg/utils/text_forms.h"
#include "zx/kube/api_error.h"

namespace zephranox::trivy {
namespace {

namespace json = boost::json;

const zx::kube::GroupVersionResource kVulnerabilityReports{"aquasecurity.github.io", "v1alpha1",
                                                           "vulnerabilityreports"};
const zx::kube::GroupVersionResource kComplianceReports{"aquasecurity.github.io", "v1alpha1",
                                                        "clustercompliancereports"};
const zx::kube::GroupVersionResource kConfigAuditReports{"aquasecurity.github.io", "v1alpha1",
                                                         "configauditreports"};
const zx::kube::GroupVersionResource kDeployments{"apps", "v1", "deployments"};

// Takes null and gives null, so lookups can be nested: ObjectAt(ObjectAt(&report, "status"),
// "summary") is null when either level is missing or is no object. The result points into the
// document and is valid only as long as that is.
const json::object* ObjectAt(const json::value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  const json::value* m = v->as_object().if_contains(key);
  return m != nullptr && m->is_object() ? &m->as_object() : nullptr;
}
const json::object* ObjectAt(const json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const json::value* m = o->if_contains(key);
  return m != nullptr && m->is_object() ? &m->as_object() : nullptr;
}
// A missing member, one that is no text and an empty text all give the same empty result.
std::string TextAt(const json::object* o, std::string_view key) {
  if (o == nullptr) return "";
  const json::value* m = o->if_contains(key);
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : "";
}
// A count: any JSON number, a fraction truncated toward zero; anything else 0.
int64_t CountAt(const json::object* o, std::string_view key) {
  if (o == nullptr) return 0;
  const json::value* m = o->if_contains(key);
  if (m == nullptr) return 0;
  if (m->is_int64()) return m->as_int64();
  if (m->is_uint64()) {
    const auto u = m->as_uint64();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (m->is_double()) {
    const double d = std::trunc(m->as_double());
    // Comes before the comparisons because NaN would fail both of them and reach the cast.
    // Infinities count as 0 too, not as a limit.
    if (!std::isfinite(d)) return 0;
    // Converting a double outside the range of int64_t is undefined. The bounds lie just inside
    // that range, which ends near 9.223e18, so anything from 9.2e18 up becomes the maximum.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

// Splits at the first slash: "apps/v1" gives group "apps" and version "v1". A plain "v1" has no
// group, and a document without apiVersion leaves both empty.
void GroupVersion(const json::value& doc, std::string& group, std::string& version) {
  const std::string api = doc.is_object() ? TextAt(&doc.as_object(), "apiVersion") : "";
  const auto slash = api.find('/');
  if (slash == std::string::npos) {
    group.clear();
    version = api;
  } else {
    group = api.substr(0, slash);
    version = api.substr(slash + 1);
  }
}

std::optional<std::chrono::system_clock::time_point> CreatedAt(const json::object* meta) {
  const std::string text = TextAt(meta, "creationTimestamp");
  // A missing time and an empty one both become nullopt; only other text goes to the parser.
  if (text.empty()) return std::nullopt;
  return utils::ParseRfc3339Time(text);
}

json::value TimeJson(const std::optional<std::chrono::system_clock::time_point>& t) {
  // Without a time the member is still a timestamp text and not null, so readers of the JSON meet
  // one type.
  if (!t) return "0001-01-01T00:00:00Z";
  return json::value(utils::Rfc3339Nano(*t));
}

const json::object* FirstOwner(const json::object* meta) {
  if (meta == nullptr) return nullptr;
  const json::value* refs = meta->if_contains("ownerReferences");
  // The emptiness check must come before front(), which is undefined on an empty array. Only the
  // first owner counts; if it is no object, later ones are not tried.
  if (refs == nullptr || !refs->is_array() || refs->as_array().empty()) return nullptr;
  const json::value& first = refs->as_array().front();
  return first.is_object() ? &first.as_object() : nullptr;
}

// Calls into coroutines below pass named option values: GCC 12 destroys a temporary argument
// of a coroutine inside a co_await expression twice.
const json::array* ItemsOf(const json::object& list) {
  // The pointer leads into `list`, which must outlive its use. Callers treat null, for a missing
  // or non-array "items", as no rows.
  const json::value* items = list.if_contains("items");
  return items != nullptr && items->is_array() ? &items->as_array() : nullptr;
}

}  // namespace

// Helm finds a chart by "repository/chart", so the first part has to be the name under which
// InstallOperator adds the repository.
std::string Settings::Chart() const { return RepoName + "/" + kChartName; }

// Each operation builds its settings anew from the same environment reader, so install, uninstall
// and the installed check look for the same release name.
Settings SettingsFrom(const config::EnvReader& env) {
  return Settings{.RepoName = env.GetOr("TRIVY_REPO_NAME", "aqua"),
                  .RepoURL = env.GetOr("TRIVY_REPO_URL", kDefaultRepoURL),
                  .ReleaseName = env.GetOr("TRIVY_RELEASE_NAME", "trivy-operator"),
                  .ChartVersion = env.GetOr("TRIVY_CHART_VERSION", "0.13.0")};
}

json::value ToJson(const SimplifiedVulnerabilityReport& r) {
  json::object o;
  o["name"] = r.Name;
  o["namespace"] = r.Namespace;
  o["age"] = r.Age;
  o["creationTimestamp"] = TimeJson(r.CreationTimestamp);
  o["group"] = r.Group;
  o["version"] = r.Version;
  o["summary"] = json::object{{"critical", r.Summary.Critical},
                              {"high", r.Summary.High},
                              {"medium", r.Summary.Medium},
                              {"low", r.Summary.Low},
                              {"unknown", r.Summary.Unknown}};
  // A report without an owner has no "owner" member at all, rather than a null one.
  if (r.Owner) {
    o["owner"] = json::object{
        {"name", r.Owner->Name}, {"kind", r.Owner->Kind}, {"apiVersion", r.Owner->APIVersion}};
  }
  return o;
}

json::value ToJson(const SimplifiedComplianceReport& r) {
  json::object o;
  o["name"] = r.Name;
  o["group"] = r.Group;
  o["version"] = r.Version;
  o["creationTimestamp"] = TimeJson(r.CreationTimestamp);
  o["summary"] = json::object{{"failCount", r.FailCount}, {"passCount", r.PassCount}};
  return o;
}

json::value ToJson(const ConfigAuditReport& r) {
  json::object o;
  o["name"] = r.Name;
  o["namespace"] = r.Namespace;
  o["kind"] = r.Kind;
  o["status"] = r.Status;
  return o;
}

// `now` comes from the caller so that all rows of one listing are measured against the same
// moment.
SimplifiedVulnerabilityReport SimplifyVulnerabilityReport(
    const json::value& report, std::chrono::system_clock::time_point now) {
  SimplifiedVulnerabilityReport r;
  const json::object* meta = ObjectAt(&report, "metadata");
  r.Name = TextAt(meta, "name");
  r.Namespace = TextAt(meta, "namespace");
  r.CreationTimestamp = CreatedAt(meta);
  const auto created = r.CreationTimestamp.value_or(std::chrono::system_clock::time_point{} -
                                                    std::chrono::hours(24 * 719162));  // year 1
  r.Age = utils::AgeText(std::chrono::duration_cast<std::chrono::nanoseconds>(now - created));
  GroupVersion(report, r.Group, r.Version);
  if (const json::object* owner = FirstOwner(meta)) {
    r.Owner =
        OwnerReference{TextAt(owner, "name"), TextAt(owner, "kind"), TextAt(owner, "apiVersion")};
  }
  const json::object* body = ObjectAt(&report, "report");
  // The counts are made from the vulnerabilities themselves; a summary carried by the report is
  // not read.
  const json::value* vulns = body != nullptr ? body->if_contains("vulnerabilities") : nullptr;
  if (vulns != nullptr && vulns->is_array()) {
    for (const auto& v : vulns->as_array()) {
      if (!v.is_object()) continue;
      const json::value* sev = v.as_object().if_contains("severity");
      // An entry without a text severity is not counted at all, while any text outside the four
      // names goes to Unknown. Severities "HIGH", "high" and 7 give High 1 and Unknown 1, because
      // the comparison is case-sensitive.
      if (sev == nullptr || !sev->is_string()) continue;
      const std::string_view s = sev->as_string();
      if (s == "CRITICAL")
        ++r.Summary.Critical;
      else if (s == "HIGH")
        ++r.Summary.High;
      else if (s == "MEDIUM")
        ++r.Summary.Medium;
      else if (s == "LOW")
        ++r.Summary.Low;
      else
        ++r.Summary.Unknown;
    }
  }
  return r;
}

SimplifiedComplianceReport SimplifyComplianceReport(const json::value& report) {
  SimplifiedComplianceReport r;
  const json::object* meta = ObjectAt(&report, "metadata");
  r.Name = TextAt(meta, "name");
  r.CreationTimestamp = CreatedAt(meta);
  GroupVersion(report, r.Group, r.Version);
  // The counts sit under status.summary here, while ComplianceDetails reads status.summaryReport;
  // when the summary is missing both counts are 0.
  const json::object* summary = ObjectAt(ObjectAt(&report, "status"), "summary");
  r.FailCount = CountAt(summary, "failCount");
  r.PassCount = CountAt(summary, "passCount");
  return r;
}

ConfigAuditReport SimplifyConfigAuditReport(const json::value& report) {
  ConfigAuditReport r;
  const json::object* meta = ObjectAt(&report, "metadata");
  r.Name = TextAt(meta, "name");
  r.Namespace = TextAt(meta, "namespace");
  const json::object* owner = FirstOwner(meta);
  // "Unknown" stands for a report without a usable owner. An owner that lacks a kind gives an
  // empty Kind instead.
  r.Kind = owner != nullptr ? TextAt(owner, "kind") : "Unknown";
  const json::object* summary = ObjectAt(ObjectAt(&report, "report"), "summary");
  // The first level with a count above zero decides, from the worst down: critical 0, high 2 and
  // medium 5 give "Failed". "Unknown" covers both a missing summary and one where all four counts
  // are zero.
  if (CountAt(summary, "criticalCount") > 0)
    r.Status = "Critical";
  else if (CountAt(summary, "highCount") > 0)
    r.Status = "Failed";
  else if (CountAt(summary, "mediumCount") > 0 || CountAt(summary, "lowCount") > 0)
    r.Status = "Warning";
  else
    r.Status = "Unknown";
  return r;
}

// Only a missing or malformed status is an error; every other part may be absent. The result holds
// copies throughout, so it does not depend on `report` staying alive.
zx::Result<json::object> ComplianceDetails(const json::value& report) {
  const json::object* status = ObjectAt(&report, "status");
  if (status == nullptr) {
    // Tells two failures apart in the message: no "status" member at all, or one that is there but
    // is no object, which includes null.
    const bool missing = !report.is_object() || !report.as_object().contains("status");
    return zx::Error("failed to extract status from report: " +
                     std::string(missing ? "<nil>" : ".status accessor error: not an object"));
  }
  const json::object* meta = ObjectAt(&report, "metadata");
  json::object d;
  d["name"] = TextAt(meta, "name");
  d["creationTimestamp"] = TimeJson(CreatedAt(meta));
  std::string group, version;
  GroupVersion(report, group, version);
  d["group"] = group;
  d["version"] = version;
  if (const json::object* summary = ObjectAt(status, "summaryReport")) {
    // The empty second argument selects the default memory resource for a deep copy. The copy
    // keeps the raw "controlCheck" list, next to the shortened "controlChecks" made below.
    d["summaryReport"] = json::object(*summary, {});
    const json::value* checks = summary->if_contains("controlCheck");
    if (checks != nullptr && checks->is_array()) {
      json::array out;
      for (const auto& c : checks->as_array()) {
        if (!c.is_object()) continue;
        const json::object& co = c.as_object();
        // Copies a member whatever its type and gives null when it is absent, so each entry has
        // the same keys.
        auto member = [&](std::string_view k) -> json::value {
          const json::value* v = co.if_contains(k);
          return v != nullptr ? json::value(*v, {}) : json::value(nullptr);
        };
        // "totalFail" goes through CountAt, so unlike the other three it is a number even when the
        // source lacks it: 0 then.
        out.push_back(json::object{{"id", member("id")},
                                   {"name", member("name")},
                                   {"severity", member("severity")},
                                   {"totalFail", CountAt(&co, "totalFail")}});
      }
      // Set whenever "controlCheck" is an array, even an empty one; without such an array the
      // member is left out.
      d["controlChecks"] = std::move(out);
    }
  }
  return d;
}

// Helm calls that change the cluster need the context, while lookups go through the REST client.
// The controller shares ownership of its clients, so they live as long as it does.
Controller::Controller(kubeconfig::ContextPtr context,
                       std::shared_ptr<const zx::kube::RestClient> rest,
                       std::shared_ptr<helm::AddonClient> addons, config::EnvReader env)
    : context_(std::move(context)),
      rest_(std::move(rest)),
      addons_(std::move(addons)),
      env_(std::move(env)) {}

// The repository comes first because the chart's name refers to it; if adding it fails, nothing is
// installed. Running this again on an existing release upgrades it. `ns` is taken by value since a
// coroutine must own what it uses after it suspends.
zx::Task<zx::Status> Controller::InstallOperator(std::string ns) {
  const Settings s = SettingsFrom(env_);
  // The add-on client runs each step to its end on a worker: a caller that leaves does not
  // leave a half-done release behind.
  auto added = co_await addons_->AddRepository(s.RepoName, s.RepoURL);
  if (!added) co_return zx::Error("failed to add helm repo", added.error());
  helm::AddonInstall install{.release = s.ReleaseName,
                             .ns = std::move(ns),
                             .chart = s.Chart(),
                             .version = s.ChartVersion,
                             .values = "",
                             .create_namespace = true,
                             .timeout = kInstallTimeout};
  auto done = co_await addons_->InstallOrUpgrade(context_, std::move(install));
  if (!done) co_return zx::Error("failed to install/upgrade Trivy operator", done.error());
  co_return zx::Ok();
}

// Removes only the release; the chart repository added at install time stays.
zx::Task<zx::Status> Controller::UninstallOperator(std::string ns) {
  const Settings s = SettingsFrom(env_);
  auto done = co_await addons_->Uninstall(context_, s.ReleaseName, std::move(ns));
  if (!done) co_return zx::Error("failed to uninstall Trivy operator", done.error());
  co_return zx::Ok();
}

// Asks Helm first and then looks for a deployment with the operator's label, which also finds an
// operator that was installed without Helm or under another release name.
zx::Task<zx::Result<bool>> Controller::IsOperatorInstalled() {
  const Settings s = SettingsFrom(env_);
  std::string every_namespace;
  auto releases = co_await addons_->Deployed(rest_, every_namespace);
  if (releases) {
    for (const auto& r : *releases)
      if (r.name == s.ReleaseName) co_return true;
  }
  zx::kube::ListOptions opts;
  opts.label_selector = kOperatorSelector;
  // One match settles the question, so no more than one deployment is asked for.
  opts.limit = 1;
  auto deployments = rest_->Resource(kDeployments);
  auto list = co_await deployments.List(opts);
  if (list) {
    const json::array* items = ItemsOf(*list);
    if (items != nullptr && !items->empty()) co_return true;
  }
  // Not found is an answer only when one of the reads went through: with neither, the
  // cluster was not looked at.
  if (!releases && !list) co_return list.error();
  co_return false;
}

zx::Task<zx::Result<std::vector<SimplifiedVulnerabilityReport>>>
Controller::GetVulnerabilityReports(std::string ns) {
  auto reports = rest_->Resource(kVulnerabilityReports);
  // With no namespace given the resource stays unscoped, and the listing covers the whole cluster.
  if (!ns.empty()) reports = reports.Namespace(ns);
  zx::kube::ListOptions every;
  auto list = co_await reports.ListAll(every);
  // A "not found" answer is an error here as well, whereas the compliance and config audit
  // listings turn it into an empty list.
  if (!list) co_return zx::Error("failed to list vulnerability reports", list.error());
  // Read once, after the list has arrived, and used for every row, so that equal creation times
  // show equal ages.
  const auto now = std::chrono::system_clock::now();
  std::vector<SimplifiedVulnerabilityReport> out;
  if (const json::array* items = ItemsOf(*list)) {
    out.reserve(items->size());
    for (const auto& item : *items) out.push_back(SimplifyVulnerabilityReport(item, now));
  }
  co_return out;
}

zx::Task<zx::Result<std::vector<SimplifiedComplianceReport>>>
Controller::GetClusterComplianceReports() {
  auto reports = rest_->Resource(kComplianceReports);
  zx::kube::ListOptions every;
  auto list = co_await reports.ListAll(every);
  if (!list) {
    // Kubernetes answers "not found" when the resource type itself is not installed, so a cluster
    // without these reports gives an empty list and not an error. Other failures are passed on.
    if (zx::kube::IsNotFound(list.error())) co_return std::vector<SimplifiedComplianceReport>{};
    co_return zx::Error("failed to list cluster compliance reports", list.error());
  }
  std::vector<SimplifiedComplianceReport> out;
  if (const json::array* items = ItemsOf(*list))
    for (const auto& item : *items) out.push_back(SimplifyComplianceReport(item));
  co_return out;
}

// Asks for one report by name, so "not found" stays an error here, unlike in the listing.
zx::Task<zx::Result<json::object>> Controller::GetComplianceDetails(std::string name) {
  auto reports = rest_->Resource(kComplianceReports);
  zx::kube::GetOptions plain;
  auto got = co_await reports.Get(name, plain);
  if (!got) co_return zx::Error("failed to get compliance report " + name, got.error());
  // The fetched object is moved into a temporary value that is gone after this statement, which
  // works because ComplianceDetails returns copies. Its error about a bad status is passed on
  // unchanged.
  co_return ComplianceDetails(json::value(std::move(*got)));
}

zx::Task<zx::Result<std::vector<ConfigAuditReport>>> Controller::GetConfigAuditReports(
    std::string ns) {
  auto reports = rest_->Resource(kConfigAuditReports);
  if (!ns.empty()) reports = reports.Namespace(ns);
  zx::kube::ListOptions every;
  auto list = co_await reports.ListAll(every);
  if (!list) {
    // The same reading of "not found" as for compliance reports: no such resource type means no
    // rows.
    if (zx::kube::IsNotFound(list.error())) co_return std::vector<ConfigAuditReport>{};
    co_return zx::Error("failed to list config audit reports", list.error());
  }
  std::vector<ConfigAuditReport> out;
  // A response without an "items" array gives an empty result, not an error.
  if (const json::array* items = ItemsOf(*list))
    for (const auto& item : *items) out.push_back(SimplifyConfigAuditReport(item));
  co_return out;
}

}  // namespace zephranox::trivy
