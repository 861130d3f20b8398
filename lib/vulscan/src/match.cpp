/*
 * Finds the advisories that apply to each package of a catalogue. FindMatches picks a lookup by
 * package type: distribution packages by distro key and by binary and source name, language
 * packages by normalised name, and the rest, with Go's stdlib, by CPE. Every row found goes
 * through one filter, which tests the version against the constraint and drops repeats for the
 * same package. Names and distro keys must be spelled as OsvBuilder stores them, or the lookup
 * finds nothing. A database error ends the search at once and is returned in the set beside the
 * matches gathered so far.
 */
#include "zx/vulscan/match.h"

#include <cctype>
#include <set>
#include <tuple>

namespace zx::vulscan {
namespace {

// Without a dot, find gives npos and the whole string is returned, so "9" stays "9".
std::string Major(const std::string& v) { return v.substr(0, v.find('.')); }

// "3.18.4" gives "3.18". With a single dot `b` is npos and the version comes back whole.
std::string MajorMinor(const std::string& v) {
  size_t a = v.find('.');
  if (a == std::string::npos) return v;
  size_t b = v.find('.', a + 1);
  return v.substr(0, b);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Lowercases the name and turns each run of "-", "_" and "." into one dash: "Foo__Bar.baz" gives
// "foo-bar-baz". Leading and trailing separators vanish, since a dash is added only between two
// other characters. It must agree with PythonName, which writes the stored names.
std::string NormalisePython(const std::string& name) {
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

// vX.Y.Z-yyyymmddhhmmss-abcdefabcdef and its ".0." forms.
bool IsGoPseudoVersion(const std::string& v) {
  // Checks the shape from the right: twelve characters after the last dash and a run of exactly
  // fourteen digits before it. Counting the digits backwards covers the ".0." forms too, because
  // the run stops at either a dash or a dot.
  size_t dash = v.rfind('-');
  if (dash == std::string::npos || v.size() - dash - 1 != 12) return false;
  size_t stamp_end = dash;
  size_t stamp_start = stamp_end;
  while (stamp_start > 0 && std::isdigit(static_cast<unsigned char>(v[stamp_start - 1])))
    --stamp_start;
  return stamp_end - stamp_start == 14;
}

// cpe:2.3:a:<vendor>:<product>:<version>:...
bool SplitCpe(const std::string& cpe, std::string& vendor, std::string& product,
              std::string& version) {
  std::vector<std::string> parts;
  size_t i = 0;
  // Seven parts are enough, as the version is the sixth. For cpe:2.3:a:golang:go:1.21.0 the
  // outputs are golang, go and 1.21.0. They are left untouched when the function returns false.
  while (i <= cpe.size() && parts.size() < 7) {
    size_t c = cpe.find(':', i);
    parts.push_back(cpe.substr(i, c == std::string::npos ? c : c - i));
    if (c == std::string::npos) break;
    i = c + 1;
  }
  if (parts.size() < 6 || parts[0] != "cpe" || parts[1] != "2.3") return false;
  vendor = parts[3];
  product = parts[4];
  version = parts[5];
  return true;
}

// Types with advisories of their own are kept away from CPE lookups. The Go standard library is
// the exception among modules, since OsvBuilder files it under a CPE.
bool CpeMatched(const Package& p) {
  if (p.type == "go-module") return p.name == "stdlib";
  static const std::set<std::string> kEcosystem = {
      "deb", "apk", "rpm", "npm", "python", "java-archive", "gem", "dotnet", "rust-crate"};
  return !kEcosystem.count(p.type);
}

}  // namespace

// Cuts the version to the precision advisories are keyed by: Alpine 3.18.4 gives "alpine:3.18",
// Ubuntu keeps 22.04 whole and Debian 12.5 gives "debian:12". An empty distro gives an empty key,
// which turns off the lookup of distribution packages.
std::string DistroKey(const Distro& d) {
  if (d.empty()) return "";
  std::string version = d.id == "alpine"   ? MajorMinor(d.version_id)
                        : d.id == "ubuntu" ? d.version_id
                                           : Major(d.version_id);
  return d.id + ":" + version;
}

MatchSet FindMatches(const Database& db, const Catalogue& catalogue) {
  MatchSet set;
  const std::string distro = DistroKey(catalogue.distro);
  for (const Package& pkg : catalogue.packages) {
    // The set is new for each package, so the same advisory can still be reported for two
    // packages.
    std::set<std::tuple<std::string, std::string>> seen;  // (vulnerability, namespace)
    const VersionScheme scheme = SchemeForType(pkg.type);
    auto consider = [&](const std::string& id, const std::string& ns, const std::string& constraint,
                        const std::vector<std::string>& fixes, const std::string& state,
                        const std::vector<RelatedVulnerability>& related, VersionScheme order,
                        const std::string& version) {
      if (seen.count({id, ns})) return;
      auto hit = SatisfiesConstraint(order, version, constraint);
      if (!hit.ok() || !*hit) return;  // a version the order cannot read is no match
      // Recorded only after a hit. A row whose constraint fails must not block a later row of the
      // same advisory that covers another version range.
      seen.insert({id, ns});
      set.matches.push_back(Match{{id, ns, fixes, state, related}, pkg});
    };

    bool os = pkg.type == "deb" || pkg.type == "apk" || pkg.type == "rpm";
    bool language = pkg.type == "npm" || pkg.type == "python" || pkg.type == "java-archive" ||
                    pkg.type == "gem" || pkg.type == "dotnet" || pkg.type == "rust-crate" ||
                    (pkg.type == "go-module" && pkg.name != "stdlib");
    if (os && !distro.empty()) {
      // Advisories are keyed by the source package and written against its version: the
      // source name is compared with the source version, the binary name with its own.
      const std::string source = pkg.source_name.empty() ? pkg.name : pkg.source_name;
      const std::string source_version =
          pkg.source_version.empty() ? pkg.version : pkg.source_version;
      std::vector<std::pair<std::string, std::string>> lookups;
      // A binary named apart from its source is looked up under both names, its own first. If both
      // find the same advisory in one namespace, the first hit is the one kept.
      if (source != pkg.name) lookups.emplace_back(pkg.name, pkg.version);
      lookups.emplace_back(source, source_version);
      for (const auto& [name, version] : lookups) {
        auto rows = db.AffectedByPackage(pkg.type, distro, name);
        if (!rows) {
          set.error = rows.error();
          return set;
        }
        for (const auto& a : *rows)
          consider(a.vulnerability_id, a.namespace_, a.version_constraint, a.fix_versions,
                   a.fix_state, a.related, scheme, version);
      }
    } else if (language) {
      // A pseudo-version such as v0.0.0-20230102030405-abcdefabcdef orders below tagged releases,
      // so the main module would fall inside many "< fixed" ranges it has nothing to do with.
      if (pkg.type == "go-module" && pkg.go_main_module && IsGoPseudoVersion(pkg.version)) continue;
      // These spellings mirror the ones OsvBuilder writes: Python names normalised, .NET names in
      // lower case, the others as they are. Changing one side alone loses matches silently.
      std::string name = pkg.type == "python"         ? NormalisePython(pkg.name)
                         : pkg.type == "java-archive" ? MavenCoordinates(pkg)
                         : pkg.type == "dotnet"       ? Lower(pkg.name)
                                                      : pkg.name;
      auto rows = db.AffectedByPackage(pkg.type, "", name);
      if (!rows) {
        set.error = rows.error();
        return set;
      }
      for (const auto& a : *rows)
        consider(a.vulnerability_id, a.namespace_, a.version_constraint, a.fix_versions,
                 a.fix_state, a.related, scheme, pkg.version);
    }
    if (CpeMatched(pkg)) {
      for (const auto& cpe : pkg.cpes) {
        std::string vendor, product, version;
        if (!SplitCpe(cpe, vendor, product, version)) continue;
        auto rows = db.AffectedByCpe(vendor, product);
        if (!rows) {
          set.error = rows.error();
          return set;
        }
        // The version tested is the one inside the CPE, not pkg.version, and it is always ordered
        // as semver.
        for (const auto& a : *rows)
          consider(a.vulnerability_id, a.namespace_, a.version_constraint, a.fix_versions,
                   a.fix_state, a.related, VersionScheme::kSemver, version);
      }
    }
  }
  return set;
}

}  // namespace zx::vulscan
