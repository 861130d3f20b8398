#include "pkg/kubeconfig/upload.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include <boost/json/array.hpp>

#include "pkg/config/name_limits.h"
#include "pkg/config/settings_edit.h"
#include "pkg/kubeconfig/errors.h"
#include "pkg/kubeconfig/loader.h"
#include "pkg/kubeconfig/write.h"
#include "pkg/logger/logger.h"
#include "zx/base/atomic_file.h"
#include "zx/kube/kubeconfig.h"

namespace zephranox::kubeconfig {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using logger::LevelError;
using logger::LevelInfo;
using logger::LevelWarn;
using logger::Log;

// An upload's ttl is capped so that its expiry in nanoseconds cannot overflow (about 114 years).
constexpr long long kMaxTtlHours = 1'000'000;

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The local time as 20250314_093005.
std::string Stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// Entry names of a folder in name order.
zx::Result<std::vector<std::string>> ListNames(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec);
  if (ec) return zx::Error("open " + dir + ": " + ec.message());
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The file beside an upload's "config" that keeps its source name as the upload gave it.
constexpr const char* kSourceFile = "source";
// The most bytes of the cleaned source name in an upload folder's name, so that the name, with
// "config_", the stamp and a number, stays within a file name's 255 bytes.
constexpr std::size_t kFolderSourceBytes = 200;

// The source as it goes into a folder name: cleanFileName, control bytes also "_", cut to
// kFolderSourceBytes at a character's start.
std::string FolderPart(const std::string& sourceName) {
  std::string out = cleanFileName(sourceName);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  if (out.size() > kFolderSourceBytes) {
    std::size_t end = kFolderSourceBytes;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    out.resize(end);
  }
  return out;
}

// What a save did, so that a failed upload can be undone.
struct SavedUpload {
  std::string path;  // the folder's "config"
  std::string folder;
  zx::kube::Kubeconfig config;
};

// Each upload gets a folder of its own, "config_<source>_<stamp>", or with "_002", "_003", ...
// when other uploads of the source took that name within the same second. The source name is kept
// as given in the folder's "source", written before its "config".
zx::Result<SavedUpload> SaveUpload(const config::Paths& paths, zx::kube::Kubeconfig config,
                                   const std::string& sourceName) {
  auto dir = getZephraNoxConfigDir(paths);
  if (!dir) return dir.error();

  SavedUpload saved;
  saved.config = std::move(config);
  const std::string base = *dir + "/config_" + FolderPart(sourceName) + "_" + Stamp();
  for (int n = 1;; ++n) {
    char number[8];
    std::snprintf(number, sizeof number, "_%03d", n);  // in name order as made
    saved.folder = n == 1 ? base : base + number;
    if (::mkdir(saved.folder.c_str(), 0700) == 0) break;
    if (errno != EEXIST || n >= 1000)
      return zx::Error("failed to create source directory: mkdir " + saved.folder + ": " +
                       std::strerror(errno));
  }
  saved.path = saved.folder + "/config";
  zx::Status s = zx::WriteFileAtomic(saved.folder + "/" + kSourceFile, sourceName,
                                     zx::AtomicWriteOptions{0600});
  if (s) s = WriteToFile(saved.folder, saved.config);
  if (!s) {
    std::error_code ec;
    fs::remove_all(saved.folder, ec);
    return s.error().Wrap("failed to write kubeconfig file");
  }
  return saved;
}

// Takes the upload folder away again.
void UndoSave(const SavedUpload& saved) {
  std::error_code ec;
  fs::remove_all(saved.folder, ec);
}

// The source an upload folder was saved under: its "source" file, or for a folder of an older
// version that has none, its name "config_<source>_<date>_<time>", perhaps with a number, with the
// source as cleanFileName left it. Empty for a folder of neither kind.
std::string UploadSource(const fs::path& folder) {
  if (auto kept = zx::ReadFile((folder / kSourceFile).string())) return *kept;
  static const std::regex kFolder("config_(.+)_[0-9]{8}_[0-9]{6}(_[0-9]{3})?");
  const std::string name = folder.filename().string();
  std::smatch m;
  if (!std::regex_match(name, m, kFolder)) return "";
  return m[1].str();
}

// The custom name a context entry carries in its zephranox_info extension, "" for none.
std::string CustomNameOf(const zx::kube::ContextEntry& entry) {
  const auto* ext = entry.extensions.if_contains(kInfoExtension);
  if (ext == nullptr) return "";
  auto custom = DecodeCustomObject(*ext);
  return custom ? custom->CustomName : "";
}

// Gives the context entry the custom name `key`, keeping the extension's other members.
void SetCustomName(zx::kube::ContextEntry& entry, const std::string& key) {
  json::value& ext = entry.extensions[kInfoExtension];
  if (!ext.is_object()) ext = json::object{};
  ext.get_object()["customName"] = key;
}

// `wanted` when it is free, else the first free of "<wanted>-2", "<wanted>-3", ...
std::string FreeKey(const std::string& wanted,
                    const std::function<bool(const std::string&)>& taken) {
  if (!taken(wanted)) return wanted;
  for (int n = 2;; ++n) {
    std::string key = wanted + "-" + std::to_string(n);
    if (!taken(key)) return key;
  }
}

// The persistence file keeps every uploaded context under its store key, with a cluster and a
// user of the same name that no other context names: whatever names the uploads share, each of
// its contexts reaches its own upload's cluster with its own upload's credentials, for kubectl
// as for the service, and its entry can be removed or renamed alone.
bool IsOwnEntry(const zx::kube::Kubeconfig& file, const std::string& key) {
  auto it = file.contexts.find(key);
  return it != file.contexts.end() && it->second.cluster == key && it->second.user == key &&
         file.clusters.count(key) != 0 && file.users.count(key) != 0;
}

// Adds the context filed under `key` to `file` as its own entry (see IsOwnEntry).
void AddOwnEntry(zx::kube::Kubeconfig& file, const std::string& key, const Context& c) {
  zx::kube::ContextEntry entry = c.KubeContext ? *c.KubeContext : zx::kube::ContextEntry{};
  entry.cluster = key;
  entry.user = key;
  SetCustomName(entry, key);
  file.clusters[key] = c.Cluster ? *c.Cluster : zx::kube::Cluster{};
  file.users[key] = c.AuthInfo ? *c.AuthInfo : zx::kube::AuthInfo{};
  file.contexts[key] = std::move(entry);
}

// Removes the own entry `key` from `file`; false when it holds none.
bool RemoveOwnEntry(zx::kube::Kubeconfig& file, const std::string& key) {
  if (!IsOwnEntry(file, key)) return false;
  file.contexts.erase(key);
  file.clusters.erase(key);
  file.users.erase(key);
  if (file.current_context == key) file.current_context.clear();
  return true;
}

// The record filed under `key`: Name and custom name are the key.
ContextPtr Filed(const Context& c, const std::string& key) {
  auto copy = std::make_shared<Context>(c);
  copy->Name = key;
  if (copy->KubeContext) SetCustomName(*copy->KubeContext, key);
  return copy;
}

// A source name the folder's "source" file and the store keys can carry: no control character.
std::string CheckSourceCharacters(const std::string& source) {
  for (unsigned char ch : source)
    if (ch < 0x20 || ch == 0x7f) return "sourceName holds a control character";
  return {};
}

}  // namespace

