#pragma once

#include <string>
#include <vector>

#include "zx/base/result.h"
#include "zx/vulscan/catalog.h"
#include "zx/vulscan/database.h"

// Matching catalogued packages against the database.
//
//   deb, apk, rpm        by distribution ("<id>:<version>": Debian and rpm distributions by
//                        their major version, Alpine by major.minor), by the package's name and
//                        version and by its source name and source version, in the
//                        distribution's version order
//   npm, python, go      by ecosystem and name (Python names normalised as PEP 503 says), in
//                        the ecosystem's order; a Go main module with a pseudo-version is not
//                        compared
//   Go standard library  by CPE (golang:go)
//   anything else        by CPE
//
// Java archives, Ruby, .NET and Rust packages are never matched by CPE.
namespace zx::vulscan {

struct MatchedVulnerability {
  std::string id;
  std::string namespace_;
  std::vector<std::string> fix_versions;
  std::string fix_state;
  std::vector<RelatedVulnerability> related;
};

struct Match {
  MatchedVulnerability vulnerability;
  Package package;
};

// The distribution key of a catalogue ("debian:12"), empty when it has none.
std::string DistroKey(const Distro& d);

// The matches of every package, in package order and, within a package, in the database's
// order. Each (package, vulnerability, namespace) appears once. A database error ends the
// matching and returns what was found so far with the error.
struct MatchSet {
  std::vector<Match> matches;
  std::optional<Error> error;
};
MatchSet FindMatches(const Database& db, const Catalogue& catalogue);

}  // namespace zx::vulscan
