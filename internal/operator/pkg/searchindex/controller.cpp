/*
 * Keeps one search index per cluster under a base directory, together with a metadata file that
 * remembers the indices between runs. Callers open, recreate or delete an index here, bracket a
 * build with TakeBuildTurn, BeginBuild and EndBuild, attach the watcher that keeps the index
 * current, and ask GetIndexStatus or Answers whether it can be used. The maps of open indices,
 * builds, operations, watchers and metadata share mu_, and methods ending in Locked expect the
 * caller to hold it. Slow work such as stopping watchers, measuring folders and writing the
 * metadata file happens after mu_ is released. A build's outcome is stored both in the index and
 * in memory, so the state can be worked out again after a restart.
 */
#include "pkg/searchindex/controller.h"

#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <tuple>

#include "pkg/logger/logger.h"
#include "zx/base/ascii.h"
#include "zx/base/atomic_file.h"

namespace zephranox::searchindex {
namespace json = boost::json;
namespace fs = std::filesystem;
using logger::LevelInfo;
using logger::LevelWarn;
using logger::Log;

namespace {

constexpr const char* kMetadataName = "indices.json";

// Empty text, a year-one date and text that does not parse all give the default time point, which
// StateLocked reads as "no build ever ended".
Clock::time_point ParseTimeText(std::string_view s) {
  if (s.empty() || s.rfind("0001-01-01", 0) == 0) return {};
  std::tm tm{};
  std::string text(s);
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return {};
  long nanos = 0;
  // Each digit adds its place value in nanoseconds: ".25" gives 2 * 100000000 + 5 * 10000000 =
  // 250000000. From the tenth digit on the scale has reached 0, so extra digits are consumed
  // without effect.
  if (*end == '.') {
    long scale = 100000000;
    while (*++end >= '0' && *end <= '9') {
      nanos += (*end - '0') * scale;
      scale /= 10;
    }
  }
  // The offset is how far the text runs ahead of UTC, so it is subtracted below: "12:00:00+02:00"
  // has offset 7200 and becomes 10:00 UTC. A trailing "Z" or no suffix leaves it at 0.
  long offset = 0;
  if (*end == '+' || *end == '-') {
    int hh = 0, mm = 0;
    if (std::sscanf(end + 1, "%d:%d", &hh, &mm) == 2)
      offset = (hh * 3600 + mm * 60) * (*end == '-' ? -1 : 1);
  }
  // timegm reads the fields as UTC; mktime would apply the machine's own time zone.
  auto t = Clock::from_time_t(timegm(&tm) - offset);
  return t + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
}

// A missing member and one of another type both read as empty text, so a damaged entry loads with
// blanks instead of failing.
std::string TextOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The metadata file as the store keeps it: two spaces per level, member order as written.
void Pretty(const json::value& v, std::string& out, int depth) {
  const std::string pad(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string end_pad(static_cast<std::size_t>(depth) * 2, ' ');
  if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& kv : o) {
      if (!first) out += ",\n";
      first = false;
      // The key goes through the serializer as well, so quotes and control characters in a cluster
      // name are escaped.
      out += pad + json::serialize(json::value(kv.key())) + ": ";
      Pretty(kv.value(), out, depth + 1);
    }
    out += "\n" + end_pad + "}";
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) out += ",\n";
      out += pad;
      Pretty(a[i], out, depth + 1);
    }
    out += "\n" + end_pad + "]";
  } else {
    out += json::serialize(v);
  }
}

// Gives a best-effort size: a folder that cannot be opened counts as 0, and an error while
// advancing ends the walk with the sum so far.
uint64_t DirectorySize(const std::string& path) {
  uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Errors on a single entry get their own code, so a file that disappears during the walk is
    // skipped and does not end the loop through ec.
    std::error_code sec;
    if (it->is_symlink(sec) || it->is_directory(sec)) continue;
    const auto size = it->file_size(sec);
    if (!sec) total += size;
  }
  return total;
}

}  // namespace