json::object ToJson(const KubeconfigUploadResponse& r) {
  json::object out;
  out["success"] = r.Success;
  out["message"] = r.Message;
  auto list = [](const std::vector<std::string>& items) {
    json::array a;
    for (const auto& s : items) a.push_back(json::string(s));
    return a;
  };
  if (!r.ContextsAdded.empty()) out["contextsAdded"] = list(r.ContextsAdded);
  if (!r.Errors.empty()) out["errors"] = list(r.Errors);
  if (!r.FilePath.empty()) out["filePath"] = r.FilePath;
  return out;
}

std::mutex& UploadsLock() {
  static std::mutex mu;
  return mu;
}

zx::Result<std::string> getZephraNoxConfigDir(const config::Paths& paths) {
  if (paths.UploadsDir.empty())
    return zx::Error("$HOME is not defined").Wrap("failed to get user home directory");
  // The settings folder keeps its own mode (0755) when this is the first to create it; the
  // uploads folder itself, which holds credentials, is 0700.
  const std::string& dir = paths.UploadsDir;
  zx::Status made = zx::MakeDirs(paths.Home + "/.zephranox", 0755);
  if (made) made = zx::MakeDirs(dir, 0700);
  if (!made) return made.error().Wrap("failed to create kubeconfig directory");
  return dir;
}

