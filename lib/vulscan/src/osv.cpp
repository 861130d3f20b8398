/*
 * Builds the vulnerability database from OSV advisories, then packs and lists it. AddExport feeds
 * documents to AddDocument, which turns each affected entry into a package or CPE row and adds one
 * vulnerability record per namespace. SetKev and SetEpss fill lookup tables that are joined to the
 * records only in Write, so they may be called before or after the advisories, but must precede
 * Write. Rows stay in memory until then. PackDatabaseArchive compresses the written database and
 * returns its digest, while ListingJson and ParseListing write and read the index of available
 * databases.
 */
#include "zx/vulscan/osv.h"

#include "zx/vulscan/http.h"

#include <archive.h>
#include <archive_entry.h>

#include <openssl/evp.h>
#include "archive_error.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace zx::vulscan {
namespace {

namespace json = boost::json;

// A missing member and one of another type both read as "", so callers need a single test for
// emptiness.
std::string Str(const json::object& o, const char* key) {
  const auto* m = o.if_contains(key);
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

// The pointer leads into the parsed document and is valid only while that value lives. A null
// result covers both an absent member and a wrong type.
const json::object* Obj(const json::object& o, const char* key) {
  const auto* m = o.if_contains(key);
  return m ? m->if_object() : nullptr;
}

const json::array* Arr(const json::object& o, const char* key) {
  const auto* m = o.if_contains(key);
  return m ? m->if_array() : nullptr;
}

// Rounds up to one decimal as CVSS 3.1 defines it. Working on a whole number of
// hundred-thousandths keeps floating-point noise from pushing an exact 4.0 up to 4.1. For 4.02, i
// is 402000, which is no multiple of 10000, so the result is (40 + 1) / 10 = 4.1.
double Roundup(double x) {
  long long i = std::llround(x * 100000);
  if (i % 10000 == 0) return i / 100000.0;
  return (std::floor(i / 10000.0) + 1) / 10.0;
}

// Maps the severity words of different sources to one set. A word it does not know gives "", which
// makes AddDocument fall back to the CVSS score.
std::string TitleSeverity(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (s == "CRITICAL") return "Critical";
  if (s == "HIGH" || s == "IMPORTANT") return "High";
  if (s == "MODERATE" || s == "MEDIUM") return "Medium";
  if (s == "LOW") return "Low";
  if (s == "NEGLIGIBLE" || s == "UNIMPORTANT") return "Negligible";
  return "";
}

// Each bound belongs to the higher band: 7.0 is High and 6.9 is Medium. A score of 0 also stands
// for a vector that could not be scored, hence "Unknown".
std::string SeverityOfScore(double s) {
  if (s >= 9) return "Critical";
  if (s >= 7) return "High";
  if (s >= 4) return "Medium";
  if (s > 0) return "Low";
  return "Unknown";
}

// Tells where the rows of one affected entry belong. `type` and `distro` have to equal the values
// FindMatches looks up, with an empty distro for language packages.
struct Target {
  std::string type, distro, namespace_;
  // Sends the row to the CPE table instead of the package table.
  bool cpe = false;
  // Marks Go versions, which get a leading "v" in package rows but not in CPE rows.
  bool go = false;
};

// Translates an OSV ecosystem name into the keys of the database. Ecosystems without a branch give
// nullopt, and AddDocument counts them as skipped. The distro versions are cut as DistroKey cuts
// them, so "Debian:12" here meets an installed 12.5 there.
std::optional<Target> TargetOf(const std::string& ecosystem, const std::string& name,
                               const std::string& source) {
  auto after = [&](std::string_view prefix) { return ecosystem.substr(prefix.size()); };
  auto first = [](std::string v) { return v.substr(0, v.find(':')); };
  auto major = [](std::string v) { return v.substr(0, v.find('.')); };
  Target t;
  if (ecosystem.rfind("Debian:", 0) == 0) {
    t = {"deb", "debian:" + major(after("Debian:")), "", false, false};
  } else if (ecosystem.rfind("Ubuntu:", 0) == 0) {
    std::string v = after("Ubuntu:");
    // "Ubuntu:Pro:..." entries are left out; otherwise "Pro" would be taken for the release.
    if (v.rfind("Pro:", 0) == 0) return std::nullopt;
    // Keeps only the release: "22.04:LTS" becomes "22.04".
    t = {"deb", "ubuntu:" + first(v), "", false, false};
  } else if (ecosystem.rfind("Alpine:v", 0) == 0) {
    t = {"apk", "alpine:" + after("Alpine:v"), "", false, false};
  } else if (ecosystem.rfind("Rocky Linux:", 0) == 0) {
    t = {"rpm", "rocky:" + major(after("Rocky Linux:")), "", false, false};
  } else if (ecosystem.rfind("AlmaLinux:", 0) == 0) {
    t = {"rpm", "almalinux:" + major(after("AlmaLinux:")), "", false, false};
  } else if (ecosystem.rfind("Red Hat:", 0) == 0) {
    // "Red Hat:enterprise_linux:9::appstream"
    std::string v = after("Red Hat:");
    size_t c = v.find(':');
    // Takes the part after the product name and cuts it to the major version, so the example gives
    // "rhel:9". Without a second colon the length passed to substr is simply too large and is
    // clipped to the end.
    t = {
        "rpm",
        "rhel:" + (c == std::string::npos ? v : major(v.substr(c + 1, v.find(':', c + 1) - c - 1))),
        "", false, false};
  } else if (ecosystem == "npm") {
    t = {"npm", "", source + ":language:javascript", false, false};
  } else if (ecosystem == "PyPI") {
    t = {"python", "", source + ":language:python", false, false};
  } else if (ecosystem == "Maven") {
    t = {"java-archive", "", source + ":language:java", false, false};
  } else if (ecosystem == "RubyGems") {
    t = {"gem", "", source + ":language:ruby", false, false};
  } else if (ecosystem == "NuGet") {
    t = {"dotnet", "", source + ":language:dotnet", false, false};
  } else if (ecosystem == "crates.io") {
    t = {"rust-crate", "", source + ":language:rust", false, false};
  } else if (ecosystem == "Go") {
    // Advisories on the standard library or toolchain are filed under a CPE namespace, because
    // FindMatches looks stdlib up by CPE.
    bool std_lib = name == "stdlib" || name == "toolchain";
    t = {"go-module", "", source + (std_lib ? ":cpe" : ":language:go"), std_lib, true};
  } else {
    return std::nullopt;
  }
  // The distro branches leave the namespace empty and it is built here: "debian:12" becomes
  // "debian:distro:debian:12".
  if (t.namespace_.empty()) {
    std::string id = t.distro.substr(0, t.distro.find(':'));
    t.namespace_ = id + ":distro:" + t.distro;
  }
  return t;
}

// NuGet names compare without case.
std::string LowerName(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Writes the stored form of a Python name, with each run of separators as one dash.
// NormalisePython in the matcher must give the same result, so the two have to change together.
std::string PythonName(const std::string& name) {
  std::string out;
  bool sep = false;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      sep = true;
      continue;
    }
    if (sep && !out.empty()) out += '-';
    sep = false;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The constraint of one affected entry: each range's events in order, joined by "||";
// explicit versions as "= v".
std::string Constraint(const json::object& affected, bool go, std::vector<std::string>& fixes) {
  // Go module versions start with "v" while the advisories write them without it. The prefix is
  // added only if it is missing, and an empty version is left empty.
  auto ver = [&](std::string v) { return go && !v.empty() && v.front() != 'v' ? "v" + v : v; };
  std::vector<std::string> alternatives;
  if (const auto* ranges = Arr(affected, "ranges")) {
    for (const auto& r : *ranges) {
      const auto* ro = r.if_object();
      // GIT ranges list commits, which no package version can be compared with.
      if (!ro || Str(*ro, "type") == "GIT") continue;
      const auto* events = Arr(*ro, "events");
      if (!events) continue;
      // A range is read as a small state machine: "introduced" opens an interval and "fixed" or
      // "last_affected" closes it. Events 0, fixed 1.2.3, introduced 2.0.0, fixed 2.1.0 give "<
      // 1.2.3 || >= 2.0.0, < 2.1.0".
      std::string lower;
      bool open = false;
      for (const auto& e : *events) {
        const auto* eo = e.if_object();
        if (!eo) continue;
        if (eo->contains("introduced")) {
          std::string v = Str(*eo, "introduced");
          // OSV uses "0" for the beginning of time, so no lower bound is needed.
          lower = v == "0" ? "" : ">= " + ver(v);
          open = true;
        } else if (eo->contains("fixed") || eo->contains("last_affected")) {
          bool fixed = eo->contains("fixed");
          std::string v = Str(*eo, fixed ? "fixed" : "last_affected");
          // Only real fixes are collected, in the advisory's own spelling without the added "v". A
          // "last_affected" version is itself vulnerable and names no fix.
          if (fixed) fixes.push_back(v);
          std::string upper = (fixed ? "< " : "<= ") + ver(v);
          alternatives.push_back(lower.empty() ? upper : lower + ", " + upper);
          open = false;
          lower.clear();
        }
      }
      // An interval that was never closed has no upper bound: everything from the last
      // "introduced" on is affected.
      if (open) alternatives.push_back(lower.empty() ? ">= 0" : lower);
    }
  }
  // The explicit version list is only a fallback for entries whose ranges gave no interval.
  if (alternatives.empty()) {
    if (const auto* versions = Arr(affected, "versions"))
      for (const auto& v : *versions)
        if (v.is_string()) alternatives.push_back("= " + ver(std::string(v.as_string())));
  }
  std::string out;
  for (const auto& a : alternatives) out += (out.empty() ? "" : " || ") + a;
  // ">= 0" alone means every version; keep it comparable in every order.
  if (out == ">= 0") out.clear();
  return out;
}

// A path that cannot be opened gives an empty string rather than an error. AddDocument then
// rejects it as invalid JSON, and PackDatabaseArchive tests for it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Computes the base score of a CVSS 3.x vector. Any other version, a missing base metric or an
// unknown value gives nullopt, which AddDocument stores as 0.
std::optional<double> CvssV3BaseScore(std::string_view vector) {
  if (vector.rfind("CVSS:3.", 0) != 0) return std::nullopt;
  std::map<std::string, std::string> m;
  // Starts at the first slash and so skips the "CVSS:3.x" label. Metrics beyond the eight base
  // ones are stored but not used.
  size_t i = vector.find('/');
  while (i != std::string_view::npos) {
    size_t j = vector.find('/', i + 1);
    std::string_view part = vector.substr(i + 1, j == std::string_view::npos ? j : j - i - 1);
    size_t c = part.find(':');
    if (c != std::string_view::npos)
      m[std::string(part.substr(0, c))] = std::string(part.substr(c + 1));
    i = j;
  }
  // All eight keys must exist before `pick` runs, since m[k] would insert an empty value for an
  // absent one.
  for (const char* k : {"AV", "AC", "PR", "UI", "S", "C", "I", "A"})
    if (!m.count(k)) return std::nullopt;
  auto pick =
      [&](const char* k,
          std::initializer_list<std::pair<const char*, double>> table) -> std::optional<double> {
    for (auto [name, value] : table)
      if (m[k] == name) return value;
    return std::nullopt;
  };
  bool changed = m["S"] == "C";
  if (m["S"] != "C" && m["S"] != "U") return std::nullopt;
  auto av = pick("AV", {{"N", 0.85}, {"A", 0.62}, {"L", 0.55}, {"P", 0.2}});
  auto ac = pick("AC", {{"L", 0.77}, {"H", 0.44}});
  // The weights for required privileges depend on the scope: Low and High count for more when the
  // scope changes.
  auto pr = changed ? pick("PR", {{"N", 0.85}, {"L", 0.68}, {"H", 0.5}})
                    : pick("PR", {{"N", 0.85}, {"L", 0.62}, {"H", 0.27}});
  auto ui = pick("UI", {{"N", 0.85}, {"R", 0.62}});
  auto c = pick("C", {{"H", 0.56}, {"L", 0.22}, {"N", 0}});
  auto in = pick("I", {{"H", 0.56}, {"L", 0.22}, {"N", 0}});
  auto a = pick("A", {{"H", 0.56}, {"L", 0.22}, {"N", 0}});
  if (!av || !ac || !pr || !ui || !c || !in || !a) return std::nullopt;
  // The worst case AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H gives iss 0.9148, impact 5.873 and exploit
  // 3.887. Their sum of 9.760 is rounded up to 9.8.
  double iss = 1 - (1 - *c) * (1 - *in) * (1 - *a);
  double impact = changed ? 7.52 * (iss - 0.029) - 3.25 * std::pow(iss - 0.02, 15) : 6.42 * iss;
  double exploit = 8.22 * *av * *ac * *pr * *ui;
  // With no loss of confidentiality, integrity or availability the score is 0, however easy the
  // attack. For a changed scope the formula is even negative at iss = 0, hence "<=".
  if (impact <= 0) return 0.0;
  return changed ? Roundup(std::min(1.08 * (impact + exploit), 10.0))
                 : Roundup(std::min(impact + exploit, 10.0));
}

// Adds one advisory to the rows held in memory. An error is returned only for text that is no JSON
// object or has no id; malformed parts inside an advisory are passed over one by one.
Status OsvBuilder::AddDocument(std::string_view json_text) {
  boost::system::error_code ec;
  json::value v = json::parse(json_text, ec);
  if (ec || !v.is_object()) return Error("advisory is not a JSON object");
  const auto& doc = v.as_object();
  std::string id = Str(doc, "id");
  if (id.empty()) return Error("advisory has no id");
  ++stats_.documents;
  // The id prefix decides the source, which becomes the first part of the namespace for language
  // packages: a GHSA advisory on npm lands in "github:language:javascript".
  std::string source = id.rfind("GHSA-", 0) == 0      ? "github"
                       : id.rfind("GO-", 0) == 0      ? "go"
                       : id.rfind("PYSEC-", 0) == 0   ? "pypa"
                       : id.rfind("RUSTSEC-", 0) == 0 ? "rustsec"
                                                      : "osv";
  std::vector<std::string> aliases;
  if (const auto* a = Arr(doc, "aliases"))
    for (const auto& x : *a)
      if (x.is_string()) aliases.emplace_back(x.as_string());
  // Upstream ids are treated like aliases, so a distribution's advisory can pick up the KEV and
  // EPSS data of the CVE it names.
  if (const auto* a = Arr(doc, "upstream"))
    for (const auto& x : *a)
      if (x.is_string()) aliases.emplace_back(x.as_string());

  // The fields shared by all namespaces are prepared once. The namespace and data source are set
  // on each copy further down.
  VulnerabilityRecord base;
  base.id = id;
  base.description = Str(doc, "details").empty() ? Str(doc, "summary") : Str(doc, "details");
  if (const auto* refs = Arr(doc, "references"))
    for (const auto& r : *refs)
      if (const auto* ro = r.if_object(); ro && !Str(*ro, "url").empty())
        base.urls.push_back(Str(*ro, "url"));
  if (const auto* sev = Arr(doc, "severity")) {
    for (const auto& s : *sev) {
      const auto* so = s.if_object();
      if (!so) continue;
      std::string vec = Str(*so, "score");
      base.cvss.push_back({vec, CvssV3BaseScore(vec).value_or(0)});
    }
  }
  std::string word;
  if (const auto* ds = Obj(doc, "database_specific")) word = TitleSeverity(Str(*ds, "severity"));
  // The severity word, when recognised, beats the scores. Otherwise the highest base score
  // decides, so 5.3 and 7.5 together give High.
  double best = 0;
  for (const auto& c : base.cvss) best = std::max(best, c.base_score);
  base.severity = !word.empty() ? word : SeverityOfScore(best);

  // A set, because an advisory often affects many packages in one namespace and needs a single
  // record there.
  std::set<std::string> namespaces;
  if (const auto* affected = Arr(doc, "affected")) {
    for (const auto& a : *affected) {
      const auto* ao = a.if_object();
      if (!ao) continue;
      const auto* pkg = Obj(*ao, "package");
      if (!pkg) continue;
      std::string name = Str(*pkg, "name");
      auto target = TargetOf(Str(*pkg, "ecosystem"), name, source);
      // The counter goes up once per affected entry, not per document, and includes entries whose
      // package has no name.
      if (!target || name.empty()) {
        ++stats_.skipped_ecosystems;
        continue;
      }
      std::vector<std::string> fixes;
      // CPE rows keep plain versions such as 1.21.0, because the matcher compares them with the
      // version field of a CPE. Other Go rows need the "v".
      std::string constraint = Constraint(*ao, target->go && !target->cpe, fixes);
      std::string state = fixes.empty() ? "not-fixed" : "fixed";
      // A state given by the advisory replaces the one derived from the fixes.
      if (const auto* ds = Obj(*ao, "database_specific"); ds && !Str(*ds, "fix_state").empty())
        state = Str(*ds, "fix_state");
      std::vector<RelatedVulnerability> related;
      for (const auto& al : aliases) related.push_back({al, "nvd:cpe"});
      if (target->cpe) {
        // Vendor and product must be exactly "golang" and "go", as the lookup by CPE uses both.
        cpes_.push_back(
            {"golang", "go", target->namespace_, id, constraint, fixes, state, related});
      } else {
        packages_.push_back({target->type, target->distro,
                             target->type == "python"   ? PythonName(name)
                             : target->type == "dotnet" ? LowerName(name)
                                                        : name,
                             target->namespace_, id, constraint, fixes, state, related});
      }
      ++stats_.affected_rows;
      namespaces.insert(target->namespace_);
    }
  }
  // An advisory with no usable affected entry leaves this loop empty and so adds no vulnerability
  // record.
  for (const auto& ns : namespaces) {
    VulnerabilityRecord rec = base;
    rec.namespace_ = ns;
    rec.data_source = id.rfind("GHSA-", 0) == 0 ? "https://github.com/advisories/" + id
                                                : "https://osv.dev/vulnerability/" + id;
    // Kept apart from the record under id and namespace, for Write to look up with the same key.
    aliases_[id + "|" + ns] = aliases;
    vulns_.push_back(std::move(rec));
  }
  return Ok();
}

// Accepts either a directory tree of .json documents or one archive of them. The first document
// that fails stops the import with its name in the error, and the documents added before it stay
// in the builder.
Status OsvBuilder::AddExport(const std::string& path) {
  namespace fs = std::filesystem;
  if (fs::is_directory(path)) {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(path))
      if (e.is_regular_file() && e.path().extension() == ".json")
        files.push_back(e.path().string());
    // Directory iteration has no fixed order; sorting makes the rows come out the same on each
    // run.
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
      if (Status s = AddDocument(ReadAll(f)); !s) return s.error().Wrap(f);
    return Ok();
  }
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  archive_read_support_filter_all(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK)
    return Error("cannot read " + path + ": " + ArchiveErrorText(a.get()));
  archive_entry* e = nullptr;
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    if (archive_entry_filetype(e) != AE_IFREG || name.size() < 5 ||
        name.substr(name.size() - 5) != ".json")
      continue;
    std::string text;
    char buf[1 << 16];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    // A read result of 0 is the normal end of an entry, while a negative one is an error. Checking
    // it here keeps a truncated text from reaching the parser.
    if (n < 0) return Error("cannot read " + path + ": " + ArchiveErrorText(a.get()));
    if (Status s = AddDocument(text); !s) return s.error().Wrap(path + ": " + name);
  }
  return Ok();
}

Status OsvBuilder::SetKev(std::string_view json_text) {
  boost::system::error_code ec;
  json::value v = json::parse(json_text, ec);
  if (ec || !v.is_object()) return Error("KEV catalogue is not a JSON object");
  const auto* list = Arr(v.as_object(), "vulnerabilities");
  if (!list) return Error("KEV catalogue has no \"vulnerabilities\"");
  // Entries are keyed by CVE id, and a later entry with the same id replaces the earlier one.
  for (const auto& e : *list)
    if (const auto* o = e.if_object()) kev_[Str(*o, "cveID")] = {Str(*o, "dateAdded")};
  return Ok();
}

// Reads the EPSS table: comment lines, a heading row starting with "cve", then rows of id, score
// and percentile. Rows with fewer than three cells are ignored, but a score that is no number
// fails the whole call.
Status OsvBuilder::SetEpss(std::string_view csv) {
  std::string date;
  std::istringstream in{std::string(csv)};
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.front() == '#') {
      // "score_date:" is 11 characters long and the next 10 are the day, as in 2023-05-01. The
      // comment has to come before the rows, because each row copies the date known at that point.
      if (size_t at = line.find("score_date:"); at != std::string::npos)
        date = line.substr(at + 11, 10);
      continue;
    }
    std::vector<std::string> f;
    std::istringstream ls(line);
    for (std::string cell; std::getline(ls, cell, ',');) f.push_back(cell);
    if (f.size() < 3 || f[0] == "cve") continue;
    char* end = nullptr;
    double score = std::strtod(f[1].c_str(), &end);
    // strtod leaves `end` at the start when it finds no number.
    if (end == f[1].c_str()) return Error("bad EPSS line: " + line);
    epss_[f[0]] = {score, std::strtod(f[2].c_str(), nullptr), date};
  }
  return Ok();
}

