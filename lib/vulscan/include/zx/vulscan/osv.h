#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zx/base/result.h"
#include "zx/vulscan/database.h"

// Filling the database from public sources: OSV advisories (one JSON document each, as the
// per-ecosystem zip exports hold them), the KEV catalogue and EPSS scores.
//
// Ecosystems taken: "Debian:<n>", "Ubuntu:<n>[:LTS]", "Alpine:v<n.m>", "Rocky Linux:<n>",
// "AlmaLinux:<n>", "Red Hat:..." (rpm), "npm", "PyPI", "Go" (the Go standard library and
// toolchain go to affected_cpes as golang:go). Others are counted and skipped.
// An affected entry may name its fix state in "database_specific"."fix_state" ("wont-fix",
// "unknown"); otherwise it is "fixed" when a range has a "fixed" event, else "not-fixed".
namespace zx::vulscan {

// The CVSS v3.x base score of a vector ("CVSS:3.1/AV:N/AC:L/..."); none when it is not a v3
// vector or lacks a base metric.
std::optional<double> CvssV3BaseScore(std::string_view vector);

struct OsvStats {
  size_t documents = 0;
  size_t affected_rows = 0;
  size_t skipped_ecosystems = 0;
};

// Collects advisories, then writes them with the KEV and EPSS additions.
class OsvBuilder {
 public:
  // One advisory document. Errors: not JSON, or no "id".
  Status AddDocument(std::string_view json_text);
  // Every *.json member of a zip export (read with libarchive) or every *.json file of a folder.
  Status AddExport(const std::string& path);
  // The KEV catalogue: {"vulnerabilities": [{"cveID", "dateAdded"}]}.
  Status SetKev(std::string_view json_text);
  // EPSS scores: CSV "cve,epss,percentile" after an optional "#...score_date:<date>..." line.
  Status SetEpss(std::string_view csv_text);

  // Writes the database file.
  Status Write(const std::string& db_path, const std::string& built) const;
  const OsvStats& stats() const { return stats_; }

 private:
  std::vector<VulnerabilityRecord> vulns_;
  std::vector<AffectedPackage> packages_;
  std::vector<AffectedCpe> cpes_;
  std::map<std::string, std::vector<std::string>> aliases_;  // "<id>|<namespace>" -> aliases
  std::map<std::string, KevEntry> kev_;
  std::map<std::string, EpssEntry> epss_;
  OsvStats stats_;
};

// The published form of a database: the archive (tar + zstd holding "vulnerability.db") and
// the listing document that names it.
struct ListingEntry {
  std::string built;
  int schema_version = kSchemaVersion;
  std::string url;
  std::string checksum;  // "sha256:<hex>"
};

// Packs `db_path` into `archive_path`; returns the archive's checksum.
Result<std::string> PackDatabaseArchive(const std::string& db_path,
                                        const std::string& archive_path);
std::string ListingJson(const std::vector<ListingEntry>& entries);
Result<std::vector<ListingEntry>> ParseListing(std::string_view json_text);

}  // namespace zx::vulscan