zx::Result<std::string> defaultKubeConfigPersistenceFile(const config::Paths& paths) {
  auto dir = getZephraNoxConfigDir(paths);
  if (!dir) return dir.error();
  return *dir + "/config";
}

std::string cleanFileName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (std::strchr(" /\\:*?\"<>|", c) != nullptr && c != '\0') c = '_';
  }
  return out;
}

zx::Result<std::string> saveKubeconfigUsingExistingInfra(const config::Paths& paths,
                                                         const std::string& content,
                                                         const std::string& sourceName) {
  auto parsed = zx::kube::ParseKubeconfig(content);
  if (!parsed) return parsed.error().Wrap("failed to parse kubeconfig");
  std::lock_guard<std::mutex> guard(UploadsLock());
  auto saved = SaveUpload(paths, std::move(*parsed), sourceName);
  if (!saved) return saved.error();
  return saved->path;
}

KubeconfigUploadResponse processKubeconfigContent(const config::Paths& paths,
                                                  const std::string& content,
                                                  const std::string& sourceName, long long ttlHours,
                                                  ContextStore& store) {
  KubeconfigUploadResponse out;
  std::string bad_source = config::CheckLength("sourceName", sourceName, config::kSourceNameLimit);
  if (bad_source.empty()) bad_source = CheckSourceCharacters(sourceName);
  if (!bad_source.empty()) {
    out.Message = "Invalid source name: " + bad_source;
    return out;
  }
  auto parsed = zx::kube::ParseKubeconfig(content);
  if (!parsed) {
    out.Message = "Failed to save kubeconfig file: " +
                  parsed.error().Wrap("failed to parse kubeconfig").what();
    return out;
  }
  std::lock_guard<std::mutex> guard(UploadsLock());
  auto dir = getZephraNoxConfigDir(paths);
  if (!dir) {
    out.Message = "Failed to save kubeconfig file: " + dir.error().what();
    return out;
  }
  const std::string persistence = *dir + "/config";
  zx::kube::Kubeconfig persisted;
  if (Exists(persistence)) {
    auto loaded = zx::kube::LoadKubeconfigFile(persistence);
    if (!loaded) {
      out.ServiceFault = true;
      out.Message = "Failed to save to main persistence file: " +
                    loaded.error().Wrap("failed to load merged kubeconfig").what();
      return out;
    }
    persisted = std::move(*loaded);
  }

  // Each context's key: "<source>-<name>" in the key form, or, when another context (of this
  // upload, of an earlier one, of any file) holds that, the first free "<source>-<name>-<n>".
  // The key is kept as the context's custom name in the upload's file, so that it comes back
  // after a restart whatever other uploads come or go.
  const std::string prefix = makeDNSFriendly(sourceName) + "-";
  std::set<std::string> chosen;
  auto taken = [&](const std::string& key) {
    return chosen.count(key) != 0 || persisted.contexts.count(key) != 0 ||
           store.GetContext(key).ok();
  };
  std::vector<std::string> renamed;  // "<wanted>" as "<key>"
  for (auto& [name, entry] : parsed->contexts) {
    const std::string wanted = prefix + makeDNSFriendly(name);
    const std::string key = FreeKey(wanted, taken);
    if (std::string too_long =
            config::CheckLength("context name \"" + key + "\"", key, config::kContextNameLimit);
        !too_long.empty()) {
      out.Message =
          "Invalid context name: " + too_long + " (the source name, \"-\" and the context's name)";
      return out;
    }
    if (key != wanted) renamed.push_back("\"" + wanted + "\" as \"" + key + "\"");
    chosen.insert(key);
    SetCustomName(entry, key);
  }

  auto saved = SaveUpload(paths, std::move(*parsed), sourceName);
  if (!saved) {
    out.Message = "Failed to save kubeconfig file: " + saved.error().what();
    return out;
  }
  LoadResult loaded = LoadContextsFromFile(saved->path, DynamicCluster);
  if (loaded.error) {
    UndoSave(*saved);
    out.Message = "Failed to load contexts from kubeconfig: " + loaded.error->what();
    return out;
  }

  const long long hours = std::min(ttlHours, kMaxTtlHours);
  const cache::Duration ttl = hours > 0 ? cache::Duration(std::chrono::hours(hours))
                                        : cache::Duration::zero();  // zero never expires
  std::vector<std::string> errors;
  zx::kube::Kubeconfig own;  // what goes into the persistence file
  for (const auto& c : loaded.contexts) {
    auto key = c.StoreKey();
    zx::Status filed =
        key ? store.AddContextWithKeyAndTTL(Filed(c, *key), *key, ttl) : zx::Status(key.error());
    if (!filed) {
      errors.push_back("Failed to add context '" + c.Name + "': " + filed.error().what());
      continue;
    }
    AddOwnEntry(own, *key, c);
    out.ContextsAdded.push_back(*key);
  }
  for (const auto& f : loaded.failures)
    errors.push_back("Context '" + f.ContextName + "': " + f.Error.what());

  out.Message =
      "Added " + std::to_string(out.ContextsAdded.size()) + " context(s), saved to " + saved->path;
  if (!errors.empty() && !out.ContextsAdded.empty())
    out.Message += " with " + std::to_string(errors.size()) + " error(s)";
  if (!errors.empty() && out.ContextsAdded.empty()) out.Message = "Failed to add any contexts";
  if (!renamed.empty() && !out.ContextsAdded.empty()) {
    out.Message += "; names already in use, added under others: ";
    for (std::size_t i = 0; i < renamed.size(); ++i)
      out.Message += (i == 0 ? "" : ", ") + renamed[i];
  }

  if (out.ContextsAdded.empty()) {
    // Nothing of a failed upload stays on disk, so nothing of it comes back at the next start.
    UndoSave(*saved);
  } else {
    zx::Status merged = WriteToFile(*dir, own);
    if (!merged) {
      // The upload is taken back whole, so that the failure reply is the whole truth.
      Log(LevelError, {}, merged.error(), "failed to save to main persistence file");
      for (const auto& key : out.ContextsAdded) (void)store.RemoveContext(key);
      UndoSave(*saved);
      KubeconfigUploadResponse failed;
      failed.ServiceFault = true;
      failed.Message = "Failed to save to main persistence file: " + merged.error().what();
      return failed;
    }
  }
  out.Success = !out.ContextsAdded.empty();
  out.Errors = std::move(errors);
  out.FilePath = saved->path;
  return out;
}

