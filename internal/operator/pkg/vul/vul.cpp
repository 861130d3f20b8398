#include "pkg/vul/vul.h"

#include <unistd.h>

#include <ctime>
#include <set>

#include "zx/base/write_all.h"
#include "zx/vulscan/engine.h"
#include "zx/vulscan/reference.h"
#include "zx/vulscan/registry.h"

namespace zephranox::vul {
namespace {

using Attrs = std::vector<std::pair<std::string, std::string>>;

std::string Quote(const std::string& v) {
  bool plain = !v.empty();
  for (char c : v)
    if (c == ' ' || c == '=' || c == '"' || c == '\n' || static_cast<unsigned char>(c) < 0x20)
      plain = false;
  if (plain) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string FixText(const zx::vulscan::MatchedVulnerability& v) {
  if (v.fix_state == "unknown") return "N/A";
  if (v.fix_state == "wont-fix") return "(won't fix)";
  std::string out;
  for (const auto& f : v.fix_versions) out += (out.empty() ? "" : ", ") + f;
  return out;
}

void Dedup(Scan& scan) {
  std::set<std::string> seen;
  std::vector<Row> rows;
  std::vector<RowMetadata> meta;
  for (size_t i = 0; i < scan.Rows.size(); ++i) {
    const Row& r = scan.Rows[i];
    std::string key = r[0] + "|" + r[1] + "|" + r[2] + "|" + r[3] + "|" + r[4];
    if (!seen.insert(key).second) continue;
    rows.push_back(r);
    meta.push_back(scan.Metadata[i]);
  }
  scan.Rows = std::move(rows);
  scan.Metadata = std::move(meta);
}

Tally NewTally(const std::vector<Row>& rows) {
  Tally t;
  for (const auto& r : rows) {
    const std::string& s = r[kSeverity];
    if (s == "Critical")
      ++t.Critical;
    else if (s == "High")
      ++t.High;
    else if (s == "Medium")
      ++t.Medium;
    else if (s == "Low")
      ++t.Low;
    else
      ++t.Unknown;
    ++t.Total;
  }
  return t;
}

bool ShouldExclude(const config::ImageScans& settings, const std::string& ns,
                   const std::map<std::string, std::string>& labels) {
  for (const auto& n : settings.Exclusions.Namespaces)
    if (n == ns) return true;
  for (const auto& [key, values] : settings.Exclusions.Labels) {
    auto it = labels.find(key);
    if (it == labels.end()) continue;
    for (const auto& v : values)
      if (v == it->second) return true;
  }
  return false;
}

ImageSource RegistrySource(zx::vulscan::HttpClient http, std::string engine_socket) {
  return [http, engine_socket](
             const std::string& image, std::chrono::steady_clock::time_point deadline,
             const std::function<bool()>& cancelled) -> zx::Result<zx::vulscan::Catalogue> {
    auto ref = zx::vulscan::ParseReference(image);
    if (!ref) return ref.error();
    if (!engine_socket.empty()) {
      zx::vulscan::EngineOptions e;
      e.socket = engine_socket;
      e.deadline = deadline;
      e.cancelled = cancelled;
      e.policy = zx::vulscan::CatalogerContentPolicy();
      auto local = zx::vulscan::PullFromEngine(*ref, e);
      if (!local) return local.error();
      if (*local) return zx::vulscan::CataloguePackages((*local)->tree);
    }
    zx::vulscan::PullOptions o;
    o.http = http;
    o.deadline = deadline;
    o.cancelled = cancelled;
    o.policy = zx::vulscan::CatalogerContentPolicy();
    auto pulled = zx::vulscan::PullImage(*ref, o);
    if (!pulled) return pulled.error();
    return zx::vulscan::CataloguePackages(pulled->tree);
  };
}

TextLog::TextLog(Sink sink) : sink_(std::move(sink)) {
  if (!sink_) {
    sink_ = [](const std::string& line) { zx::WriteAll(STDERR_FILENO, line); };
  }
}

void TextLog::Info(const std::string& msg, const Attrs& attrs) const { Write("INFO", msg, attrs); }
void TextLog::Error(const std::string& msg, const Attrs& attrs) const {
  Write("ERROR", msg, attrs);
}

void TextLog::Write(const char* level, const std::string& msg, const Attrs& attrs) const {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " " + level + " " + msg + " subsys=vul";
  for (const auto& [k, v] : attrs) line += " " + k + "=" + Quote(v);
  sink_(line + "\n");
}

ImageScanner::ImageScanner(ScannerOptions options)
    : options_([&] {
        if (!options.source) options.source = RegistrySource(options.http, options.engine_socket);
        return std::move(options);
      }()),
      log_(options_.log_sink) {
  for (int i = 0; i < std::max(1, options_.workers); ++i) workers_.emplace_back([this] { Work(); });
}

ImageScanner::~ImageScanner() { Stop(); }

zx::Status ImageScanner::LoadOnce() {
  zx::vulscan::DbLoadOptions o;
  o.db_dir = options_.db_dir;
  o.listing_url = options_.listing_url;
  o.http = options_.http;
  auto load = zx::vulscan::LoadDatabase(o);
  if (!load) {
    log_.Error("VulDb load failed", {{"error", load.error().what()}});
    return load.error();
  }
  if (load->status.error) {
    zx::Error e = zx::Error("db could not be loaded", *load->status.error);
    log_.Error("VulDb validate failed", {{"error", e.what()}});
    return e;
  }
  {
    std::unique_lock lock(mx_);
    if (stopped_) return zx::Error("scanner stopped").WithCode(zx::ErrorCode::kCancelled);
    vulnProvider_ = std::move(load->db);
    dbStatus_ = std::move(load->status);
  }
  initialized_ = true;
  log_.Info("Vulnerability scanner initialized successfully");
  return zx::Ok();
}

void ImageScanner::Init(const std::string& name, const std::string& version) {
  (void)name;
  (void)version;
  log_.Info("Image sources: registries; the container engines' image stores are not read");
  loader_ = std::thread([this] {
    auto wait = options_.retry_first;
    while (true) {
      if (LoadOnce().ok()) return;
      std::unique_lock lock(queue_mu_);
      if (queue_cv_.wait_for(lock, wait, [this] { return stopping_; })) return;
      wait = std::min(wait * 2, options_.retry_max);
    }
  });
}

void ImageScanner::Enqueue(const std::vector<std::string>& images) {
  if (!IsInitialized()) return;
  std::vector<std::string> queued;
  {
    std::unique_lock lock(mx_);
    for (const auto& image : images) {
      auto it = scans_.find(image);
      if (it != scans_.end() && it->second->Status != "failed") continue;
      auto scan = std::make_shared<Scan>();
      scan->ID = image;
      scan->Status = "queued";
      scans_[image] = std::move(scan);
      queued.push_back(image);
    }
  }
  if (queued.empty()) return;
  {
    std::lock_guard lock(queue_mu_);
    if (stopping_) return;
    for (auto& q : queued) queue_.push_back(std::move(q));
  }
  queue_cv_.notify_all();
}

std::optional<Scan> ImageScanner::GetScan(const std::string& image) const {
  std::shared_lock lock(mx_);
  auto it = scans_.find(image);
  if (it == scans_.end()) return std::nullopt;
  return *it->second;
}

std::vector<Scan> ImageScanner::ListScans() const {
  std::shared_lock lock(mx_);
  std::vector<Scan> out;
  for (const auto& [_, s] : scans_) out.push_back(*s);
  return out;
}

void ImageScanner::Stop() {
  {
    std::lock_guard lock(queue_mu_);
    stopping_ = true;
    stopped_ = true;
  }
  queue_cv_.notify_all();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  workers_.clear();
  if (loader_.joinable()) loader_.join();
  std::unique_lock lock(mx_);
  vulnProvider_.reset();
}

void ImageScanner::Work() {
  while (true) {
    std::string image;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      image = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      ScanWorker(image);
    } catch (const std::exception& e) {
      Publish(image, [&](Scan& s) {
        s.Status = "failed";
        s.Error = e.what();
      });
      log_.Error("Scan failed for image", {{"image", image}, {"error", e.what()}});
    }
  }
}

void ImageScanner::Publish(const std::string& image, const std::function<void(Scan&)>& change) {
  std::unique_lock lock(mx_);
  auto it = scans_.find(image);
  if (it == scans_.end()) return;
  // Readers hold copies; the entry is changed in place under the write lock.
  change(*it->second);
}

void ImageScanner::ScanWorker(const std::string& image) {
  log_.Info("ScanWorker processing image", {{"image", image}});
  Publish(image, [](Scan& s) {
    s.Status = "in_progress";
    s.Error.clear();
    s.Rows.clear();
    s.Metadata.clear();
    s.Tally = {};
  });
  zx::Status st = DoScan(image);
  if (!st) {
    Publish(image, [&](Scan& s) {
      s.Status = "failed";
      s.Error = st.error().what();
    });
    log_.Error("Scan failed for image", {{"image", image}, {"error", st.error().what()}});
    return;
  }
  Publish(image, [](Scan& s) { s.Status = "completed"; });
  log_.Info("Scan completed successfully", {{"image", image}});
}

zx::Status ImageScanner::DoScan(const std::string& image) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + options_.scan_timeout;
  auto cancelled = [this] { return stopped_.load(); };
  auto timed_out = [&] { return std::chrono::steady_clock::now() >= deadline; };
  log_.Info("Starting vulnerability scan", {{"image", image}});