json::object ToJson(const ClusterIndexMetadata& m) {
  return json::object{
      {"clusterName", m.ClusterName},           {"indexPath", m.IndexPath},
      {"lastIndexed", TimeText(m.LastIndexed)}, {"documentCount", m.DocumentCount},
      {"resourceTypes", m.ResourceTypes},       {"watchersEnabled", m.WatchersEnabled}};
}

json::object ToJson(const OperationInfo& op) {
  return json::object{{"operationId", op.OperationID},
                      {"type", op.Type},
                      {"status", op.Status},
                      {"progress", op.Progress},
                      {"startedAt", TimeText(op.StartedAt)}};
}

json::object ToJson(const SyncStatus& s) {
  json::object o{{"enabled", s.Enabled},
                 {"status", s.Status},
                 {"lastEvent", TimeText(s.LastEvent)},
                 {"eventsProcessed", s.EventsProcessed}};
  if (!s.Error.empty()) o["error"] = s.Error;
  return o;
}

json::object ToJson(const IndexStats& s) {
  // Missing counts are written as null, while counts that are present but empty are written as an
  // empty object.
  json::value counts = nullptr;
  if (s.ResourceCounts) {
    json::object o;
    for (const auto& [k, v] : *s.ResourceCounts) o[k] = v;
    counts = std::move(o);
  }
  return json::object{{"documentCount", s.DocumentCount},
                      {"indexSize", s.IndexSize},
                      {"lastIndexed", TimeText(s.LastIndexed)},
                      {"lastUpdated", TimeText(s.LastUpdated)},
                      {"totalUpdates", s.TotalUpdates},
                      {"totalDeletes", s.TotalDeletes},
                      {"totalBatches", s.TotalBatches},
                      {"resourceBreakdown", std::move(counts)},
                      {"indexingStarted", TimeText(s.IndexingStarted)},
                      {"indexingEnded", TimeText(s.IndexingEnded)}};
}

json::object ToJson(const IndexStatus& s) {
  json::object o{{"cluster", s.Cluster}, {"status", s.Status}};
  if (!s.State.empty()) o["state"] = s.State;
  if (s.Stats) o["stats"] = ToJson(*s.Stats);
  if (s.Sync) o["sync"] = ToJson(*s.Sync);
  if (s.CurrentOperation) o["currentOperation"] = ToJson(*s.CurrentOperation);
  if (!s.Error.empty()) o["error"] = s.Error;
  if (!s.Message.empty()) o["message"] = s.Message;
  return o;
}

// Works in steps of 1024 with one decimal: 1023 gives "1023 B", 1536 gives "1.5 KB" and 1048576
// gives "1.0 MB".
std::string FormatBytes(uint64_t bytes) {
  char buf[64];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
    return buf;
  }
  uint64_t n = bytes / 1024, div = 1024;
  int unit = 0;
  // n picks the unit by whole division while div keeps the exact divisor for the fraction. For
  // 1048576, n goes from 1024 to 1, div becomes 1048576 and unit 1 selects 'M'. The largest 64-bit
  // value takes five rounds and ends at 'E', the last letter of the table.
  while (n >= 1024) {
    n /= 1024;
    div *= 1024;
    ++unit;
  }
  std::snprintf(buf, sizeof buf, "%.1f %cB", static_cast<double>(bytes) / static_cast<double>(div),
                "KMGTPE"[unit]);
  return buf;
}