zx::Result<std::vector<std::string>> ListUploadedKubeconfigs(const config::Paths& paths) {
  auto dir = getZephraNoxConfigDir(paths);
  if (!dir) return dir.error();
  auto names = ListNames(*dir);
  if (!names) return names.error().Wrap("failed to read kubeconfig directory");
  std::vector<std::string> out;
  for (const auto& name : *names) {
    const std::string folder = *dir + "/" + name;
    if (!StartsWith(name, "config_") || !IsDir(folder)) continue;
    if (Exists(folder + "/config")) out.push_back(folder + "/config");
  }
  return out;
}

zx::Status LoadUploadedKubeconfigs(const config::Paths& paths, ContextStore& store) {
  std::lock_guard<std::mutex> guard(UploadsLock());
  auto uploads = ListUploadedKubeconfigs(paths);
  if (!uploads) {
    Log(LevelError, {}, uploads.error(), "listing uploaded kubeconfigs");
    return uploads.error();
  }
  const std::string persistence = paths.UploadsDir + "/config";

  // Each upload's contexts under the keys kept in its file; then the contexts of an older
  // version's folder, which kept none, as that version filed them, "<source>-<name>". A key
  // another context holds by then gets a free one. Keys given here are written into the folder's
  // file, so that the name seen now is the one seen after the next start.
  struct Upload {
    std::string path;
    std::string source;
    LoadResult loaded;
    std::map<std::string, std::string> recorded;  // name in the file -> key to keep there
    std::vector<zx::Error> problems;
  };
  std::vector<Upload> all;
  for (const auto& path : *uploads) {
    LoadResult loaded = LoadContextsFromFile(path, DynamicCluster);
    if (loaded.error) {
      Log(LevelError, {{"configPath", path}}, *loaded.error, "loading uploaded kubeconfig");
      continue;
    }
    all.push_back({path, UploadSource(fs::path(path).parent_path()), std::move(loaded), {}, {}});
  }
  std::set<std::string> held;   // the keys of the uploads' contexts
  std::set<std::string> moved;  // kept keys another context took, so given up by their uploads
  zx::kube::Kubeconfig wanted;  // the persistence file as the uploads make it
  for (const bool kept_key : {true, false}) {
    for (auto& u : all) {
      auto taken = [&](const std::string& key) {
        if (held.count(key) != 0) return true;
        auto other = store.GetContext(key);
        return other.ok() && (*other)->OriginFile != u.path;  // the same file as an external path
      };
      for (const auto& c : u.loaded.contexts) {
        const std::string custom = c.KubeContext ? CustomNameOf(*c.KubeContext) : "";
        if (custom.empty() == kept_key) continue;
        std::string key = !custom.empty()    ? custom
                          : u.source.empty() ? c.Name
                                             : u.source + "-" + c.Name;
        key = FreeKey(key, taken);
        if (key != custom) u.recorded[c.OriginalName] = key;
        if (!custom.empty() && key != custom) moved.insert(custom);
        if (zx::Status s =
                store.AddContextWithKeyAndTTL(Filed(c, key), key, cache::Duration::zero());
            !s) {
          u.problems.push_back(s.error());
          continue;
        }
        held.insert(key);
        AddOwnEntry(wanted, key, c);
      }
    }
  }
  for (auto& u : all) {
    for (const auto& f : u.loaded.failures)
      u.problems.push_back(zx::Error("error in context " + f.ContextName + ": " + f.Error.what()));
    if (auto joined = JoinErrors(u.problems))
      Log(LevelError, {{"configPath", u.path}}, *joined, "loading uploaded kubeconfig");
    if (u.recorded.empty()) continue;
    zx::Status kept = ChangeKubeconfigFile(u.path, [&](zx::kube::Kubeconfig& file) {
      for (const auto& [name, key] : u.recorded)
        if (auto it = file.contexts.find(name); it != file.contexts.end())
          SetCustomName(it->second, key);
      return zx::Ok();
    });
    if (!kept)
      Log(LevelWarn, {{"configPath", u.path}}, kept.error(), "keeping uploaded context names");
  }

  // The persistence file: its own entries that no upload holds stay and are listed (an upload
  // folder removed by hand); an entry of an older version, merged under the names the upload's
  // file used and so perhaps joined with another upload's cluster or user, is dropped, since
  // every upload it could have come from is loaded from its own folder.
  std::set<std::string> orphans;
  if (Exists(persistence)) {
    auto file = zx::kube::LoadKubeconfigFile(persistence);
    if (!file) {
      Log(LevelError, {{"persistenceFile", persistence}}, file.error(),
          "loading dynamic kubeconfig from persistence file");
    } else {
      for (const auto& [name, entry] : file->contexts) {
        if (held.count(name) != 0) continue;
        // The entry an upload kept under a key it has just given up is that upload's: it must
        // not come back as a context of its own once the key's new holder is gone.
        if (moved.count(name) != 0) {
          Log(LevelInfo, {{"contextName", name}, {"persistenceFile", persistence}}, nullptr,
              "dropping the persistence file's entry of a key its upload gave up");
          continue;
        }
        if (!IsOwnEntry(*file, name) || CustomNameOf(entry) != name) {
          Log(LevelWarn, {{"contextName", name}, {"persistenceFile", persistence}}, nullptr,
              "dropping merged entry of an older version from the persistence file");
          continue;
        }
        if (auto other = store.GetContext(name); other.ok()) {
          Log(LevelWarn, {{"contextName", name}, {"persistenceFile", persistence}}, nullptr,
              "persistence file entry not loaded: its name is taken");
        } else {
          orphans.insert(name);
        }
        wanted.clusters[name] = file->clusters.at(name);
        wanted.users[name] = file->users.at(name);
        wanted.contexts[name] = entry;
      }
      if (zx::kube::KubeconfigToYaml(wanted) != zx::kube::KubeconfigToYaml(*file)) {
        if (zx::Status s = WriteKubeconfigLocked(persistence, wanted); !s)
          Log(LevelError, {{"persistenceFile", persistence}}, s.error(),
              "rewriting the persistence file");
      }
    }
  }
  if (!orphans.empty()) {
    LoadResult loaded = LoadContextsFromFile(persistence, DynamicCluster);
    std::erase_if(loaded.contexts, [&](const Context& c) {
      auto key = c.StoreKey();
      return !key || orphans.count(*key) == 0;
    });
    loaded.failures.clear();
    if (zx::Status s = StoreLoadedContexts(store, loaded); !s)
      Log(LevelError, {}, s.error(), "loading dynamic kubeconfig from persistence file");
  }
  return zx::Ok();
}

