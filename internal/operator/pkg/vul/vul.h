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
struct Scan {
  std::string ID;
  std::string Status;
  std::string Error;
  std::vector<Row> Rows;
  std::vector<RowMetadata> Metadata;  // at the same positions as Rows
  ::zephranox::vul::Tally Tally;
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

// Where images come from: the packages of one image, within the deadline. Errors fail the scan.
using ImageSource = std::function<zx::Result<zx::vulscan::Catalogue>(
    const std::string& image, std::chrono::steady_clock::time_point deadline,
    const std::function<bool()>& cancelled)>;

// The registry source: references parsed strictly, images pulled over the outbound client.
// With an engine socket (zx::vulscan::EngineSocketPath), an image the container engine holds is
// read from it first.
ImageSource RegistrySource(zx::vulscan::HttpClient http, std::string engine_socket = "");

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
  ImageSource source;  // RegistrySource(http, engine_socket) unless set
  TextLog::Sink log_sink;
  int workers = 4;
  std::chrono::milliseconds scan_timeout = imgScanTimeout;
  // A failed load is tried again after these, doubling from the first to the last.
  std::chrono::milliseconds retry_first = std::chrono::minutes(1);
  std::chrono::milliseconds retry_max = std::chrono::hours(2);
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

  // Reserves an entry ("queued") for every image that has none, or whose scan failed, and
  // queues it; the rest are left as they are. Nothing happens before the database loaded.
  void Enqueue(const std::vector<std::string>& images);
  // A consistent copy of an image's entry.
  std::optional<Scan> GetScan(const std::string& image) const;
  // Copies of every entry, by image reference.
  std::vector<Scan> ListScans() const;

  // Ends the loader and the workers (a running scan stops at its next step, "failed"), and
  // releases the provider. Idempotent.
  void Stop();

 private:
  void Work();
  void ScanWorker(const std::string& image);
  zx::Status DoScan(const std::string& image);
  void Publish(const std::string& image, const std::function<void(Scan&)>& change);

  const ScannerOptions options_;
  const TextLog log_;

  mutable std::shared_mutex mx_;
  std::shared_ptr<const zx::vulscan::Database> vulnProvider_;  // guarded by mx_
  zx::vulscan::DbStatus dbStatus_;                             // guarded by mx_
  std::map<std::string, std::shared_ptr<Scan>> scans_;         // guarded by mx_
  std::atomic<bool> initialized_{false};

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::string> queue_;  // guarded by queue_mu_
  bool stopping_ = false;          // guarded by queue_mu_
  std::atomic<bool> stopped_{false};
  std::vector<std::thread> workers_;
  std::thread loader_;
};

}  // namespace zephranox::vul
