/*
 * Scans container images for known vulnerabilities in the background and keeps one entry per image
 * that callers read as a copy. Init starts a loader thread that installs the database, and Enqueue
 * does nothing until that has worked once. Jobs then pass through a queue to worker threads, which
 * fetch and catalogue an image, match its packages and publish the result into the entry.
 * Completed entries keep their packages, so a newer database needs only a new match and no new
 * download. mx_ guards the entries, the busy set and the database, while queue_mu_ guards the
 * queue and its stop flag; the functions here do not hold both at once.
 */
#include "pkg/vul/vul.h"

#include <unistd.h>

#include <ctime>
#include <set>

#include "pkg/vul/images.h"
#include "zx/base/write_all.h"
#include "zx/vulscan/engine.h"
#include "zx/vulscan/reference.h"
#include "zx/vulscan/registry.h"

namespace zephranox::vul {
namespace {

using Attrs = std::vector<std::pair<std::string, std::string>>;

// Makes a value fit for key=value output. Plain text stays as it is; text that is empty or has a
// space, "=", a quote or a control character is put in quotes, with quotes and backslashes escaped
// and a newline written as \n. For example, a b becomes "a b". A newline therefore cannot split a
// log record.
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

// Two fix states have a text of their own and win over listed versions. Otherwise the versions are
// joined, as in "1.2.3, 1.3.0", and the result is empty when there are none.
std::string FixText(const zx::vulscan::MatchedVulnerability& v) {
  if (v.fix_state == "unknown") return "N/A";
  if (v.fix_state == "wont-fix") return "(won't fix)";
  std::string out;
  for (const auto& f : v.fix_versions) out += (out.empty() ? "" : ", ") + f;
  return out;
}

// Keeps the first of the rows that agree in their first five columns and drops later ones. The
// sixth, which MatchTable fills with the severity, is not part of the key. Metadata is filtered in
// the same pass because both lists share their index, so it must be at least as long as Rows.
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

// The severity is compared with exact spelling. Everything else, including an empty one, counts as
// unknown, so the five counts add up to Total.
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

// One hit is enough: a listed namespace, or a label whose value is among those listed for its key.
// All comparisons are exact, and a key the object lacks does not exclude it.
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

// Builds the default way to get an image's packages. With an engine socket set, the engine is
// asked first, and the registry is used only if the engine answers without an image; an engine
// error ends the attempt. The deadline and the cancel check are passed to whichever pull runs.
ImageSource RegistrySource(zx::vulscan::HttpClient http, std::string engine_socket) {
  return [http, engine_socket](
             const std::string& image, std::chrono::steady_clock::time_point deadline,
             const std::function<bool()>& cancelled) -> zx::Result<SourcedImage> {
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
      if (*local) {
        auto cat = zx::vulscan::CataloguePackages((*local)->tree);
        if (!cat) return cat.error();
        // An image from the engine carries no digest, so Recheck can't compare it and scans it in
        // full again.
        return SourcedImage{std::move(*cat), ""};
      }
    }
    zx::vulscan::PullOptions o;
    o.http = http;
    o.deadline = deadline;
    o.cancelled = cancelled;
    o.policy = zx::vulscan::CatalogerContentPolicy();
    auto pulled = zx::vulscan::PullImage(*ref, o);
    if (!pulled) return pulled.error();
    auto cat = zx::vulscan::CataloguePackages(pulled->tree);
    if (!cat) return cat.error();
    return SourcedImage{std::move(*cat), pulled->tag_digest};
  };
}

// Looks up only the digest an image reference currently points to, which lets Recheck avoid a pull
// when nothing has changed.
DigestResolver RegistryDigests(zx::vulscan::HttpClient http) {
  return [http](const std::string& image,
                std::chrono::steady_clock::time_point deadline) -> zx::Result<std::string> {
    auto ref = zx::vulscan::ParseReference(image);
    if (!ref) return ref.error();
    zx::vulscan::PullOptions o;
    o.http = http;
    o.deadline = deadline;
    return zx::vulscan::ResolveDigest(*ref, o);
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

// Builds the whole line first and hands it to the sink in one call, for example "2024/05/01
// 14:03:07 INFO Scan completed successfully subsys=vul image=nginx:1.25". The time is local.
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

// Fills in the default source and resolver before the options are stored, so the workers find both
// set. log_ reads options_, so options_ has to be initialised before it. The threads start in the
// body, after the members are ready, and at least one runs even if workers is zero or negative.
ImageScanner::ImageScanner(ScannerOptions options)
    : options_([&] {
        if (!options.source) options.source = RegistrySource(options.http, options.engine_socket);
        if (!options.resolve) options.resolve = RegistryDigests(options.http);
        return std::move(options);
      }()),
      log_(options_.log_sink) {
  for (int i = 0; i < std::max(1, options_.workers); ++i) workers_.emplace_back([this] { Work(); });
}

// The threads hold a pointer to this object, so they have to be joined before its members go away.
ImageScanner::~ImageScanner() { Stop(); }

// The replaceable clock drives the retry times of failed scans; scan deadlines read the steady
// clock directly.
std::chrono::steady_clock::time_point ImageScanner::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

// Loads the database outside the lock, then swaps it in under mx_. Running matches hold their own
// shared pointer and finish on the old one.
zx::Status ImageScanner::LoadOnce() {
  zx::vulscan::DbLoadOptions o;
  o.db_dir = options_.db_dir;
  o.listing_url = options_.listing_url;
  o.http = options_.http;
  auto fail = [&](const char* what, const zx::Error& e) {
    log_.Error(what, {{"error", e.what()}});
    std::unique_lock lock(mx_);
    // An error is kept for LoadError only while there is no database. After that a failed refresh
    // is just logged and the loaded one stays in use.
    if (!vulnProvider_) load_error_ = e.what();
    return e;
  };
  auto load = zx::vulscan::LoadDatabase(o);
  if (!load) return fail("VulDb load failed", load.error());
  if (load->status.error)
    return fail("VulDb validate failed", zx::Error("db could not be loaded", *load->status.error));
  std::vector<Queued> rematch;
  {
    std::unique_lock lock(mx_);
    // Checked under the lock so that a load that ends after a stop does not install its database.
    if (stopped_) return zx::Error("scanner stopped").WithCode(zx::ErrorCode::kCancelled);
    // False on the first load, when there is nothing to compare with, and when the same build is
    // loaded again.
    const bool newer = vulnProvider_ && load->db &&
                       vulnProvider_->metadata().built != load->db->metadata().built;
    vulnProvider_ = std::move(load->db);
    dbStatus_ = std::move(load->status);
    load_error_.clear();
    // Findings made with the old database are matched again from their kept packages.
    if (newer) {
      for (const auto& [image, scan] : scans_) {
        // A busy image is skipped because its running job may still use the old database. Its
        // DbBuilt then differs from the new build, and a later Enqueue picks it up.
        if (scan->Status != "completed" || !scan->Packages || busy_.count(image)) continue;
        busy_.insert(image);
        rematch.push_back({image, Job::kRematch});
      }
    }
  }
  const bool first = !initialized_.exchange(true);
  if (first) log_.Info("Vulnerability scanner initialized successfully");
  // Pushed after mx_ is released, because Push takes queue_mu_.
  Push(std::move(rematch));
  return zx::Ok();
}

void ImageScanner::Init(const std::string& name, const std::string& version) {
  (void)name;
  (void)version;
  log_.Info("Image sources: registries; the container engines' image stores are not read");
  loader_ = std::thread([this] {
    auto wait = options_.retry_first;
    while (true) {
      // A failed refresh still counts as loaded once an earlier load has worked, so it waits for
      // the normal cadence instead of the short retry.
      const bool loaded = LoadOnce().ok() || IsInitialized();
      // Once loaded, the database is looked at again on its own cadence; until then a failed
      // load is retried with back-off.
      const auto next = loaded ? options_.update_every : wait;
      std::unique_lock lock(queue_mu_);
      // Sleeps on the queue's condition variable so that Stop can end the wait at once. A wake-up
      // for new jobs leaves stopping_ false and the sleep goes on.
      if (queue_cv_.wait_for(lock, next, [this] { return stopping_; })) return;
      // Doubled after it was used: with a first wait of 10 s and a limit of 60 s, the pauses are
      // 10, 20, 40, 60, 60.
      if (!loaded) wait = std::min(wait * 2, options_.retry_max);
    }
  });
}

std::string ImageScanner::LoadError() const {
  std::shared_lock lock(mx_);
  return load_error_;
}

// Chooses one job per image from the state of its entry. New images are scanned, and failed ones
// again once RetryAt has passed, or at once with rescan. Completed ones are rechecked on rescan,
// or matched again when the database build has changed. Queued and running images are left alone,
// so repeated calls add no duplicate work.
void ImageScanner::Enqueue(const std::vector<std::string>& images, bool rescan) {
  if (!IsInitialized()) return;
  const auto now = Now();
  std::vector<Queued> jobs;
  {
    std::unique_lock lock(mx_);
    const std::string built = vulnProvider_ ? vulnProvider_->metadata().built : "";
    for (const auto& image : images) {
      // An image stays in busy_ from here until its worker finishes, so two jobs can't change the
      // same entry at once. It also drops a name repeated within the list.
      if (busy_.count(image)) continue;
      auto it = scans_.find(image);
      Job job = Job::kScan;
      if (it != scans_.end()) {
        const Scan& old = *it->second;
        if (old.Status == "failed") {
          if (!rescan && now < old.RetryAt) continue;
        } else if (old.Status == "completed") {
          if (rescan)
            job = Job::kRecheck;
          else if (old.Packages && old.DbBuilt != built)
            job = Job::kRematch;
          else
            continue;
        } else {
          continue;
        }
      }
      // Only a full scan replaces the entry with a fresh one. For a recheck or a rematch the
      // completed findings stay readable in the meantime.
      if (job == Job::kScan) {
        auto scan = std::make_shared<Scan>();
        scan->ID = image;
        scan->Status = "queued";
        if (it != scans_.end()) {
          // The failure count has to survive the replacement, or the retry wait would start from
          // its first step after every failure.
          scan->Failures = it->second->Failures;
          scan->RetryAt = it->second->RetryAt;
        }
        scans_[image] = std::move(scan);
      }
      busy_.insert(image);
      jobs.push_back({image, job});
    }
  }
  Push(std::move(jobs));
}

// Adds the jobs under queue_mu_ and wakes the waiting threads. Once stopping has begun the jobs
// are dropped.
void ImageScanner::Push(std::vector<Queued> jobs) {
  if (jobs.empty()) return;
  {
    std::lock_guard lock(queue_mu_);
    if (stopping_) return;
    for (auto& q : jobs) queue_.push_back(std::move(q));
  }
  queue_cv_.notify_all();
}

// Returns a copy made under the shared lock, so the caller may keep it while workers go on
// changing the entry.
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

// Jobs still in the queue are not run. A job in progress sees stopped_ at its next check, and the
// joins wait for it. A second call finds no threads left to join, so the destructor may follow an
// explicit stop.
void ImageScanner::Stop() {
  {
    // Setting the flag under the queue's mutex keeps a thread from checking it, missing the
    // notification and then sleeping on.
    std::lock_guard lock(queue_mu_);
    stopping_ = true;
    stopped_ = true;
  }
  queue_cv_.notify_all();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  workers_.clear();
  if (loader_.joinable()) loader_.join();
  // The database is released only after the joins, when no worker can still pick it up.
  std::unique_lock lock(mx_);
  vulnProvider_.reset();
}

// The loop of each worker thread: it waits for a job, runs it without holding the queue lock, and
// then frees the image for the next one.
void ImageScanner::Work() {
  while (true) {
    Queued q;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      q = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      switch (q.job) {
        case Job::kScan:
          ScanWorker(q.image);
          break;
        case Job::kRecheck:
          Recheck(q.image);
          break;
        case Job::kRematch:
          Rematch(q.image);
          break;
      }
    } catch (const std::exception& e) {
      Publish(q.image, [&](Scan& s) {
        s.Status = "failed";
        s.Error = e.what();
      });
      log_.Error("Scan failed for image", {{"image", q.image}, {"error", e.what()}});
    }
    std::unique_lock lock(mx_);
    // Reached after success and failure alike; an image left in busy_ would be skipped by every
    // later Enqueue.
    busy_.erase(q.image);
  }
}

// The callback runs with mx_ held exclusively, so it must be short and must not call anything that
// takes mx_, such as GetScan. An image without an entry is ignored.
void ImageScanner::Publish(const std::string& image, const std::function<void(Scan&)>& change) {
  std::unique_lock lock(mx_);
  auto it = scans_.find(image);
  if (it == scans_.end()) return;
  // Readers hold copies; the entry is changed in place under the write lock.
  change(*it->second);
}

// Runs a full scan and moves the entry from "in_progress" to "completed" or "failed". Old results
// are cleared first, because MatchTable appends rows to the entry while it works.
void ImageScanner::ScanWorker(const std::string& image) {
  log_.Info("ScanWorker processing image", {{"image", image}});
  Publish(image, [](Scan& s) {
    s.Status = "in_progress";
    s.Error.clear();
    s.Rows.clear();
    s.Metadata.clear();
    s.Tally = {};
    s.Packages.reset();
    s.Digest.clear();
    s.DbBuilt.clear();
  });
  zx::Status st = DoScan(image);
  const std::string ended = LocalNowRfc3339();
  if (!st) {
    const auto now = Now();
    Publish(image, [&](Scan& s) {
      s.Status = "failed";
      s.Error = st.error().what();
      s.ScanTime = ended;
      ++s.Failures;
      auto wait = options_.failed_retry_first;
      // Doubles once per earlier failure and is capped: with a first wait of 1 min and a limit of
      // 10 min, failures 1 to 5 wait 1, 2, 4, 8 and 10 min. Stopping at the limit also keeps a
      // large count from overflowing the wait.
      for (int i = 1; i < s.Failures && wait < options_.failed_retry_max; ++i) wait *= 2;
      s.RetryAt = now + std::min(wait, options_.failed_retry_max);
    });
    log_.Error("Scan failed for image", {{"image", image}, {"error", st.error().what()}});
    return;
  }
  Publish(image, [&](Scan& s) {
    s.Status = "completed";
    s.ScanTime = ended;
    s.Failures = 0;
  });
  log_.Info("Scan completed successfully", {{"image", image}});
}

// Decides whether a completed image needs a new pull. If the digest is unchanged, a rematch is
// enough. A digest that differs, can't be resolved or was not recorded leads to a full scan, where
// a lasting problem then shows as a failed entry.
void ImageScanner::Recheck(const std::string& image) {
  auto scan = GetScan(image);
  if (!scan) return;
  auto resolved = options_.resolve(image, std::chrono::steady_clock::now() + options_.scan_timeout);
  if (!resolved || scan->Digest.empty() || *resolved != scan->Digest) {
    log_.Info("Image changed or could not be resolved; scanning again",
              {{"image", image},
               {"digest", resolved ? *resolved : std::string()},
               {"was", scan->Digest}});
    ScanWorker(image);
    return;
  }
  Rematch(image);
}

// Matches the kept packages against the current database without fetching the image. The entry
// stays "completed" throughout, and if matching fails its old findings remain.
void ImageScanner::Rematch(const std::string& image) {
  auto scan = GetScan(image);
  std::shared_ptr<const zx::vulscan::Database> provider;
  {
    std::shared_lock lock(mx_);
    // Copying the shared pointer keeps this database alive even if the loader swaps in another
    // during the match.
    provider = vulnProvider_;
  }
  if (!scan || !scan->Packages || !provider) return;
  const std::string built = provider->metadata().built;
  if (scan->DbBuilt == built) return;
  // Rows are not published one by one here, so readers see the old findings until the Publish
  // below replaces them in one step.
  auto table = MatchTable(image, *scan->Packages, *provider, false);
  if (!table) {
    log_.Error("Failed to match kept packages against the new database",
               {{"image", image}, {"error", table.error().what()}});
    return;
  }
  const std::string ended = LocalNowRfc3339();
  Publish(image, [&](Scan& s) {
    s.Rows = std::move(table->Rows);
    s.Metadata = std::move(table->Metadata);
    s.Tally = table->Tally;
    s.DbBuilt = built;
    s.ScanTime = ended;
  });
  log_.Info("Matched kept packages against the new database",
            {{"image", image}, {"built", built}});
}

// Turns a catalogue into rows, shared by the full scan and the rematch. An error from the matcher
// does not end it at once: the matches it did return are still processed, and then all errors come
// back joined by newlines in place of a table.
zx::Result<Scan> ImageScanner::MatchTable(const std::string& image,
                                          const zx::vulscan::Catalogue& packages,
                                          const zx::vulscan::Database& provider,
                                          bool publish_rows) {
  std::vector<std::string> errors;
  zx::vulscan::MatchSet set = zx::vulscan::FindMatches(provider, packages);
  if (set.error) {
    log_.Error("Failed to find vulnerability matches",
               {{"image", image}, {"error", set.error->what()}});
    errors.push_back(set.error->what());
  }
  log_.Info("Found vulnerability matches",
            {{"image", image}, {"matches", std::to_string(set.matches.size())}});

  // run: one row per match, published as found when asked; then de-duplicated and tallied.
  Scan table;
  for (auto& m : set.matches) {
    if (stopped_) return zx::Error("scanner stopped");
    auto meta = provider.Metadata(m.vulnerability.id, m.vulnerability.namespace_);
    if (!meta) {
      log_.Error("Failed to process scan results",
                 {{"image", image}, {"error", meta.error().what()}});
      errors.push_back(meta.error().what());
      break;
    }
    Row row{m.package.name, m.package.version,  FixText(m.vulnerability),
            m.package.type, m.vulnerability.id, meta->has_value() ? (*meta)->severity : ""};
    // The row and its metadata are added together, which keeps the index they share.
    table.Rows.push_back(row);
    table.Metadata.push_back({m, *meta});
    // Lets readers watch findings arrive during a scan. These rows may hold duplicates and are not
    // tallied; DoScan replaces them with the final table.
    if (publish_rows) {
      Publish(image, [&](Scan& s) {
        s.Rows.push_back(row);
        s.Metadata.push_back({m, *meta});
      });
    }
  }
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : "\n") + e;
    return zx::Error(joined);
  }
  Dedup(table);
  table.Tally = NewTally(table.Rows);
  return table;
}