void RemoveUnfinishedKubeconfigWrites(const config::Paths& paths, const std::string& kubeConfigs) {
  std::vector<std::string> files = SplitPaths(kubeConfigs);
  if (!paths.DefaultKubeconfig.empty()) files.push_back(paths.DefaultKubeconfig);
  if (auto persistence = defaultKubeConfigPersistenceFile(paths)) files.push_back(*persistence);
  // Every upload folder, also one whose first write never finished and so holds no "config"
  // yet: only its lock and temporaries, or nothing at all.
  std::vector<std::string> folders;
  if (!paths.UploadsDir.empty()) {
    if (auto names = ListNames(paths.UploadsDir)) {
      for (const auto& name : *names) {
        const std::string folder = paths.UploadsDir + "/" + name;
        struct stat st {};
        if (!StartsWith(name, "config_") || ::lstat(folder.c_str(), &st) != 0 ||
            !S_ISDIR(st.st_mode))
          continue;
        folders.push_back(folder);
        files.push_back(folder + "/config");
        files.push_back(folder + "/" + kSourceFile);
      }
    }
  }
  RemoveUnfinishedWrites(files);
  // A folder left empty, or holding only its source name, held nothing but what a cut-short
  // upload left (rmdir keeps any other).
  std::lock_guard<std::mutex> guard(UploadsLock());
  for (const auto& folder : folders) {
    if (!Exists(folder + "/config")) ::unlink((folder + "/" + kSourceFile).c_str());
    if (::rmdir(folder.c_str()) == 0)
      Log(LevelInfo, {{"folder", folder}}, nullptr,
          "removed upload folder of an unfinished upload");
  }
}

