/*
 * Serves the workspace routes: list, create, read, update and delete, plus adding and removing a
 * cluster. A route checks its path parameters, binds a JSON body against a schema where it takes
 * one, and runs the manager call through zx::RunBlocking, with the values it needs captured by the
 * lambda. Errors come back as results and are turned into replies by Failure or StoreFailure, the
 * latter separating a failing file from a refused request. The handler's state is the shared
 * manager, which each lambda holds by shared_ptr while it runs.
 */
#include "internal/handlers/workspace_handler.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/handlers/errors.h"
#include "pkg/config/name_limits.h"
#include "zx/base/blocking.h"
#include "zx/base/json_binding.h"
#include "zx/base/utf8.h"
#include "zx/http/exchange.h"
#include "zx/http/response.h"

namespace zephranox::handlers {
namespace {

namespace json = boost::json;
using workspace::ClusterInfo;
using workspace::Workspace;
using workspace::WorkspaceManager;
using zx::Presence;

// The body of a create request. Clusters stays empty as an optional when the list was not sent,
// which the reply shows as null.
struct CreateWorkspaceRequest {
  std::string Name;
  std::string Description;
  std::optional<std::vector<ClusterInfo>> Clusters;
};

// The body of an update, where an empty Name or Description means "keep the stored one".
struct UpdateWorkspaceRequest {
  std::string Name;
  std::string Description;
  std::optional<std::vector<ClusterInfo>> Clusters;  // present, even empty, replaces the list
};

struct AddClusterRequest {
  std::string Name;
  std::string Context;
  std::string Server;
};

// Short limits the field named just before it, so the order of these calls matters. The clusters
// have no limit here; CheckClusters tests their members after binding.
const zx::JsonSchema<CreateWorkspaceRequest> kCreateSchema =
    zx::JsonSchema<CreateWorkspaceRequest>()
        .Field("name", &CreateWorkspaceRequest::Name, Presence::kNonEmpty)
        .Short(config::kWorkspaceNameLimit)
        .Field("description", &CreateWorkspaceRequest::Description)
        .Short(config::kWorkspaceDescriptionLimit)
        .Field("clusters", &CreateWorkspaceRequest::Clusters);

// Unlike the create schema, the name is not marked kNonEmpty, so a body that changes only the
// clusters is accepted.
const zx::JsonSchema<UpdateWorkspaceRequest> kUpdateSchema =
    zx::JsonSchema<UpdateWorkspaceRequest>()
        .Field("name", &UpdateWorkspaceRequest::Name)
        .Short(config::kWorkspaceNameLimit)
        .Field("description", &UpdateWorkspaceRequest::Description)
        .Short(config::kWorkspaceDescriptionLimit)
        .Field("clusters", &UpdateWorkspaceRequest::Clusters);

// All three texts are required, and name and context share one limit. The limits are the ones
// CheckClusters applies to list entries, so both ways of adding a cluster accept the same lengths.
const zx::JsonSchema<AddClusterRequest> kAddClusterSchema =
    zx::JsonSchema<AddClusterRequest>()
        .Field("name", &AddClusterRequest::Name, Presence::kNonEmpty)
        .Short(config::kContextNameLimit)
        .Field("context", &AddClusterRequest::Context, Presence::kNonEmpty)
        .Short(config::kContextNameLimit)
        .Field("server", &AddClusterRequest::Server, Presence::kNonEmpty)
        .Short(config::kServerAddressLimit);

// The entries of a "clusters" list within the limits of an added cluster's members (the file's
// own schema takes any length, so that a file written before the limits still loads).
zx::Status CheckClusters(const std::optional<std::vector<ClusterInfo>>& clusters) {
  // No list was sent, so there is nothing to measure.
  if (!clusters) return zx::Ok();
  for (std::size_t i = 0; i < clusters->size(); ++i) {
    const ClusterInfo& c = (*clusters)[i];
    // Pairs each member's JSON name with a pointer to its text, so the loop can name the offending
    // field without copying the strings.
    const std::pair<const char*, const std::string*> members[] = {
        {"name", &c.Name}, {"context", &c.Context}, {"server", &c.Server}};
    for (const auto& [member, text] : members) {
      const std::size_t limit = std::string_view(member) == "server" ? config::kServerAddressLimit
                                                                     : config::kContextNameLimit;
      // Counts characters, not bytes, so a name in a non-Latin script gets the same length as a
      // Latin one. A text of exactly the limit passes. For the third entry's server the error
      // begins: field "clusters[2].server".
      if (zx::CharacterCount(*text) > limit)
        return zx::Error("field \"clusters[" + std::to_string(i) + "]." + member +
                         "\": longer than " + std::to_string(limit) + " characters");
    }
  }
  return zx::Ok();
}

// The fixed text goes in "error" and the underlying reason in "details".
zx::http::Response Failure(int status, const std::string& text, const zx::Error& cause) {
  return zx::http::JsonReply(status, json::object{{"details", cause.what()}, {"error", text}});
}

// A store error answers the route's status, or 500 when the file itself failed.
zx::http::Response StoreFailure(int status, const std::string& text, const zx::Error& cause) {
  return Failure(workspace::IsFileError(cause) ? 500 : status, text, cause);
}

zx::http::Response Message(const std::string& text) {
  return zx::http::JsonReply(200, json::object{{"message", text}});
}

// Replies built from records keep the records' member order; their outer members are written in
// sorted order, as every other reply's.
zx::http::Response Ordered(int status, json::object reply) {
  return zx::http::JsonReplyOrdered(status, reply);
}

}  // namespace

zx::http::Task<void> WorkspaceHandler::ListWorkspaces(zx::http::Exchange& ex) {
  auto list = [m = workspaceManager_] { return m->ListWorkspaces(); };
  auto listed = co_await zx::RunBlocking(std::move(list));
  if (!listed) {
    ex.Reply(Failure(500, "Failed to list workspaces", listed.error()));
    co_return;
  }
  // Stays null when the manager reports no list at all; a list that exists but has no entries
  // becomes []. Clients have to accept both.
  json::value workspaces = nullptr;
  if (*listed) {
    json::array items;
    for (const auto& w : **listed) items.push_back(workspace::ToJson(w));
    workspaces = std::move(items);
  }
  ex.Reply(Ordered(200, json::object{{"workspaces", std::move(workspaces)}}));
}

zx::http::Task<void> WorkspaceHandler::CreateWorkspace(zx::http::Exchange& ex) {
  auto req = zx::BindJson(ex.request().body, kCreateSchema);
  // Folds two checks into one status: the clusters are looked at only if the body was bound,
  // otherwise the binding error is taken over. Either way the client gets the same 400 with its
  // own details.
  if (zx::Status s = req ? CheckClusters(req->Clusters) : zx::Status(req.error()); !s) {
    ex.Reply(Failure(400, "Invalid request body", s.error()));
    co_return;
  }
  Workspace ws{req->Name, req->Description, req->Clusters};
  // Copies ws into the lambda instead of moving it, because the reply below is built from it.
  auto create = [m = workspaceManager_, ws] { return m->CreateWorkspace(ws); };
  zx::Status created = co_await zx::RunBlocking(std::move(create));
  if (!created) {
    // 409 covers refusals by the store, while StoreFailure raises it to 500 if the file itself
    // failed.
    ex.Reply(StoreFailure(409, "Failed to create workspace", created.error()));
    co_return;
  }
  // The record as requested: "clusters" is null when none was sent, although the file holds [].
  ex.Reply(Ordered(201, json::object{{"message", "Workspace created successfully"},
                                     {"workspace", workspace::ToJson(ws)}}));
}

zx::http::Task<void> WorkspaceHandler::GetWorkspace(zx::http::Exchange& ex) {
  const std::string name = ex.Param("name");
  if (name.empty()) {
    ex.Reply(ErrorReply(400, "Workspace name is required"));
    co_return;
  }
  auto get = [m = workspaceManager_, name] { return m->GetWorkspace(name); };
  auto ws = co_await zx::RunBlocking(std::move(get));
  if (!ws) {
    ex.Reply(StoreFailure(404, "Workspace not found", ws.error()));
    co_return;
  }
  ex.Reply(zx::http::JsonReplyOrdered(200, workspace::ToJson(*ws)));
}

zx::http::Task<void> WorkspaceHandler::UpdateWorkspace(zx::http::Exchange& ex) {
  const std::string name = ex.Param("name");
  if (name.empty()) {
    ex.Reply(ErrorReply(400, "Workspace name is required"));
    co_return;
  }
  auto req = zx::BindJson(ex.request().body, kUpdateSchema);
  // Same folding as in CreateWorkspace: a binding error or an entry that is too long ends here,
  // before the store is touched.
  if (zx::Status s = req ? CheckClusters(req->Clusters) : zx::Status(req.error()); !s) {
    ex.Reply(Failure(400, "Invalid request body", s.error()));
    co_return;
  }
  // Non-empty texts replace, a present list replaces; a description cannot be cleared here.
  auto update = [m = workspaceManager_, name, patch = std::move(*req)] {
    // The merge is passed in as a function of the stored record, so it builds on what the manager
    // holds at that moment and not on a copy read earlier by this route. The inner lambda refers
    // to patch, which lives in the outer one for the length of the call.
    return m->MergeWorkspace(name, [&patch](const Workspace& stored) {
      Workspace merged = stored;
      if (!patch.Name.empty()) merged.Name = patch.Name;
      if (!patch.Description.empty()) merged.Description = patch.Description;
      // Tests whether the list was sent, not whether it has entries: with {"clusters": []} the
      // workspace loses all its clusters and keeps its name and description.
      if (patch.Clusters) merged.Clusters = patch.Clusters;
      return merged;
    });
  };
  auto merged = co_await zx::RunBlocking(std::move(update));
  if (!merged) {
    const zx::Error& err = merged.error();
    // The missing workspace is picked out first, because StoreFailure would report it with the 409
    // meant for other refusals.
    if (err.code() == zx::ErrorCode::kNotFound) {
      ex.Reply(Failure(404, "Workspace not found", err));
    } else {
      ex.Reply(StoreFailure(409, "Failed to update workspace", err));
    }
    co_return;
  }
  // Shows the record returned by the merge, so members the client did not send appear with their
  // stored values.
  ex.Reply(Ordered(200, json::object{{"message", "Workspace updated successfully"},
                                     {"workspace", workspace::ToJson(*merged)}}));
}

zx::http::Task<void> WorkspaceHandler::DeleteWorkspace(zx::http::Exchange& ex) {
  const std::string name = ex.Param("name");
  if (name.empty()) {
    ex.Reply(ErrorReply(400, "Workspace name is required"));
    co_return;
  }
  auto del = [m = workspaceManager_, name] { return m->DeleteWorkspace(name); };
  zx::Status deleted = co_await zx::RunBlocking(std::move(del));
  if (!deleted) {
    // Errors other than a failing file are answered as 404 here, with the store's reason in
    // "details".
    ex.Reply(StoreFailure(404, "Failed to delete workspace", deleted.error()));
    co_return;
  }
  ex.Reply(Message("Workspace deleted successfully"));
}

zx::http::Task<void> WorkspaceHandler::AddClusterToWorkspace(zx::http::Exchange& ex) {
  const std::string name = ex.Param("name");
  if (name.empty()) {
    ex.Reply(ErrorReply(400, "Workspace name is required"));
    co_return;
  }
  auto req = zx::BindJson(ex.request().body, kAddClusterSchema);
  if (!req) {
    ex.Reply(Failure(400, "Invalid request body", req.error()));
    co_return;
  }
  // Copied into the lambda below and used again for the reply, which returns the cluster as it was
  // sent.
  ClusterInfo cluster{req->Name, req->Context, req->Server};
  auto add = [m = workspaceManager_, name, cluster] {
    return m->AddClusterToWorkspace(name, cluster);
  };
  zx::Status added = co_await zx::RunBlocking(std::move(add));
  if (!added) {
    ex.Reply(StoreFailure(409, "Failed to add cluster to workspace", added.error()));
    co_return;
  }
  ex.Reply(Ordered(200, json::object{{"cluster", workspace::ToJson(cluster)},
                                     {"message", "Cluster added to workspace successfully"}}));
}

zx::http::Task<void> WorkspaceHandler::RemoveClusterFromWorkspace(zx::http::Exchange& ex) {
  const std::string name = ex.Param("name");
  if (name.empty()) {
    ex.Reply(ErrorReply(400, "Workspace name is required"));
    co_return;
  }
  // Checked after the workspace name, so a request lacking both is told about the workspace first.
  const std::string cluster = ex.Param("clusterName");
  if (cluster.empty()) {
    ex.Reply(ErrorReply(400, "Cluster name is required"));
    co_return;
  }
  auto remove = [m = workspaceManager_, name, cluster] {
    // The cluster is identified by the name from the path alone; its context and server play no
    // part.
    return m->RemoveClusterFromWorkspace(name, cluster);
  };
  zx::Status removed = co_await zx::RunBlocking(std::move(remove));
  if (!removed) {
    ex.Reply(StoreFailure(404, "Failed to remove cluster from workspace", removed.error()));
    co_return;
  }
  ex.Reply(Message("Cluster removed from workspace successfully"));
}

// Builds the manager from the paths and hands it to the handler, so the caller needs to know only
// the configuration paths.
std::shared_ptr<WorkspaceHandler> NewWorkspaceHandler(const config::Paths& paths) {
  return std::make_shared<WorkspaceHandler>(workspace::NewWorkspaceManager(paths));
}

// The parameter names in these paths must match the ex.Param calls: "name" for the workspace and
// "clusterName" for the cluster. A mismatch would compile and show up only when a request is
// served.
void WorkspaceHandler::Routes(zx::http::RouteGroup& api) {
  api.Get("/workspaces", Bind(&WorkspaceHandler::ListWorkspaces));
  api.Post("/workspaces", Bind(&WorkspaceHandler::CreateWorkspace));
  api.Get("/workspaces/:name", Bind(&WorkspaceHandler::GetWorkspace));
  api.Patch("/workspaces/:name", Bind(&WorkspaceHandler::UpdateWorkspace));
  api.Delete("/workspaces/:name", Bind(&WorkspaceHandler::DeleteWorkspace));
  api.Post("/workspaces/:name/clusters", Bind(&WorkspaceHandler::AddClusterToWorkspace));
  api.Delete("/workspaces/:name/clusters/:clusterName",
             Bind(&WorkspaceHandler::RemoveClusterFromWorkspace));
}

}  // namespace zephranox::handlers
