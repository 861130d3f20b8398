/*
 * Stores workspaces by rewriting one JSON file. The operations of WorkspaceManager take the lock
 * from FileMutex, load the whole file through ReadWhole and DecodeWorkspaceData, find a record by
 * name, and pass the whole structure to saveData when they change something. Refusals return
 * before saveData, so the file stays as it was. Failures on the file carry code kIo and unknown
 * workspaces kNotFound. Reading goes through the schemas and writing through the ToJson functions,
 * so a new field has to be added to both or the next write drops it.
 */
#include "pkg/workspace/workspace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "config/watcher_config.h"
#include "zx/base/atomic_file.h"
#include "zx/base/json.h"
#include "zx/base/json_binding.h"

namespace zephranox::workspace {
namespace {

namespace json = boost::json;

// Guards workspace.json in the whole process, from the read of an operation to the end of its
// write, whichever manager runs it: two operations never interleave, so none loses the other's
// change.
std::mutex& FileMutex() {
  // The mutex is not recursive: code that holds it must not call another locking operation, on
  // this manager or on another one.
  static std::mutex mu;
  return mu;
}

// Puts the failed step in front of the cause and sets the code that IsFileError tests. Decoding
// errors pass through here too, so broken content counts as a file error.
zx::Error FileError(std::string step, zx::Error cause) {
  return zx::Error(std::move(step), std::move(cause)).WithCode(zx::ErrorCode::kIo);
}

std::string Errno(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// Reads the whole file, telling a failure to open it from a failure to read it.
zx::Result<std::string> ReadWhole(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of a program that another thread may start meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return FileError("failed to open workspace file", zx::Error(Errno("open", path, errno)));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    // A folder at this path opens read-only without an error and fails only here.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return FileError("failed to read workspace file", zx::Error(Errno("read", path, err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

const zx::JsonSchema<WorkspaceData>& DataSchema() {
  // Built at the first call and shared from then on; C++ makes this initialisation thread-safe.
  static const auto schema =
      zx::JsonSchema<WorkspaceData>().Field("workspaces", &WorkspaceData::Workspaces);
  return schema;
}

// Gives the position of the first match or -1. Names are kept unique on creation and rename, but a
// file edited by hand may hold duplicates, and then the first one is used.
template <typename T, typename Pred>
int IndexOf(const std::vector<T>& items, Pred pred) {
  for (size_t i = 0; i < items.size(); ++i)
    if (pred(items[i])) return static_cast<int>(i);
  return -1;
}

int WorkspaceIndex(const WorkspaceData& d, const std::string& name) {
  // A null list holds no match, so an index of 0 or more also proves that Workspaces is set.
  // Callers dereference it on that ground.
  if (!d.Workspaces) return -1;
  return IndexOf(*d.Workspaces, [&](const Workspace& w) { return w.Name == name; });
}

zx::Error NotFound(const std::string& name) {
  return zx::Error("workspace '" + name + "' not found").WithCode(zx::ErrorCode::kNotFound);
}

// Explicit ranges do not depend on the locale. The bytes of a non-ASCII UTF-8 letter fall outside
// all of them, so such a letter is refused.
bool AsciiNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

const zx::JsonSchema<ClusterInfo>& ClusterInfo::Schema() {
  static const auto schema = zx::JsonSchema<ClusterInfo>()
                                 .Field("name", &ClusterInfo::Name)
                                 .Field("context", &ClusterInfo::Context)
                                 .Field("server", &ClusterInfo::Server);
  return schema;
}

const zx::JsonSchema<Workspace>& Workspace::Schema() {
  static const auto schema = zx::JsonSchema<Workspace>()
                                 .Field("name", &Workspace::Name)
                                 .Field("description", &Workspace::Description)
                                 .Field("clusters", &Workspace::Clusters);
  return schema;
}

json::value ToJson(const ClusterInfo& c) {
  // Boost.JSON objects keep insertion order and the file is written as stored, so the order of
  // these assignments is the order in the file.
  json::object o;
  o["name"] = c.Name;
  o["context"] = c.Context;
  o["server"] = c.Server;
  return o;
}

json::value ToJson(const Workspace& w) {
  json::object o;
  o["name"] = w.Name;
  if (!w.Description.empty()) o["description"] = w.Description;
  // Null and an empty list stay distinct, so a record that nobody changed keeps its form when the
  // file is rewritten for another one.
  if (w.Clusters) {
    json::array list;
    for (const auto& c : *w.Clusters) list.push_back(ToJson(c));
    o["clusters"] = std::move(list);
  } else {
    o["clusters"] = nullptr;
  }
  return o;
}

json::value ToJson(const WorkspaceData& d) {
  json::object o;
  if (d.Workspaces) {
    json::array list;
    for (const auto& w : *d.Workspaces) list.push_back(ToJson(w));
    o["workspaces"] = std::move(list);
  } else {
    o["workspaces"] = nullptr;
  }
  return o;
}

std::string EncodeWorkspaceData(const WorkspaceData& d) {
  return zx::SerializeJsonIndented(ToJson(d), zx::JsonOrder::kAsStored) + "\n";
}

zx::Result<WorkspaceData> DecodeWorkspaceData(const std::string& text) {
  WorkspaceData out;
  // Has to come before the parser, which refuses empty text. The list is set but empty here, while
  // a null document below leaves it unset.
  if (text.empty()) {
    out.Workspaces.emplace();
    return out;
  }
  zx::Result<json::value> doc = zx::ParseJson(text);
  if (!doc) return FileError("failed to unmarshal workspace data", doc.error());
  if (doc->is_null()) return out;
  if (zx::Status st = DataSchema().Bind(*doc, out); !st)
    return FileError("failed to unmarshal workspace data", st.error());
  return out;
}

std::string GetWorkspaceFilePath(const config::Paths& paths) {
  // A folder that cannot be made shows up as the file's open error at the first use.
  if (!paths.SettingsDirFromEnv) (void)watcherconfig::MakeSettingsFolder(paths.SettingsDir);
  return paths.WorkspaceFile;
}

std::shared_ptr<WorkspaceManager> NewWorkspaceManager(const config::Paths& paths) {
  return std::make_shared<WorkspaceManager>(GetWorkspaceFilePath(paths));
}

zx::Status validateWorkspaceName(const std::string& name) {
  if (name.empty()) return zx::Error("workspace name cannot be empty");
  // Tested before the character rule so that a space gets the more helpful message. A tab is not
  // caught here and gets the general one.
  if (name.find(' ') != std::string::npos)
    return zx::Error("workspace name cannot contain spaces, use hyphens instead");
  for (char c : name) {
    if (!AsciiNameChar(c))
      return zx::Error(
          "workspace name can only contain letters, numbers, hyphens, and underscores");
  }
  return zx::Ok();
}

bool IsFileError(const zx::Error& err) { return err.code() == zx::ErrorCode::kIo; }

zx::Result<WorkspaceData> WorkspaceManager::loadData() const {
  // A missing file is an error, not an empty store, so CreateWorkspace fails on it as well.
  zx::Result<std::string> text = ReadWhole(filePath_);
  if (!text) return text.error();
  return DecodeWorkspaceData(*text);
}

zx::Status WorkspaceManager::saveData(const WorkspaceData& data) const {
  // A new file gets 0644; an existing one keeps its mode. The old content stays whole until the
  // new one has replaced it.
  zx::Status st = zx::WriteFileAtomic(filePath_, EncodeWorkspaceData(data), {.mode = 0644});
  if (st) return st;
  // The failed step is told by the start of the message: "create " means that the new file could
  // not be opened, anything else is reported as an encoding failure. This depends on the wording
  // used by WriteFileAtomic.
  const std::string& text = st.error().message();
  if (text.rfind("create ", 0) == 0)
    return FileError("failed to open workspace file for writing", st.error());
  return FileError("failed to encode workspace data", st.error());
}

zx::Result<std::optional<std::vector<Workspace>>> WorkspaceManager::ListWorkspaces() const {
  std::lock_guard lock(FileMutex());
  zx::Result<WorkspaceData> data = loadData();
  if (!data) return data.error();
  return std::move(data->Workspaces);
}

zx::Result<Workspace> WorkspaceManager::GetWorkspace(const std::string& name) const {
  std::lock_guard lock(FileMutex());
  zx::Result<WorkspaceData> data = loadData();
  if (!data) return data.error();
  const int i = WorkspaceIndex(*data, name);
  if (i < 0) return NotFound(name);
  // A copy, since the loaded data ends with this call.
  return (*data->Workspaces)[static_cast<size_t>(i)];
}

zx::Status WorkspaceManager::CreateWorkspace(Workspace ws) const {
  // Needs no file, so it runs before the lock is taken.
  if (zx::Status st = validateWorkspaceName(ws.Name); !st) return st;
  std::lock_guard lock(FileMutex());
  zx::Result<WorkspaceData> data = loadData();
  if (!data) return data.error();
  if (WorkspaceIndex(*data, ws.Name) >= 0)
    return zx::Error("workspace '" + ws.Name + "' already exists");
  if (!ws.Clusters) ws.Clusters.emplace();
  if (!data->Workspaces) data->Workspaces.emplace();
  data->Workspaces->push_back(std::move(ws));
  return saveData(*data);
}

zx::Status WorkspaceManager::replaceAt(WorkspaceData& data, size_t index, const std::string& name,
                                       Workspace updated) const {
  // Only a rename needs the duplicate check; under an unchanged name the record would find itself.
  if (updated.Name != name && WorkspaceIndex(data, updated.Name) >= 0)
    return zx::Error("workspace '" + updated.Name + "' already exists");
  (*data.Workspaces)[index] = std::move(updated);
  return saveData(data);
}

zx::Status WorkspaceManager::UpdateWorkspace(const std::string& name, Workspace updated) const {
  // An unchanged name is not checked, so a record whose stored name breaks the rules can still be
  // updated.
  if (updated.Name != name) {
    if (zx::Status st = validateWorkspaceName(updated.Name); !st) return st;
  }
  std::lock_guard lock(FileMutex());
  zx::Result<WorkspaceData> data = loadData();
  if (!data) return data.error();
  const int i = WorkspaceIndex(*data, name);
  if (i < 0) return NotFound(name);
  return replaceAt(*data, static_cast<size_t>(i), name, std::move(updated));
}

zx::Result<Workspace> WorkspaceManager::MergeWorkspace(
    const std::string& name, const std::function<Workspace(const Workspace&)>& merge) const {
  std::lock_guard lock(FileMutex());
  zx::Result<WorkspaceData> data = loadData();
  if (!data) return data.error();
  const int i = WorkspaceIndex(*data, name);
  if (i < 0) return NotFound(name);
  // The callback runs with the file lock held, so it must not call a locking operation of any
  // manager: that would deadlock. The new name is known only now, so an unknown workspace is
  // reported before a bad new name, unlike in UpdateWorkspace.
  Workspace merged = merge((*data->Workspaces)[static_cast<size_t>(i)]);
  if (merged.Name != name) {
    if (zx::Status st = validateWorkspaceName(merged.Name); !st) return st.error();
  }
  // Passes a copy, because the record is still needed for the return value.
  if (zx::Status st = replaceAt(*data, static_cast<size_t>(i), name, merged); !st)
    return st.error();
  return merged;
}

zx::Status WorkspaceManager::DeleteWorkspace(const std::string& name) const {
  std::lock_guard lock(FileMutex());
  zx::Result<WorkspaceData> data = loadData();
  if (!data) return data.error();
  const int i = WorkspaceIndex(*data, name);
  if (i < 0) return NotFound(name);
  // Erasing shifts the later records down and keeps their order.
  data->Workspaces->erase(data->Workspaces->begin() + i);
  return saveData(*data);
}

zx::Status WorkspaceManager::AddClusterToWorkspace(const std::string& workspaceName,
                                                   ClusterInfo cluster) const {
  std::lock_guard lock(FileMutex());
  zx::Result<WorkspaceData> data = loadData();
  if (!data) return data.error();
  const int i = WorkspaceIndex(*data, workspaceName);
  if (i < 0) return NotFound(workspaceName);
  // A reference into the loaded data, so that the change below is part of what saveData writes.
  Workspace& ws = (*data->Workspaces)[static_cast<size_t>(i)];
  if (!ws.Clusters) ws.Clusters.emplace();
  // Only the name within this workspace counts; context and server are not compared.
  if (IndexOf(*ws.Clusters, [&](const ClusterInfo& c) { return c.Name == cluster.Name; }) >= 0)
    return zx::Error("cluster '" + cluster.Name + "' already exists in workspace '" +
                     workspaceName + "'");
  ws.Clusters->push_back(std::move(cluster));
  return saveData(*data);
}

zx::Status WorkspaceManager::RemoveClusterFromWorkspace(const std::string& workspaceName,
                                                        const std::string& clusterName) const {
  std::lock_guard lock(FileMutex());
  zx::Result<WorkspaceData> data = loadData();
  if (!data) return data.error();
  const int i = WorkspaceIndex(*data, workspaceName);
  if (i < 0) return NotFound(workspaceName);
  Workspace& ws = (*data->Workspaces)[static_cast<size_t>(i)];
  // A null list is treated like a list without the cluster.
  const int c = ws.Clusters ? IndexOf(*ws.Clusters,
                                      [&](const ClusterInfo& ci) { return ci.Name == clusterName; })
                            : -1;
  // No kNotFound code is set here, unlike for an unknown workspace.
  if (c < 0)
    return zx::Error("cluster '" + clusterName + "' not found in workspace '" + workspaceName +
                     "'");
  ws.Clusters->erase(ws.Clusters->begin() + c);
  return saveData(*data);
}

}  // namespace zephranox::workspace