FolderScan scanFolderForKubeconfigs(const std::string& folderPath) {
  FolderScan out;
  std::error_code ec;
  fs::directory_iterator it(folderPath, ec);
  if (ec) {
    out.errors.push_back("Failed to read directory: open " + folderPath + ": " + ec.message());
    return out;
  }
  std::vector<fs::path> files;
  for (const auto& entry : it) {
    std::error_code sec;
    if (entry.symlink_status(sec).type() == fs::file_type::directory) continue;
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    LoadResult loaded = LoadContextsFromFile(file.string(), KubeConfig);
    if (loaded.error || loaded.contexts.empty()) continue;
    out.validFiles.push_back(file.string());
    out.contextCount += static_cast<int>(loaded.contexts.size());
  }
  return out;
}

bool contextExistsInFile(const std::string& configPath, const std::string& contextName) {
  auto loaded = zx::kube::LoadKubeconfigFile(configPath);
  if (!loaded) return false;
  if (loaded->contexts.count(contextName) != 0) return true;
  auto after_dash = [](const std::string& s) -> std::optional<std::string> {
    auto dash = s.find('-');
    if (dash == std::string::npos) return std::nullopt;
    return s.substr(dash + 1);
  };
  const auto wanted_tail = after_dash(contextName);
  for (const auto& [name, entry] : loaded->contexts) {
    if (auto tail = after_dash(name); tail && *tail == contextName) return true;
    if (wanted_tail && *wanted_tail == name) return true;
  }
  return false;
}