// Writes everything gathered so far: vulnerabilities, then package rows, then CPE rows, and Finish
// last. The builder is not changed, and the first failing row ends the write.
Status OsvBuilder::Write(const std::string& db_path, const std::string& built) const {
  auto w = DbWriter::Create(db_path);
  if (!w) return w.error();
  // Iterates by value because the KEV and EPSS data are attached to the copy.
  for (VulnerabilityRecord v : vulns_) {
    // The tables are keyed by CVE id, so a GHSA record finds its data through an alias. Its own id
    // is tried first, then the aliases in order, and the first hit in each table is kept.
    std::vector<std::string> keys = {v.id};
    if (auto it = aliases_.find(v.id + "|" + v.namespace_); it != aliases_.end())
      keys.insert(keys.end(), it->second.begin(), it->second.end());
    for (const auto& k : keys) {
      if (auto it = kev_.find(k); it != kev_.end() && v.kev.empty()) v.kev.push_back(it->second);
      if (auto it = epss_.find(k); it != epss_.end() && v.epss.empty())
        v.epss.push_back(it->second);
    }
    if (Status s = (*w)->Add(v); !s) return s;
  }
  for (const auto& a : packages_)
    if (Status s = (*w)->Add(a); !s) return s;
  for (const auto& a : cpes_)
    if (Status s = (*w)->Add(a); !s) return s;
  return (*w)->Finish(built);
}

