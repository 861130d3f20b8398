#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zx/base/result.h"

struct sqlite3;

// The vulnerability database: one SQLite file of our own schema (the README lists it).
//
//   metadata(key PRIMARY KEY, value)            "schema_version", "built" (RFC 3339, UTC)
//   vulnerabilities(id, namespace, severity, description, data_source, urls, cvss, kev, epss)
//       PRIMARY KEY (id, namespace); urls, cvss, kev and epss are JSON arrays
//   affected_packages(package_type, distro, package_name, namespace, vulnerability_id,
//                     version_constraint, fix_versions, fix_state, related)
//       INDEX (package_type, distro, package_name)
//   affected_cpes(vendor, product, namespace, vulnerability_id, version_constraint,
//                 fix_versions, fix_state, related)
//       INDEX (vendor, product)
//
// "distro" is "<id>:<version>" ("debian:12", "alpine:3.19", "rocky:9") for the packages of a
// distribution and empty for language packages. Constraints are written in the package
// type's own version order ("<", "<=", ">", ">=", "=" joined by "," and "||").
namespace zx::vulscan {

inline constexpr int kSchemaVersion = 1;

struct Cvss {
  std::string vector;
  double base_score = 0;
};
struct KevEntry {
  std::string date_added;  // "2023-01-10"
};
struct EpssEntry {
  double score = 0;
  double percentile = 0;
  std::string date;  // "2024-01-01"
};
struct RelatedVulnerability {
  std::string id;
  std::string namespace_;
};

struct VulnerabilityRecord {
  std::string id;
  std::string namespace_;
  std::string severity;  // "Critical", "High", "Medium", "Low", "Negligible", "Unknown"
  std::string description;
  std::string data_source;  // the advisory's address
  std::vector<std::string> urls;
  std::vector<Cvss> cvss;
  std::vector<KevEntry> kev;
  std::vector<EpssEntry> epss;
};

struct AffectedPackage {
  std::string package_type;  // "deb", "apk", "rpm", "npm", "python", "go-module"
  std::string distro;        // "debian:12"; empty for language packages
  std::string package_name;
  std::string namespace_;
  std::string vulnerability_id;
  std::string version_constraint;
  std::vector<std::string> fix_versions;
  std::string fix_state;  // "fixed", "not-fixed", "wont-fix", "unknown"
  std::vector<RelatedVulnerability> related;
};

struct AffectedCpe {
  std::string vendor;
  std::string product;
  std::string namespace_;
  std::string vulnerability_id;
  std::string version_constraint;  // semver order
  std::vector<std::string> fix_versions;
  std::string fix_state;
  std::vector<RelatedVulnerability> related;
};

struct DbMetadata {
  int schema_version = 0;
  std::string built;  // RFC 3339
};

// Writes a new database file (replacing none: the path must not exist). Used by the builder
// tool and by test fixtures.
class DbWriter {
 public:
  static Result<std::unique_ptr<DbWriter>> Create(const std::string& path);
  ~DbWriter();

  Status Add(const VulnerabilityRecord& v);  // a second record of the same id and namespace wins
  Status Add(const AffectedPackage& a);
  Status Add(const AffectedCpe& a);
  // Writes the metadata, the indexes and commits. Nothing is usable before.
  Status Finish(const std::string& built, int schema_version = kSchemaVersion);

 private:
  explicit DbWriter(sqlite3* db) : db_(db) {}
  Status Exec(const std::string& sql);
  sqlite3* db_;
};

// A database opened read-only. Lookups may run from several threads; each takes the
// database's own lock.
class Database {
 public:
  static Result<std::unique_ptr<Database>> Open(const std::string& path);
  ~Database();

  const DbMetadata& metadata() const { return metadata_; }
  Result<std::vector<AffectedPackage>> AffectedByPackage(const std::string& package_type,
                                                         const std::string& distro,
                                                         const std::string& package_name) const;
  Result<std::vector<AffectedCpe>> AffectedByCpe(const std::string& vendor,
                                                 const std::string& product) const;
  // The metadata of one vulnerability in one namespace; none when the database holds none.
  Result<std::optional<VulnerabilityRecord>> Metadata(const std::string& id,
                                                      const std::string& namespace_) const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  mutable std::mutex mu_;  // guards the connection's statements
  DbMetadata metadata_;
};

}  // namespace zx::vulscan