std::string findDynamicClusterKubeconfigPath(const config::Paths& paths,
                                             const std::string& contextName) {
  const std::string dir =
      paths.UploadsDir.empty() ? "/unknown/.zephranox/kubeconfig" : paths.UploadsDir;
  if (!IsDir(dir)) return "";
  auto names = ListNames(dir);
  if (!names) return "";
  for (const auto& name : *names) {
    const std::string folder = dir + "/" + name;
    if (!StartsWith(name, "config_") || !IsDir(folder)) continue;
    if (contextExistsInFile(folder + "/config", contextName)) return folder + "/config";
  }
  if (contextExistsInFile(dir + "/config", contextName)) return dir + "/config";
  return "";
}

namespace {

// Where an imported context's files are: the persistence file, and the upload's own file when it
// came from an upload folder. Neither for a context of no upload (external paths, headers).
struct UploadFiles {
  std::string persistence;
  fs::path origin;
  bool is_persistence = false;
  bool is_upload = false;
};

zx::Result<UploadFiles> FilesOf(const config::Paths& paths, const Context& context) {
  UploadFiles out;
  if (context.OriginFile.empty()) return out;
  auto dir = getZephraNoxConfigDir(paths);
  if (!dir) return dir.error();
  out.persistence = *dir + "/config";
  out.origin = fs::path(context.OriginFile).lexically_normal();
  const fs::path folder = out.origin.parent_path();
  out.is_persistence = out.origin == fs::path(out.persistence).lexically_normal();
  out.is_upload = !out.is_persistence && out.origin.filename() == "config" &&
                  folder.parent_path() == fs::path(*dir).lexically_normal() &&
                  StartsWith(folder.filename().string(), "config_");
  return out;
}

}  // namespace

