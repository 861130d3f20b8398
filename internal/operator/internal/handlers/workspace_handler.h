#pragma once

#include <memory>

#include "internal/feature/component.h"
#include "pkg/workspace/workspace.h"
#include "zx/http/router.h"

namespace zephranox::handlers {

// The workspace routes under <base>/api/v1: each reads its parameters and body, calls one
// operation of the store and answers JSON. Errors are {"details": text, "error": text}. A store
// error that comes from the file (unreadable, corrupt, not writable) answers 500; the others
// answer the route's own status.
class WorkspaceHandler : public feature::Component {
 public:
  explicit WorkspaceHandler(std::shared_ptr<workspace::WorkspaceManager> manager)
      : workspaceManager_(std::move(manager)) {}

  // GET "/workspaces"
  zx::http::Task<void> ListWorkspaces(zx::http::Exchange& ex);
  // POST "/workspaces"
  zx::http::Task<void> CreateWorkspace(zx::http::Exchange& ex);
  // GET "/workspaces/:name"
  zx::http::Task<void> GetWorkspace(zx::http::Exchange& ex);
  // PATCH "/workspaces/:name"
  zx::http::Task<void> UpdateWorkspace(zx::http::Exchange& ex);
  // DELETE "/workspaces/:name"
  zx::http::Task<void> DeleteWorkspace(zx::http::Exchange& ex);
  // POST "/workspaces/:name/clusters"
  zx::http::Task<void> AddClusterToWorkspace(zx::http::Exchange& ex);
  // DELETE "/workspaces/:name/clusters/:clusterName"
  zx::http::Task<void> RemoveClusterFromWorkspace(zx::http::Exchange& ex);

  void Routes(zx::http::RouteGroup& api) override;

 private:
  std::shared_ptr<workspace::WorkspaceManager> workspaceManager_;  // shared, holds only a path
};

// A handler over a new manager of the settings folder's workspace.json.
std::shared_ptr<WorkspaceHandler> NewWorkspaceHandler(const config::Paths& paths);

}  // namespace zephranox::handlers