// Fetches and catalogues the image, matches it and publishes the findings. It leaves the status to
// ScanWorker. One deadline covers the whole run and is checked again after each long step.
zx::Status ImageScanner::DoScan(const std::string& image) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + options_.scan_timeout;
  auto cancelled = [this] { return stopped_.load(); };
  auto timed_out = [&] { return std::chrono::steady_clock::now() >= deadline; };
  log_.Info("Starting vulnerability scan", {{"image", image}});

  auto sourced = options_.source(image, deadline, cancelled);
  if (!sourced) {
    // A source may report running out of time with another error, so the clock is checked as well,
    // and both give the same text.
    if (sourced.error().code() == zx::ErrorCode::kDeadlineExceeded || timed_out())
      return zx::Error("scan timed out");
    log_.Error("Failed to catalog packages",
               {{"image", image}, {"error", sourced.error().what()}});
    return zx::Error("failed to catalog " + image, sourced.error());
  }
  // Shared and constant, so copies of the entry can point to the same packages without duplicating
  // them. Only the catalogue is moved out; the digest is still read from sourced below.
  auto packages = std::make_shared<const zx::vulscan::Catalogue>(std::move(sourced->catalogue));
  log_.Info("Cataloged packages",
            {{"image", image}, {"packages", std::to_string(packages->packages.size())}});

  std::shared_ptr<const zx::vulscan::Database> provider;
  {
    std::shared_lock lock(mx_);
    provider = vulnProvider_;
  }
  // After a stop there may be no database left, and starting a match would only delay the joins.
  if (!provider || cancelled()) return zx::Error("scanner stopped");
  if (timed_out()) return zx::Error("scan timed out");
  auto table = MatchTable(image, *packages, *provider, true);
  if (!table) {
    log_.Info("Vulnerability scan completed", {{"image", image}, {"vulnerabilities", "0"}});
    return table.error();
  }
  if (timed_out()) return zx::Error("scan timed out");
  // Read before the Publish, which moves parts out of the table.
  const int total = table->Tally.Total;
  Publish(image, [&](Scan& s) {
    s.Rows = std::move(table->Rows);
    s.Metadata = std::move(table->Metadata);
    s.Tally = table->Tally;
    s.Digest = sourced->digest;
    // Records the build that was really used, not the current one, so a swap during the scan is
    // noticed later as a difference.
    s.DbBuilt = provider->metadata().built;
    s.Packages = packages;
  });
  log_.Info("Vulnerability scan completed",
            {{"image", image}, {"vulnerabilities", std::to_string(total)}});
  return zx::Ok();
}

}  // namespace zephranox::vul