zx::Status cleanupImportedContextFiles(const config::Paths& paths, const std::string& key,
                                       const Context& context) {
  auto files = FilesOf(paths, context);
  if (!files) return files.error();
  if (!files->is_persistence && !files->is_upload) return zx::Ok();  // not one of the uploads
  const std::string name = context.OriginalName.empty() ? context.Name : context.OriginalName;
  const fs::path& origin = files->origin;
  const fs::path folder = origin.parent_path();

  std::lock_guard<std::mutex> guard(UploadsLock());
  // The persistence file's own entry of the context first: should the service stop before the
  // upload's folder is gone, the context comes back from there whole, never from the
  // persistence file alone.
  if (Exists(files->persistence)) {
    zx::Status s = ChangeKubeconfigFile(files->persistence, [&](zx::kube::Kubeconfig& file) {
      (void)RemoveOwnEntry(file, key);
      return zx::Ok();
    });
    if (!s) return s.error().Wrap("failed to remove from persistence file");
    Log(LevelInfo, {{"contextName", key}, {"persistenceFile", files->persistence}}, nullptr,
        "Removed context from persistence file");
  }
  if (files->is_persistence || !Exists(origin.string())) return zx::Ok();

  auto upload = zx::kube::LoadKubeconfigFile(origin.string());
  if (!upload) return upload.error().Wrap("failed to load kubeconfig file");
  if (upload->contexts.size() == 1 && upload->contexts.count(name) == 1) {
    Log(LevelInfo, {{"contextName", key}, {"directory", folder.string()}}, nullptr,
        "Removing kubeconfig directory");
    zx::Status cleaned = config::RemoveExternalPathFromSettings(paths, origin.string());
    if (!cleaned)
      Log(LevelWarn, {{"contextName", key}, {"configPath", origin.string()}}, cleaned.error(),
          "Failed to remove path from settings.json");
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return zx::Error("failed to remove kubeconfig directory: " + ec.message());
    return zx::Ok();
  }
  Log(LevelInfo, {{"contextName", key}, {"configPath", origin.string()}}, nullptr,
      "Removing context from config file");
  return RemoveContextFromFile(name, origin.string());
}

zx::Result<bool> RenameUploadedContextFiles(const config::Paths& paths, const std::string& key,
                                            const std::string& newKey, const Context& context) {
  auto files = FilesOf(paths, context);
  if (!files) return files.error();
  if (!files->is_persistence && !files->is_upload) return false;
  const std::string name = context.OriginalName.empty() ? context.Name : context.OriginalName;

  std::lock_guard<std::mutex> guard(UploadsLock());
  if (files->is_upload) {
    zx::Status s = ChangeKubeconfigFile(files->origin.string(), [&](zx::kube::Kubeconfig& file) {
      auto it = file.contexts.find(name);
      if (it == file.contexts.end())
        return zx::Status(zx::Error("context not found in kubeconfig"));
      SetCustomName(it->second, newKey);
      return zx::Ok();
    });
    if (!s) return s.error().Wrap("failed to rename in uploaded kubeconfig");
  }
  if (!Exists(files->persistence)) return true;
  zx::Status s = ChangeKubeconfigFile(files->persistence, [&](zx::kube::Kubeconfig& file) {
    if (file.contexts.count(newKey) != 0 || file.clusters.count(newKey) != 0 ||
        file.users.count(newKey) != 0)
      return zx::Status(zx::Error("new context name already exists in persistence file"));
    if (!IsOwnEntry(file, key)) return zx::Ok();
    zx::kube::ContextEntry entry = std::move(file.contexts.at(key));
    zx::kube::Cluster cluster = std::move(file.clusters.at(key));
    zx::kube::AuthInfo user = std::move(file.users.at(key));
    file.contexts.erase(key);
    file.clusters.erase(key);
    file.users.erase(key);
    if (file.current_context == key) file.current_context = newKey;
    entry.cluster = newKey;
    entry.user = newKey;
    SetCustomName(entry, newKey);
    file.contexts[newKey] = std::move(entry);
    file.clusters[newKey] = std::move(cluster);
    file.users[newKey] = std::move(user);
    return zx::Ok();
  });
  if (!s) {
    if (files->is_upload)  // the upload's file goes back to the old key
      (void)ChangeKubeconfigFile(files->origin.string(), [&](zx::kube::Kubeconfig& file) {
        if (auto it = file.contexts.find(name); it != file.contexts.end())
          SetCustomName(it->second, key);
        return zx::Ok();
      });
    return s.error().Wrap("failed to rename in persistence file");
  }
  return true;
}

}  // namespace zephranox::kubeconfig