  auto catalogue = options_.source(image, deadline, cancelled);
  if (!catalogue) {
    if (catalogue.error().code() == zx::ErrorCode::kDeadlineExceeded || timed_out())
      return zx::Error("scan timed out");
    log_.Error("Failed to catalog packages",
               {{"image", image}, {"error", catalogue.error().what()}});
    return zx::Error("failed to catalog " + image, catalogue.error());
  }
  log_.Info("Cataloged packages",
            {{"image", image}, {"packages", std::to_string(catalogue->packages.size())}});

  std::shared_ptr<const zx::vulscan::Database> provider;
  {
    std::shared_lock lock(mx_);
    provider = vulnProvider_;
  }
  if (!provider || cancelled()) return zx::Error("scanner stopped");
  std::vector<std::string> errors;
  zx::vulscan::MatchSet set = zx::vulscan::FindMatches(*provider, *catalogue);
  if (set.error) {
    log_.Error("Failed to find vulnerability matches",
               {{"image", image}, {"error", set.error->what()}});
    errors.push_back(set.error->what());
  }
  log_.Info("Found vulnerability matches",
            {{"image", image}, {"matches", std::to_string(set.matches.size())}});

  // run: one row per match, published as found; then de-duplicated and tallied.
  for (auto& m : set.matches) {
    if (cancelled()) return zx::Error("scanner stopped");
    if (timed_out()) return zx::Error("scan timed out");
    auto meta = provider->Metadata(m.vulnerability.id, m.vulnerability.namespace_);
    if (!meta) {
      log_.Error("Failed to process scan results",
                 {{"image", image}, {"error", meta.error().what()}});
      errors.push_back(meta.error().what());
      break;
    }
    Row row{m.package.name, m.package.version,  FixText(m.vulnerability),
            m.package.type, m.vulnerability.id, meta->has_value() ? (*meta)->severity : ""};
    Publish(image, [&](Scan& s) {
      s.Rows.push_back(row);
      s.Metadata.push_back({m, *meta});
    });
  }
  int total = 0;
  if (errors.empty()) {
    Publish(image, [&](Scan& s) {
      Dedup(s);
      s.Tally = NewTally(s.Rows);
      total = s.Tally.Total;
    });
  }
  log_.Info("Vulnerability scan completed",
            {{"image", image}, {"vulnerabilities", std::to_string(total)}});
  (void)start;
  if (errors.empty()) return zx::Ok();
  std::string joined;
  for (const auto& e : errors) joined += (joined.empty() ? "" : "\n") + e;
  return zx::Error(joined);
}

}  // namespace zephranox::vul
