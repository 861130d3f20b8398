#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "pkg/config/paths.h"
#include "zx/base/result.h"

namespace zx {
template <typename T>
class JsonSchema;
}

// Workspaces: named groups of clusters kept together in the front-end, stored in one JSON file,
// workspace.json in the settings folder. Nothing is kept in memory but the file's path: every
// operation reads the whole file, changes the record and writes it back.
namespace zephranox::workspace {

inline constexpr const char* WorkspaceFileName = "workspace.json";

// A copy of what the front-end chose; it keeps no link to the context store.
struct ClusterInfo {
  std::string Name;
  std::string Context;
  std::string Server;

  static const zx::JsonSchema<ClusterInfo>& Schema();
};

struct Workspace {
  std::string Name;
  std::string Description;  // left out of the written form when empty
  // Absent (null) only when the file said so; the store writes an empty list for a new
  // workspace without clusters.
  std::optional<std::vector<ClusterInfo>> Clusters;

  static const zx::JsonSchema<Workspace>& Schema();
};

struct WorkspaceData {
  // Null when the file holds null or no "workspaces" member, until the first creation.
  std::optional<std::vector<Workspace>> Workspaces;
};

// The JSON forms, members in declaration order.
boost::json::value ToJson(const ClusterInfo& c);
boost::json::value ToJson(const Workspace& w);
boost::json::value ToJson(const WorkspaceData& d);

// The file's written form: two-space indentation, members in declaration order, "<", ">" and "&"
// escaped, a final newline.
std::string EncodeWorkspaceData(const WorkspaceData& d);
// Reads the file's content. Empty content is an empty list; null or a missing "workspaces"
// member is a null list.
zx::Result<WorkspaceData> DecodeWorkspaceData(const std::string& text);

// paths.WorkspaceFile, with the settings folder created (mode 0755) when CONFIG did not name it.
std::string GetWorkspaceFilePath(const config::Paths& paths);

class WorkspaceManager {
 public:
  explicit WorkspaceManager(std::string filePath) : filePath_(std::move(filePath)) {}

  zx::Result<std::optional<std::vector<Workspace>>> ListWorkspaces() const;
  zx::Result<Workspace> GetWorkspace(const std::string& name) const;
  zx::Status CreateWorkspace(Workspace ws) const;
  zx::Status UpdateWorkspace(const std::string& name, Workspace updated) const;
  // Reads the workspace `name`, builds its new record with `merge` and stores it as
  // UpdateWorkspace does, all under one hold of the file lock, so that no change made in
  // between is lost. An unknown `name` fails with code zx::ErrorCode::kNotFound. Gives the stored
  // record.
  zx::Result<Workspace> MergeWorkspace(
      const std::string& name, const std::function<Workspace(const Workspace&)>& merge) const;
  zx::Status DeleteWorkspace(const std::string& name) const;
  zx::Status AddClusterToWorkspace(const std::string& workspaceName, ClusterInfo cluster) const;
  zx::Status RemoveClusterFromWorkspace(const std::string& workspaceName,
                                        const std::string& clusterName) const;

  const std::string& filePath() const { return filePath_; }

 private:
  zx::Result<WorkspaceData> loadData() const;
  zx::Status saveData(const WorkspaceData& data) const;
  // The part of an update after the lookup; the lock is held by the caller.
  zx::Status replaceAt(WorkspaceData& data, size_t index, const std::string& name,
                       Workspace updated) const;

  std::string filePath_;  // fixed for the manager's life
};

// A manager over GetWorkspaceFilePath(paths).
std::shared_ptr<WorkspaceManager> NewWorkspaceManager(const config::Paths& paths);

// The name rules: not empty, no spaces, only ASCII letters, digits, "-" and "_".
zx::Status validateWorkspaceName(const std::string& name);

// True when `err` came from reading, decoding or writing the file.
bool IsFileError(const zx::Error& err);

}  // namespace zephranox::workspace
