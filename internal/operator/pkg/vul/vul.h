#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/config/settings.h"
#include "zx/base/result.h"
#include "zx/vulscan/catalog.h"
#include "zx/vulscan/distribution.h"
#include "zx/vulscan/match.h"

// The image vulnerability scanner of the process: it loads the vulnerability database, scans
// the images the routes hand it (at most four at once, the rest queued, each bounded by
// imgScanTimeout) and keeps each image's findings in an in-memory cache keyed by the image
// reference exactly as the request wrote it.
namespace zephranox::vul {

inline constexpr std::chrono::seconds imgScanTimeout{300};

// One finding: Name, Version, Fix, Type, Vulnerability, Severity.
using Row = std::array<std::string, 6>;
enum Column { kName = 0, kVersion, kFix, kType, kVulnerability, kSeverity };

struct RowMetadata {
  zx::vulscan::Match Match;
  std::optional<zx::vulscan::VulnerabilityRecord> VulnMetadata;
};

struct Tally {
  int Critical = 0, High = 0, Medium = 0, Low = 0, Unknown = 0, Total = 0;
};

// What a scan's entry says of it.
//   "queued"       reserved by Enqueue, waiting for a worker
//   "in_progress"  being catalogued and matched (rows appear as they are found)
//   "completed"    done
//   "failed"       ended with Error (cataloguing, a bad reference or layer, "scan timed out")
// A completed entry being checked again (digest, database) keeps its status and rows until the
// check replaces them.
struct Scan {
  std::string ID;
  std::string Status;
  std::string Error;
  std::vector<Row> Rows;
  std::vector<RowMetadata> Metadata;  // at the same positions as Rows
  ::zephranox::vul::Tally Tally;
  // What the findings were made from: the digest the reference resolved to (empty when the
  // source gave none), the database's build time, and when the scan ended (RFC 3339; empty
  // before it did).
  std::string Digest;
  std::string DbBuilt;
  std::string ScanTime;
  // The packages found, kept so that a newer database can be applied without a download.
  std::shared_ptr<const zx::vulscan::Catalogue> Packages;
  // Failed scans in a row, and when the next automatic attempt is due.
  int Failures = 0;
  std::chrono::steady_clock::time_point RetryAt{};
};

// The fix text of a match: the fix versions joined by ", "; "N/A" for the state "unknown",
// "(won't fix)" for "wont-fix".
std::string FixText(const zx::vulscan::MatchedVulnerability& v);
// Keeps the first row of each Name|Version|Fix|Type|Vulnerability key, with its metadata.
void Dedup(Scan& scan);
// Counts rows by severity word, exactly "Critical", "High", "Medium", "Low"; the rest Unknown.
Tally NewTally(const std::vector<Row>& rows);
// The exclusion test of the settings: the namespace listed, or a listed label key whose value
// is one of the listed values. `Enable` is not consulted.
bool ShouldExclude(const config::ImageScans& settings, const std::string& ns,
                   const std::map<std::string, std::string>& labels);

// The packages of one image and the digest its reference resolved to (empty when unknown).
struct SourcedImage {
  zx::vulscan::Catalogue catalogue;
  std::string digest;
};

// Where images come from: the packages of one image, within the deadline. Errors fail the scan.
using ImageSource = std::function<zx::Result<SourcedImage>(
    const std::string& image, std::chrono::steady_clock::time_point deadline,
    const std::function<bool()>& cancelled)>;
// What an image's reference points at now, within the deadline (one manifest request).
using DigestResolver = std::function<zx::Result<std::string>(
    const std::string& image, std::chrono::steady_clock::time_point deadline)>;

// The registry source: references parsed strictly, images pulled over the outbound client.
// With an engine socket (zx::vulscan::EngineSocketPath), an image the container engine holds is
// read from it first.
ImageSource RegistrySource(zx::vulscan::HttpClient http, std::string engine_socket = "");
DigestResolver RegistryDigests(zx::vulscan::HttpClient http);

// The scanner's text log: "2026/12/18 10:00:00 INFO Scan completed successfully subsys=vul
// image=debian:12", one line per record to the sink (standard error by default).
class TextLog {
 public:
  using Sink = std::function<void(const std::string& line)>;
  explicit TextLog(Sink sink = nullptr);
  void Info(const std::string& msg,
            const std::vector<std::pair<std::string, std::string>>& attrs = {}) const;
  void Error(const std::string& msg,
             const std::vector<std::pair<std::string, std::string>>& attrs = {}) const;

