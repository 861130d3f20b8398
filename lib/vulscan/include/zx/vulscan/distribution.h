#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zx/base/result.h"
#include "zx/vulscan/database.h"
#include "zx/vulscan/http.h"

// Where the database comes from: a listing document (see osv.h) names archives; the newest one
// of our schema is downloaded when it is newer than the local database, checked by sha256
// against the listing, unpacked into a private folder and swapped in by rename. The folder is
// kept at mode 0700:
//
//   <db_dir>/vulnerability.db     the database in use
//   <db_dir>/last-update-check    when the listing was last read (its modification time)
//   <db_dir>/.unpack-XXXXXX/      an unpack in progress (removed afterwards)
namespace zx::vulscan {

struct DbLoadOptions {
  std::string db_dir;
  std::string listing_url;  // empty: only the local database
  HttpClient http;
  std::chrono::hours max_age{120};
  std::chrono::hours update_interval{2};
  std::chrono::milliseconds check_timeout{30000};
  std::chrono::milliseconds download_timeout{300000};
  // Against hostile archives.
  uint64_t max_archive_bytes = 2ull << 30;
  uint64_t max_db_bytes = 8ull << 30;
  int max_entries = 16;
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

struct DbStatus {
  int schema_version = 0;
  std::string source;  // the listing, or the folder when there is none
  std::string built;
  std::string path;
  std::optional<Error> error;
};

struct DbLoad {
  std::shared_ptr<const Database> db;
  DbStatus status;
};

// Updates the database when due, then opens it and checks its age. Errors: no database and
// none to download, a database built more than max_age ago, a failed download, checksum or
// unpack when there is no usable local database.
Result<DbLoad> LoadDatabase(const DbLoadOptions& options);

// Parses an RFC 3339 UTC time ("2026-12-18T10:00:00Z", fractions allowed).
std::optional<std::chrono::system_clock::time_point> ParseUtc(const std::string& text);

}  // namespace zx::vulscan