// Accepts names that can stand as a single path component. Separators and the dot names would lead
// to another directory, and the metadata file's own name is refused in any letter case because
// some file systems ignore case.
bool UsableClusterName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || zx::EqualsIgnoreCase(name, kMetadataName))
    return false;
  for (char c : name) {
    // The cast keeps bytes from 0x80 up out of the control range where char is signed, so UTF-8
    // names pass.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// Controller ------------------------------------------------------------------------------------

Controller::Controller(std::string base_path)
    : basePath_(std::move(base_path)), metadataFile_(basePath_ + "/" + kMetadataName) {}

Controller::~Controller() { StopWatchers(); }

// Fails when the base path is empty or cannot be created. An unreadable or malformed metadata file
// is logged and the controller starts with no known indices; a file that does not exist yet is
// normal and passes silently.
zx::Result<std::shared_ptr<Controller>> Controller::NewController(const std::string& base_path) {
  if (base_path.empty())
    return zx::Error("failed to get home directory: $HOME is not defined")
        .Wrap("failed to get app data directory");
  if (auto made = zx::MakeDirs(base_path, 0700); !made)
    return made.error().Wrap("failed to create indices directory");
  std::shared_ptr<Controller> c(new Controller(base_path));
  auto text = zx::ReadFile(c->metadataFile_);
  if (text) {
    std::error_code ec;
    json::value doc = json::parse(*text, ec);
    if (ec || !doc.is_object()) {
      Log(LevelWarn, {},
          zx::Error("failed to unmarshal metadata: " +
                    (ec ? ec.message() : std::string("not an object"))),
          "failed to load index metadata");
    } else {
      for (const auto& kv : doc.get_object()) {
        // Entries that are not objects are dropped one by one, so a bad entry does not cost the
        // others.
        if (!kv.value().is_object()) continue;
        const json::object& o = kv.value().get_object();
        ClusterIndexMetadata m;
        m.ClusterName = TextOf(o, "clusterName");
        m.IndexPath = TextOf(o, "indexPath");
        m.LastIndexed = ParseTimeText(TextOf(o, "lastIndexed"));
        if (const json::value* n = o.if_contains("documentCount"); n && n->is_number())
          m.DocumentCount = n->to_number<uint64_t>();
        if (const json::value* r = o.if_contains("resourceTypes")) m.ResourceTypes = *r;
        if (const json::value* w = o.if_contains("watchersEnabled"); w && w->is_bool())
          m.WatchersEnabled = w->get_bool();
        c->metadata_.emplace(std::string(kv.key()), std::move(m));
      }
    }
  } else if (text.error().code() != zx::ErrorCode::kNotFound) {
    Log(LevelWarn, {}, text.error().Wrap("failed to read metadata file"),
        "failed to load index metadata");
  }
  return c;
}

// The caller must hold mu_ exclusively, since this fills indices_, builds_ and metadata_. Without
// create, a missing or unopenable index is an error; with create, it is replaced by a new, empty
// one.
zx::Result<std::shared_ptr<Index>> Controller::OpenLocked(const std::string& cluster, bool create) {
  if (auto it = indices_.find(cluster); it != indices_.end()) return it->second;
  const std::string folder = FolderOf(cluster);
  std::error_code ec;
  const bool exists = fs::exists(folder + "/index.db", ec);
  // Starts out as the error, which is what remains when nothing exists on disk and create is
  // false.
  zx::Result<std::shared_ptr<Index>> index = zx::Error("index not found for cluster: " + cluster);
  if (exists) {
    index = Index::Open(folder, false);
    if (!index && create) {
      Log(LevelWarn, {{"cluster", cluster}}, index.error(),
          "failed to open existing index, creating new one");
      // The whole folder goes, so that the new index does not meet files left by the one that
      // failed to open.
      fs::remove_all(folder, ec);
    }
  }
  if (!index && create) {
    index = Index::Open(folder, true);
    if (!index) return index.error().Wrap("failed to create index");
    Log(LevelInfo, {{"indexPath", folder}}, nullptr, "created new index");
  }
  if (!index) return index.error();
  indices_[cluster] = *index;
  // A build record that cannot be read counts as a failed build, which keeps StateLocked from
  // calling the index complete. Assigning the record alone leaves the running count and the turn
  // of the entry as they were.
  auto last = (*index)->LastBuild();
  Build& build = builds_[cluster];
  build.record = last ? *last : BuildRecord{BuildRecord::Phase::kFailed,
                                            "failed to read the last build: " +
                                                last.error().what(),
                                            {}};
  // An entry loaded from the metadata file is kept with its LastIndexed. A new one exists in
  // memory until the next SaveMetadata.
  if (!metadata_.count(cluster)) {
    ClusterIndexMetadata m;
    m.ClusterName = cluster;
    m.IndexPath = folder;
    metadata_.emplace(cluster, std::move(m));
  }
  return index;
}

zx::Result<std::shared_ptr<Index>> Controller::GetOrCreateClusterIndex(const std::string& cluster) {
  if (!UsableClusterName(cluster))
    return zx::Error("cluster name \"" + cluster + "\" cannot name an index");
  std::unique_lock lk(mu_);
  return OpenLocked(cluster, true);
}

// An index that is already open is found under the shared lock. Otherwise the lock is taken again
// exclusively, and OpenLocked repeats the lookup because another thread may have opened the index
// in between.
zx::Result<std::shared_ptr<Index>> Controller::GetClusterIndex(const std::string& cluster) {
  {
    std::shared_lock lk(mu_);
    if (auto it = indices_.find(cluster); it != indices_.end()) return it->second;
  }
  if (!UsableClusterName(cluster)) return zx::Error("index not found for cluster: " + cluster);
  std::unique_lock lk(mu_);
  return OpenLocked(cluster, false);
}

// The caller holds mu_ exclusively and calls Stop on the result after releasing it, so that
// stopping a watcher does not hold up everyone waiting for mu_.
std::shared_ptr<Watcher> Controller::TakeWatcherLocked(const std::string& cluster) {
  auto it = watchers_.find(cluster);
  if (it == watchers_.end()) return nullptr;
  auto watcher = std::move(it->second);
  watchers_.erase(it);
  return watcher;
}

zx::Status Controller::CloseClusterIndex(const std::string& cluster) {
  std::shared_ptr<Watcher> watcher;
  {
    std::unique_lock lk(mu_);
    if (auto it = indices_.find(cluster); it != indices_.end()) {
      // When the close fails, the index and its watcher both stay registered and the caller gets
      // the error.
      if (auto closed = it->second->Close(); !closed)
        return closed.error().Wrap("failed to close index");
      indices_.erase(it);
      // The record is cleared but the entry stays: it holds the running count and the mutex that
      // current and queued builds of this cluster share.
      if (auto b = builds_.find(cluster); b != builds_.end()) b->second.record = {};
    }
    watcher = TakeWatcherLocked(cluster);
  }
  if (watcher) watcher->Stop();
  return {};
}

zx::Result<std::shared_ptr<Index>> Controller::RecreateClusterIndex(const std::string& cluster) {
  if (!UsableClusterName(cluster))
    return zx::Error("cluster name \"" + cluster + "\" cannot name an index");
  std::shared_ptr<Watcher> watcher;
  zx::Result<std::shared_ptr<Index>> index = zx::Error("index not found for cluster: " + cluster);
  {
    // Close, removal and reopening happen under one lock, so no other caller can open the old
    // folder halfway. The result of Close is ignored because the files are about to be deleted.
    std::unique_lock lk(mu_);
    if (auto it = indices_.find(cluster); it != indices_.end()) {
      (void)it->second->Close();
      indices_.erase(it);
    }
    watcher = TakeWatcherLocked(cluster);
    std::error_code ec;
    fs::remove_all(FolderOf(cluster), ec);
    if (ec) return zx::Error("failed to remove the damaged index: " + ec.message());
    index = OpenLocked(cluster, true);
  }
  if (watcher) watcher->Stop();
  return index;
}

zx::Status Controller::DeleteClusterIndex(const std::string& cluster) {
  if (!UsableClusterName(cluster))
    return zx::Error("cluster name \"" + cluster + "\" cannot name an index");
  // The close, the removal of the folder and of its record happen under one lock, so that an
  // open racing the delete (the watchers resumed at start) can neither reopen the index while
  // its files go nor find it half removed.
  std::shared_ptr<Watcher> watcher;
  std::error_code ec;
  {
    std::unique_lock lk(mu_);
    if (auto it = indices_.find(cluster); it != indices_.end()) {
      if (auto closed = it->second->Close(); !closed)
        Log(LevelWarn, {{"cluster", cluster}}, closed.error(),
            "failed to close index before deletion");
      indices_.erase(it);
      if (auto b = builds_.find(cluster); b != builds_.end()) b->second.record = {};
    }
    watcher = TakeWatcherLocked(cluster);
    fs::remove_all(FolderOf(cluster), ec);
    // The entry goes away once the folder is gone. After a failed removal the cluster stays
    // listed, so the delete can be tried again.
    if (!ec) metadata_.erase(cluster);
  }
  if (watcher) watcher->Stop();
  if (ec) return zx::Error("failed to delete index directory: " + ec.message());
  // The index is already deleted at this point, so a failed save is logged and the call still
  // succeeds.
  if (auto saved = SaveMetadata(); !saved)
    Log(LevelWarn, {{"cluster", cluster}}, saved.error(), "failed to save metadata after deletion");
  Log(LevelInfo, {{"cluster", cluster}}, nullptr, "deleted cluster index");
  return {};
}

// Collects the status in several short locked steps, because opening the index and measuring its
// folder are slow. The parts can therefore come from slightly different moments.
IndexStatus Controller::GetIndexStatus(const std::string& cluster) {
  IndexStatus st;
  st.Cluster = cluster;
  if (!UsableClusterName(cluster)) {
    st.Status = "not_indexed";
    st.Message = "No index found for this cluster";
    return st;
  }
  std::shared_ptr<Index> index;
  std::optional<OperationInfo> op;
  {
    std::shared_lock lk(mu_);
    if (auto it = indices_.find(cluster); it != indices_.end()) index = it->second;
    if (auto it = operations_.find(cluster); it != operations_.end()) op = it->second;
  }
  // An index that is not open yet may still be on disk. With no folder the cluster is
  // "not_indexed", or "indexing" when an operation is already in progress. With a folder, the call
  // below opens it and, like any create, may replace an index that does not open.
  if (!index) {
    std::error_code ec;
    if (!fs::exists(FolderOf(cluster), ec)) {
      st.Status = "not_indexed";
      st.Message = "No index found for this cluster";
      st.CurrentOperation = op;
      if (op && op->Status == "in_progress") st.Status = "indexing";
      return st;
    }
    auto opened = GetOrCreateClusterIndex(cluster);
    if (!opened) {
      st.Status = "error";
      st.Error = "failed to open index: " + opened.error().message();
      return st;
    }
    index = *opened;
  }
  auto count = index->DocCount();
  if (!count) {
    st.Status = "error";
    st.Error = "failed to get doc count: " + count.error().message();
    return st;
  }
  std::optional<ClusterIndexMetadata> md;
  std::shared_ptr<Watcher> watcher;
  {
    std::shared_lock lk(mu_);
    if (auto it = metadata_.find(cluster); it != metadata_.end()) md = it->second;
    if (auto it = watchers_.find(cluster); it != watchers_.end()) watcher = it->second;
  }
  IndexStats stats;
  stats.DocumentCount = *count;
  stats.IndexSize = md ? FormatBytes(DirectorySize(md->IndexPath)) : "0 B";
  if (md) stats.LastIndexed = stats.LastUpdated = md->LastIndexed;
  st.Stats = stats;
  std::string reason;
  {
    std::shared_lock lk(mu_);
    std::tie(st.State, reason) = StateLocked(cluster);
  }
  // An operation in progress outranks the build record, so a cluster whose last build completed
  // still shows as building while a new operation runs.
  if (op && op->Status == "in_progress") st.State = "building";
  // While building, Error can carry the reason the previous build failed, so "indexing" with an
  // error set is a valid combination.
  if (st.State == "building") {
    st.Status = "indexing";
    st.Error = reason;
  } else if (st.State != "complete") {
    st.Status = "error";
    st.Error = reason;
  } else {
    st.Status = "healthy";
  }
  if (watcher) {
    SyncStatus sync;
    sync.LastEvent = watcher->GetLastEventTime();
    sync.EventsProcessed = watcher->GetEventsProcessed();
    sync.Error = watcher->GetSyncError();
    if (!sync.Error.empty()) {
      // It no longer follows the cluster: searches go live, and the status says why.
      sync.Status = "error";
      // An error found earlier, such as a failed build, is kept and not overwritten by the
      // watcher's.
      if (st.Status == "healthy") {
        st.Status = "error";
        st.Error = sync.Error;
      }
    }
    st.Sync = sync;
  } else if (st.Status == "healthy") {
    st.Status = "error";
    st.Error = "the index does not follow the cluster: its watchers are not running";
  }
  st.CurrentOperation = op;
  return st;
}

std::vector<std::string> Controller::IndexedClusters() const {
  std::vector<std::string> names;
  std::shared_lock lk(mu_);
  for (const auto& [name, md] : metadata_) names.push_back(name);
  return names;
}

std::vector<IndexStatus> Controller::ListIndexedClusters() {
  // The names are copied first because GetIndexStatus takes mu_ itself, at times exclusively, and
  // would deadlock if it were held here.
  std::vector<std::string> names;
  {
    std::shared_lock lk(mu_);
    for (const auto& [name, md] : metadata_) names.push_back(name);
  }
  std::vector<IndexStatus> out;
  for (const auto& name : names) out.push_back(GetIndexStatus(name));
  return out;
}

// The callback runs with mu_ held exclusively, so it must not call back into the controller. For
// an unknown cluster it is not called, but the file is still written.
zx::Status Controller::UpdateMetadata(const std::string& cluster,
                                      const std::function<void(ClusterIndexMetadata&)>& update) {
  {
    std::unique_lock lk(mu_);
    if (auto it = metadata_.find(cluster); it != metadata_.end()) update(it->second);
  }
  return SaveMetadata();
}

zx::Status Controller::SaveMetadata() {
  // save_mu_ is held from the snapshot to the end of the write. Otherwise two savers could write
  // in the opposite order to their snapshots and leave older data on disk. Callers must not hold
  // mu_, which is taken below.
  std::lock_guard save(save_mu_);
  json::object doc;
  {
    std::shared_lock lk(mu_);
    for (const auto& [name, md] : metadata_) doc[name] = ToJson(md);
  }
  // Members in ascending byte order (the map's), two spaces per level, no final newline.
  std::string text;
  Pretty(doc, text, 0);
  if (auto w = zx::WriteFileAtomic(metadataFile_, text, {.mode = 0600, .force_mode = true}); !w)
    return w.error().Wrap("failed to write metadata file");
  return {};
}

void Controller::SetOperation(const std::string& cluster, OperationInfo op) {
  std::unique_lock lk(mu_);
  operations_[cluster] = std::move(op);
}

void Controller::UpdateOperation(const std::string& cluster, const std::string& id,
                                 const std::function<void(OperationInfo&)>& update) {
  // The id must match, so a late update from an earlier operation cannot change the one that has
  // replaced it. ClearOperation applies the same test.
  std::unique_lock lk(mu_);
  if (auto it = operations_.find(cluster); it != operations_.end() && it->second.OperationID == id)
    update(it->second);
}

void Controller::ClearOperation(const std::string& cluster, const std::string& id) {
  std::unique_lock lk(mu_);
  if (auto it = operations_.find(cluster); it != operations_.end() && it->second.OperationID == id)
    operations_.erase(it);
}

std::optional<OperationInfo> Controller::GetOperation(const std::string& cluster) const {
  std::shared_lock lk(mu_);
  if (auto it = operations_.find(cluster); it != operations_.end()) return it->second;
  return std::nullopt;
}

// Returns false when the given index is no longer the open one, for example after a close or
// recreate during the watcher's setup. The watcher is then neither stored nor stopped here.
bool Controller::RegisterWatcher(const std::string& cluster, const std::shared_ptr<Index>& index,
                                 std::shared_ptr<Watcher> watcher) {
  std::shared_ptr<Watcher> replaced;
  {
    std::unique_lock lk(mu_);
    auto open = indices_.find(cluster);
    if (open == indices_.end() || open->second != index) return false;
    auto& slot = watchers_[cluster];
    // Registering the same watcher again must not stop it, so the old one is set aside only when
    // it differs.
    if (slot != watcher) replaced = std::move(slot);
    slot = std::move(watcher);
  }
  if (replaced) replaced->Stop();
  return true;
}

void Controller::StopWatchers() {
  std::map<std::string, std::shared_ptr<Watcher>> running;
  {
    std::unique_lock lk(mu_);
    // Swapping empties the map under the lock, so a second call finds nothing left to stop.
    running.swap(watchers_);
  }
  for (auto& [name, w] : running) w->Stop();
}

// Builds ----------------------------------------------------------------------------------------

Controller::BuildTurn::BuildTurn(Controller* c, std::string cluster,
                                 std::shared_ptr<std::mutex> turn)
    : controller_(c), cluster_(std::move(cluster)), turn_(std::move(turn)) {
  // Blocks until the earlier build of the same cluster gives up its turn. The shared pointer in
  // turn_ keeps the mutex alive as long as this object needs it.
  lock_ = std::unique_lock(*turn_);
}

// The turn is released before the count drops, so the next build can start at once. In the gap the
// finished build is still counted and the state still says "building". The controller must outlive
// its turns.
Controller::BuildTurn::~BuildTurn() {
  if (!controller_) return;
  lock_ = {};
  std::unique_lock lk(controller_->mu_);
  if (auto it = controller_->builds_.find(cluster_); it != controller_->builds_.end())
    --it->second.running;
}

// The count rises before the wait, so queued builds count too: with one running and one waiting it
// is 2, and after the first ends it is 1 and the state stays "building". mu_ is released before
// the wait, because the running build needs it in BeginBuild and EndBuild.
Controller::BuildTurn Controller::TakeBuildTurn(const std::string& cluster) {
  std::shared_ptr<std::mutex> turn;
  {
    std::unique_lock lk(mu_);
    Build& build = builds_[cluster];
    ++build.running;
    turn = build.turn;
  }
  return BuildTurn(this, cluster, std::move(turn));
}

// The "building" record goes into the index before any work. If the process ends during the build,
// the next open reads that record and StateLocked reports the index as unfinished.
zx::Status Controller::BeginBuild(const std::string& cluster, const std::shared_ptr<Index>& index,
                                  const std::string& options) {
  // Why the build before failed stays until this one ends: the status goes on saying it.
  std::string before;
  {
    std::shared_lock lk(mu_);
    if (auto it = builds_.find(cluster);
        it != builds_.end() && it->second.record.phase == BuildRecord::Phase::kFailed)
      before = it->second.record.reason;
  }
  BuildRecord record{BuildRecord::Phase::kBuilding, before, options};
  if (auto saved = index->RecordBuild(record); !saved)
    return saved.error().Wrap("failed to write the index");
  {
    std::unique_lock lk(mu_);
    // The pointer comparison guards against a close or recreate in the meantime, when the entry
    // would describe a different index.
    if (auto open = indices_.find(cluster); open != indices_.end() && open->second == index)
      builds_[cluster].record = std::move(record);
  }
  // The record of a first build reaches indices.json now, so that the next start knows of the
  // index even when this build never ends.
  if (auto saved = SaveMetadata(); !saved) return saved.error().Wrap("failed to write the index");
  return {};
}

void Controller::EndBuild(const std::string& cluster, const std::shared_ptr<Index>& index,
                          const zx::Status& outcome) {
  // A cancelled build keeps its "building" record, so once no build is running the index counts as
  // unfinished.
  if (!outcome && outcome.error().code() == zx::ErrorCode::kCancelled) return;
  BuildRecord record;
  {
    std::shared_lock lk(mu_);
    // Starts from the record BeginBuild stored, so the build options are carried over into the
    // final one.
    if (auto it = builds_.find(cluster); it != builds_.end()) record = it->second.record;
  }
  record.phase = outcome ? BuildRecord::Phase::kComplete : BuildRecord::Phase::kFailed;
  record.reason = outcome ? std::string() : outcome.error().what();
  if (auto saved = index->RecordBuild(record); !saved) {
    // A full disk: the file still says "building", so the next start builds again too.
    Log(LevelWarn, {{"cluster", cluster}}, saved.error(), "failed to record the build");
    // A build that succeeded but could not be recorded becomes failed in memory too, in line with
    // what the next start will find. A build that failed keeps its own reason.
    if (outcome) {
      record.phase = BuildRecord::Phase::kFailed;
      record.reason = saved.error().what();
    }
  }
  std::unique_lock lk(mu_);
  if (auto open = indices_.find(cluster); open != indices_.end() && open->second == index)
    builds_[cluster].record = std::move(record);
}

// No value means the index is not open; an open index without an entry gives a default record.
std::optional<BuildRecord> Controller::LastBuild(const std::string& cluster) const {
  std::shared_lock lk(mu_);
  if (!indices_.count(cluster)) return std::nullopt;
  auto it = builds_.find(cluster);
  return it == builds_.end() ? BuildRecord{} : it->second.record;
}

// Returns the state and the reason to show for it; the caller holds mu_ at least shared. Running
// builds are checked first, so a "building" phase reached below belongs to a build that nobody is
// running any more.
std::pair<std::string, std::string> Controller::StateLocked(const std::string& cluster) const {
  auto it = builds_.find(cluster);
  if (it != builds_.end() && it->second.running > 0)
    return {"building", it->second.record.reason.empty()
                            ? std::string()
                            : "the last build failed: " + it->second.record.reason};
  const BuildRecord::Phase phase =
      it == builds_.end() ? BuildRecord::Phase::kUnknown : it->second.record.phase;
  switch (phase) {
    case BuildRecord::Phase::kComplete:
      return {"complete", {}};
    case BuildRecord::Phase::kFailed:
      return {"failed", "the last build failed: " + it->second.record.reason};
    case BuildRecord::Phase::kBuilding:
      return {"unfinished", "the last build did not finish: the service stopped during it"};
    case BuildRecord::Phase::kUnknown:
      break;
  }
  // An index made before builds were recorded: complete when a build ever ended.
  auto md = metadata_.find(cluster);
  if (md != metadata_.end() && md->second.LastIndexed != Clock::time_point{})
    return {"complete", {}};
  return {"unfinished", "the index has not been built"};
}

// Says whether searches may use the index, and if not, puts the reason in why, which may be null.
// The conditions match those for "healthy" in GetIndexStatus, so a change to one belongs in the
// other. Unlike that method, it does not open an index that is closed.
bool Controller::Answers(const std::string& cluster, std::string* why) const {
  std::shared_ptr<Watcher> watcher;
  {
    std::shared_lock lk(mu_);
    if (!indices_.count(cluster)) {
      if (why) *why = "index not found for cluster: " + cluster;
      return false;
    }
    auto [state, reason] = StateLocked(cluster);
    if (auto op = operations_.find(cluster);
        op != operations_.end() && op->second.Status == "in_progress")
      state = "building";
    if (state != "complete") {
      if (why) *why = state == "building" ? "the index is being built" : reason;
      return false;
    }
    if (auto w = watchers_.find(cluster); w != watchers_.end()) watcher = w->second;
  }
  if (!watcher) {
    if (why) *why = "the index does not follow the cluster: its watchers are not running";
    return false;
  }
  // The copied pointer keeps the watcher alive here even if another thread removes it from the map
  // after the lock is released.
  std::string error = watcher->GetSyncError();
  if (!error.empty()) {
    if (why) *why = std::move(error);
    return false;
  }
  return true;
}

}  // namespace zephranox::searchindex