// Packs the database as a zstd-compressed tar with one entry. The digest returned covers the
// finished archive, not the database inside it.
Result<std::string> PackDatabaseArchive(const std::string& db_path,
                                        const std::string& archive_path) {
  std::string bytes = ReadAll(db_path);
  // An empty database and one that cannot be read look the same here, and both are refused.
  if (bytes.empty()) return Error("cannot read " + db_path);
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
  archive_write_add_filter_zstd(a.get());
  archive_write_set_format_pax_restricted(a.get());
  if (archive_write_open_filename(a.get(), archive_path.c_str()) != ARCHIVE_OK)
    return Error("cannot write " + archive_path + ": " + ArchiveErrorText(a.get()));
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(),
                                                             archive_entry_free);
  archive_entry_set_pathname(e.get(), "vulnerability.db");
  // A tar header records the size, so it must be set before the header is written.
  archive_entry_set_size(e.get(), la_int64_t(bytes.size()));
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0600);
  // The archive is closed here rather than left to the unique_ptr, so that a failure while
  // flushing is noticed and the bytes hashed below are complete.
  if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK ||
      archive_write_data(a.get(), bytes.data(), bytes.size()) < 0 ||
      archive_write_close(a.get()) != ARCHIVE_OK)
    return Error("cannot write " + archive_path + ": " + ArchiveErrorText(a.get()));
  std::string packed = ReadAll(archive_path);
  return "sha256:" + Sha256Hex(packed);
}

