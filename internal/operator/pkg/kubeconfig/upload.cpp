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
zx::Result<SavedUpload> SaveUpload(const config::Paths& paths, const std::string& content,
                                   const std::string& sourceName) {
  auto dir = getZephraNoxConfigDir(paths);
  if (!dir) return dir.error();
  auto parsed = zx::kube::ParseKubeconfig(content);
  if (!parsed) return parsed.error().Wrap("failed to parse kubeconfig");

  SavedUpload saved;
  saved.config = std::move(*parsed);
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

// True when the persistence file's entry `name` is the one this context was loaded with.
bool SameEntry(const zx::kube::Kubeconfig& file, const std::string& name, const Context& context) {
  auto it = file.contexts.find(name);
  if (it == file.contexts.end() || !context.KubeContext) return false;
  if (it->second.cluster != context.KubeContext->cluster ||
      it->second.user != context.KubeContext->user)
    return false;
  auto cluster = file.clusters.find(it->second.cluster);
  const std::string server = context.Cluster ? context.Cluster->server : "";
  return cluster != file.clusters.end() && cluster->second.server == server;
}

// The source an upload folder was saved under: its "source" file, or for a folder of an older
// version that has none, its name "config_<source>_<date>_<time>" with the source as
// cleanFileName left it. Empty for a folder of neither kind.
std::string UploadSource(const fs::path& folder) {
  if (auto kept = zx::ReadFile((folder / kSourceFile).string())) return *kept;
  static const std::regex kFolder("config_(.+)_[0-9]{8}_[0-9]{6}");
  const std::string name = folder.filename().string();
  std::smatch m;
  if (!std::regex_match(name, m, kFolder)) return "";
  return m[1].str();
}

// A context's name and server, which tell an upload's entry in the persistence file.
std::string EntryOf(const Context& c) {
  return c.Name + '\n' + (c.Cluster ? c.Cluster->server : std::string());
}

// Files one context of an upload as "<source>-<name>", also when it carries a custom name; a
// zero ttl never expires. Answers the key.
zx::Result<std::string> FileUnderSource(ContextStore& store, const Context& c,
                                        const std::string& source, cache::Duration ttl) {
  auto copy = std::make_shared<Context>(c);
  copy->Name = source + "-" + c.Name;
  std::string key = copy->Name;
  if (zx::Status s = store.AddContextWithKeyAndTTL(copy, key, ttl); !s) return s.error();
  return key;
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
  std::lock_guard<std::mutex> guard(UploadsLock());
  auto saved = SaveUpload(paths, content, sourceName);
  if (!saved) return saved.error();
  return saved->path;
}

KubeconfigUploadResponse processKubeconfigContent(const config::Paths& paths,
                                                  const std::string& content,
                                                  const std::string& sourceName, long long ttlHours,
                                                  ContextStore& store) {
  KubeconfigUploadResponse out;
  if (std::string too_long =
          config::CheckLength("sourceName", sourceName, config::kSourceNameLimit);
      !too_long.empty()) {
    out.Message = "Invalid source name: " + too_long;
    return out;
  }
  std::lock_guard<std::mutex> guard(UploadsLock());
  auto saved = SaveUpload(paths, content, sourceName);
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

  // Every name the upload makes must be one the other routes take; else nothing is added.
  for (const auto& c : loaded.contexts) {
    const std::string name = sourceName + "-" + c.Name;
    if (std::string too_long =
            config::CheckLength("context name \"" + name + "\"", name, config::kContextNameLimit);
        !too_long.empty()) {
      UndoSave(*saved);
      out.Message =
          "Invalid context name: " + too_long + " (the source name, \"-\" and the context's name)";
      return out;
    }
  }

  const long long hours = std::min(ttlHours, kMaxTtlHours);
  const cache::Duration ttl = hours > 0 ? cache::Duration(std::chrono::hours(hours))
                                        : cache::Duration::zero();  // zero never expires
  std::vector<std::string> errors;
  for (const auto& c : loaded.contexts) {
    auto key = FileUnderSource(store, c, sourceName, ttl);
    if (!key) {
      errors.push_back("Failed to add context '" + c.Name + "': " + key.error().what());
      continue;
    }
    out.ContextsAdded.push_back(*key);
  }
  for (const auto& f : loaded.failures)
    errors.push_back("Context '" + f.ContextName + "': " + f.Error.what());

  out.Message =
      "Added " + std::to_string(out.ContextsAdded.size()) + " context(s), saved to " + saved->path;
  if (!errors.empty() && !out.ContextsAdded.empty())
    out.Message += " with " + std::to_string(errors.size()) + " error(s)";
  if (!errors.empty() && out.ContextsAdded.empty()) out.Message = "Failed to add any contexts";

  if (out.ContextsAdded.empty()) {
    // Nothing of a failed upload stays on disk, so nothing of it comes back at the next start.
    UndoSave(*saved);
  } else {
    auto dir = getZephraNoxConfigDir(paths);
    zx::Status merged = dir ? WriteToFile(*dir, saved->config) : zx::Status(dir.error());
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
  // Each upload's contexts, read once: they come back under "<source>-<name>", as the upload
  // filed them, and their entries merged into the persistence file stay out of the store.
  std::vector<std::pair<std::string, LoadResult>> loaded_uploads;
  std::set<std::string> held_by_uploads;  // the uploads' entries, by EntryOf
  if (uploads) {
    for (const auto& path : *uploads) {
      LoadResult loaded = LoadContextsFromFile(path, DynamicCluster);
      for (const auto& c : loaded.contexts) held_by_uploads.insert(EntryOf(c));
      loaded_uploads.emplace_back(path, std::move(loaded));
    }
  }

  auto persistence = defaultKubeConfigPersistenceFile(paths);
  if (!persistence) {
    Log(LevelError, {}, persistence.error(), "getting default kubeconfig persistence file");
  } else if (Exists(*persistence)) {
    LoadResult loaded = LoadContextsFromFile(*persistence, DynamicCluster);
    std::erase_if(loaded.contexts,
                  [&](const Context& c) { return held_by_uploads.count(EntryOf(c)) != 0; });
    if (zx::Status s = StoreLoadedContexts(store, loaded); !s)
      Log(LevelError, {}, s.error(), "loading dynamic kubeconfig from persistence file");
  }
  if (!uploads) {
    Log(LevelError, {}, uploads.error(), "listing uploaded kubeconfigs");
    return uploads.error();
  }
  for (const auto& [path, loaded] : loaded_uploads) {
    const std::string source = UploadSource(fs::path(path).parent_path());
    if (source.empty() || loaded.error) {
      // (A folder not named by an upload keeps the contexts' own names.)
      if (zx::Status s = StoreLoadedContexts(store, loaded); !s)
        Log(LevelError, {{"configPath", path}}, s.error(), "loading uploaded kubeconfig");
      continue;
    }
    std::vector<zx::Error> problems;
    for (const auto& c : loaded.contexts)
      if (auto key = FileUnderSource(store, c, source, cache::Duration::zero()); !key)
        problems.push_back(key.error());
    for (const auto& f : loaded.failures)
      problems.push_back(zx::Error("error in context " + f.ContextName + ": " + f.Error.what()));
    if (auto joined = JoinErrors(problems))
      Log(LevelError, {{"configPath", path}}, *joined, "loading uploaded kubeconfig");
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

zx::Status cleanupImportedContextFiles(const config::Paths& paths, const std::string& key,
                                       const Context& context) {
  if (context.OriginFile.empty()) return zx::Ok();
  auto dir = getZephraNoxConfigDir(paths);
  if (!dir) return dir.error();
  const std::string persistence = *dir + "/config";
  const std::string name = context.OriginalName.empty() ? context.Name : context.OriginalName;
  const fs::path origin = fs::path(context.OriginFile).lexically_normal();
  const fs::path folder = origin.parent_path();
  const bool is_persistence = origin == fs::path(persistence).lexically_normal();
  const bool is_upload = !is_persistence && origin.filename() == "config" &&
                         folder.parent_path() == fs::path(*dir).lexically_normal() &&
                         StartsWith(folder.filename().string(), "config_");
  if (!is_persistence && !is_upload) return zx::Ok();  // not one of the uploads

  std::lock_guard<std::mutex> guard(UploadsLock());
  // The persistence file's entry, when it is this context's.
  if (Exists(persistence)) {
    auto file = zx::kube::LoadKubeconfigFile(persistence);
    if (file && (is_persistence || SameEntry(*file, name, context))) {
      Log(LevelInfo, {{"contextName", key}, {"persistenceFile", persistence}}, nullptr,
          "Removing context from persistence file");
      if (zx::Status s = RemoveContextFromFile(name, persistence); !s) {
        Log(LevelWarn, {{"contextName", key}}, s.error(), "failed to remove from persistence file");
      } else {
        Log(LevelInfo, {{"contextName", key}}, nullptr,
            "Successfully removed from persistence file");
      }
    }
  }
  if (is_persistence || !Exists(origin.string())) return zx::Ok();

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

}  // namespace zephranox::kubeconfig