 private:
  void Write(const char* level, const std::string& msg,
             const std::vector<std::pair<std::string, std::string>>& attrs) const;
  Sink sink_;
};

struct ScannerOptions {
  config::ImageScans settings;
  // The database folder (config::Paths::ScannerDbDir) and the listing (ZEPHRANOX_VULNDB_URL).
  std::string db_dir;
  std::string listing_url;
  zx::vulscan::HttpClient http;
  // The container engine's API socket, asked before the registry; empty: none.
  std::string engine_socket;
  ImageSource source;       // RegistrySource(http, engine_socket) unless set
  DigestResolver resolve;   // RegistryDigests(http) unless set
  TextLog::Sink log_sink;
  int workers = 4;
  std::chrono::milliseconds scan_timeout = imgScanTimeout;
  // A failed load is tried again after these, doubling from the first to the last.
  std::chrono::milliseconds retry_first = std::chrono::minutes(1);
  std::chrono::milliseconds retry_max = std::chrono::hours(2);
  // A failed scan is tried again on its own only after these, doubling with each failure in a
  // row; before that only a request that asks for it (Enqueue's rescan) scans it again.
  std::chrono::milliseconds failed_retry_first = std::chrono::minutes(10);
  std::chrono::milliseconds failed_retry_max = std::chrono::hours(6);
  // Once loaded, the database is looked at again this often; a newer one is swapped in and the
  // kept packages of every completed scan are matched against it.
  std::chrono::milliseconds update_every = std::chrono::hours(2);
  // The clock of the back-off; tests move it.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class ImageScanner {
 public:
  explicit ImageScanner(ScannerOptions options);
  ~ImageScanner();
  ImageScanner(const ImageScanner&) = delete;
  ImageScanner& operator=(const ImageScanner&) = delete;

  // Starts the database load on the scanner's own thread, outside the lock: the provider is
  // swapped in once it loaded, and a failed load is retried with back-off. Returns at once.
  void Init(const std::string& name, const std::string& version);
  // One load attempt, on the caller's thread (Init's loop runs this).
  zx::Status LoadOnce();

  bool IsEnabled() const { return options_.settings.Enable; }
  // Whether the database is loaded; never waits.
  bool IsInitialized() const { return initialized_.load(); }
  bool ShouldExclude(const std::string& ns,
                     const std::map<std::string, std::string>& labels) const {
    return vul::ShouldExclude(options_.settings, ns, labels);
  }

  // Queues work for each image; nothing happens before the database loaded.
  //   no entry                 a scan ("queued")
  //   failed                   a scan, once its back-off has passed, or at once with `rescan`
  //   completed, older database  its kept packages matched again (no download)
  //   completed, with `rescan`  the reference resolved again: a changed digest is scanned
  //                            again, an unchanged one only matched against a newer database
  //   queued, in progress      nothing
  void Enqueue(const std::vector<std::string>& images, bool rescan = false);
  // Why the database is not loaded: the last load's error; empty once loaded or before the
  // first attempt ended.
  std::string LoadError() const;
  // A consistent copy of an image's entry.
  std::optional<Scan> GetScan(const std::string& image) const;
  // Copies of every entry, by image reference.
  std::vector<Scan> ListScans() const;

  // Ends the loader and the workers (a running scan stops at its next step, "failed"), and
  // releases the provider. Idempotent.
  void Stop();

 private:
  enum class Job { kScan, kRecheck, kRematch };
  struct Queued {
    std::string image;
    Job job;
  };
  void Push(std::vector<Queued> jobs);
  void Work();
  void ScanWorker(const std::string& image);
  void Recheck(const std::string& image);
  void Rematch(const std::string& image);
  zx::Status DoScan(const std::string& image);
  // Matches packages against the provider into a new table (rows, metadata, tally).
  zx::Result<Scan> MatchTable(const std::string& image, const zx::vulscan::Catalogue& packages,
                              const zx::vulscan::Database& provider, bool publish_rows);
  void Publish(const std::string& image, const std::function<void(Scan&)>& change);
  std::chrono::steady_clock::time_point Now() const;

  const ScannerOptions options_;
  const TextLog log_;

  mutable std::shared_mutex mx_;
  std::shared_ptr<const zx::vulscan::Database> vulnProvider_;  // guarded by mx_
  zx::vulscan::DbStatus dbStatus_;                             // guarded by mx_
  std::map<std::string, std::shared_ptr<Scan>> scans_;         // guarded by mx_
  std::string load_error_;                                     // guarded by mx_
  std::set<std::string> busy_;  // images with a queued or running job; guarded by mx_
  std::atomic<bool> initialized_{false};

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<Queued> queue_;  // guarded by queue_mu_
  bool stopping_ = false;          // guarded by queue_mu_
  std::atomic<bool> stopped_{false};
  std::vector<std::thread> workers_;
  std::thread loader_;
};

}  // namespace zephranox::vul