// Uses the same key names that ParseListing reads; a change to one has to be made in the other.
std::string ListingJson(const std::vector<ListingEntry>& entries) {
  json::array available;
  for (const auto& e : entries)
    available.push_back(json::object{{"built", e.built},
                                     {"schemaVersion", e.schema_version},
                                     {"url", e.url},
                                     {"checksum", e.checksum}});
  return json::serialize(json::object{{"available", std::move(available)}}) + "\n";
}

// Fails only if the text is no JSON object or has no "available" array. Elements that are not
// objects are skipped, and missing strings are left empty for the caller to deal with.
Result<std::vector<ListingEntry>> ParseListing(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return Error("listing is not a JSON object");
  const auto* list = Arr(v.as_object(), "available");
  if (!list) return Error("listing has no \"available\" list");
  std::vector<ListingEntry> out;
  for (const auto& e : *list) {
    const auto* o = e.if_object();
    if (!o) continue;
    ListingEntry le;
    le.built = Str(*o, "built");
    le.url = Str(*o, "url");
    le.checksum = Str(*o, "checksum");
    // If the version is absent or no integer, the field keeps the default of ListingEntry.
    if (const auto* sv = o->if_contains("schemaVersion"); sv && sv->is_int64())
      le.schema_version = int(sv->as_int64());
    out.push_back(std::move(le));
  }
  return out;
}

}  // namespace zx::vulscan
