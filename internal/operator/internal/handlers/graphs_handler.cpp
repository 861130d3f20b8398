/*
 * Answers two POST routes that build a graph from a cluster's objects. Both start with Prepare,
 * which either yields the cluster name, identifier and REST configuration or has already replied;
 * the handler then awaits one canvas::Controller call, tied to the client by a cancellation, and
 * sends the encoded result. Prepare checks the whole request before it looks up the context, so a
 * malformed body gets 400 even when the cluster is unknown.
 */
#include "internal/handlers/graphs_handler.h"

#include <optional>
#include <string>

#include "internal/handlers/errors.h"
#include "pkg/canvas/canvas.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/text_forms.h"
#include "zx/base/json_binding.h"
#include "zx/http/exchange.h"
#include "zx/http/response.h"

namespace zephranox::handlers {
namespace {

using canvas::ResourceIdentifier;
using logger::LevelError;
using logger::Log;

// What both routes do before the graph: the cluster name, the body, the cluster's REST
// configuration. Answers the request itself and gives none when one of them fails.
struct GraphRequest {
  std::string clusterName;
  ResourceIdentifier id;
  zx::kube::RestConfig config;
};

// Replies exactly once when it returns none and not at all when it returns a value, so a caller
// must return on none without replying again.
std::optional<GraphRequest> Prepare(zx::http::Exchange& ex,
                                    const std::shared_ptr<stateless::ClusterManager>& manager,
                                    bool workloadsOnly) {
  // This test comes first because the manager is dereferenced below. Its 500 has an empty body;
  // the other failures carry an error text.
  if (!manager) {
    Log(LevelError, {}, nullptr, "Cluster manager not initialized");
    ex.Reply(zx::http::EmptyReply(500));
    return std::nullopt;
  }
  GraphRequest out;
  out.clusterName = ex.Param("clusterName");
  if (out.clusterName.empty()) {
    ex.Reply(ErrorReply(400, "Cluster name is required"));
    return std::nullopt;
  }
  auto bound = zx::BindJson(ex.request().body, ResourceIdentifier::Schema());
  if (!bound) {
    ex.Reply(ErrorReply(400, "invalid request: " + utils::ErrorText(bound.error())));
    return std::nullopt;
  }
  out.id = std::move(*bound);
  // The canvas route passes false and skips this test, leaving the type to CheckIdentifier below.
  if (workloadsOnly && !canvas::IsWorkloadType(out.id.ResourceType)) {
    ex.Reply(ErrorReply(400, "unsupported workload type: " + out.id.ResourceType +
                                 ". Supported types: " + canvas::kWorkloadTypes));
    return std::nullopt;
  }
  // Kubernetes names its core API group with the empty string, so "core" is rewritten before the
  // identifier is checked and used for paths.
  if (out.id.Group == "core") out.id.Group.clear();
  // Every part goes into API paths: the path builder's refusal answers before any read.
  if (zx::Status checked = canvas::CheckIdentifier(out.id); !checked) {
    ex.Reply(ErrorReply(400, "invalid request: " + utils::ErrorText(checked.error())));
    return std::nullopt;
  }
  auto context = manager->GetContext(out.clusterName);
  if (!context) {
    Log(LevelError, {{"clusterName", out.clusterName}}, context.error(), "getting context");
    ex.Reply(ErrorReply(404, "Context not found"));
    return std::nullopt;
  }
  auto config = (*context)->RESTConfig();
  if (!config) {
    Log(LevelError, {{"clusterName", out.clusterName}}, config.error(), "getting REST config");
    ex.Reply(ErrorReply(500, "failed to get REST config: " + utils::ErrorText(config.error())));
    return std::nullopt;
  }
  out.config = std::move(*config);
  return out;
}

// The request's cancellation: set off when the client goes away.
std::shared_ptr<zx::kube::Cancellation> RequestCancellation(zx::http::Exchange& ex) {
  // Shared between the callback and the caller, so the object stays valid whichever of the two
  // lets go of it last.
  auto cancel = std::make_shared<zx::kube::Cancellation>();
  ex.OnClientGone([cancel] { cancel->Cancel(); });
  return cancel;
}

logger::Fields GraphFields(const GraphRequest& req) {
  return {{"clusterName", req.clusterName},
          {"namespace", req.id.Namespace},
          {"resourceType", req.id.ResourceType},
          {"resourceName", req.id.ResourceName}};
}

}  // namespace

zx::http::Task<void> GraphsHandler::GetCanvasNodes(zx::http::Exchange& ex) {
  auto req = Prepare(ex, clusterManager_, false);
  if (!req) co_return;
  // Only the exact value turns the attack path on; a missing parameter or "Attack-Path" gives the
  // plain graph.
  const bool attackPath = ex.request().query.GetOr("query") == "attack-path";
  // The controller and req are locals of the coroutine, so they stay alive in its frame while the
  // graph call is suspended.
  canvas::Controller controller(req->config, RequestCancellation(ex));
  auto graph = co_await controller.GetGraphNodes(attackPath, req->id);
  if (!graph) {
    Log(LevelError, GraphFields(*req), graph.error(), "getting graph nodes");
    ex.Reply(ErrorReply(500, "failed to get graph nodes: " + utils::ErrorText(graph.error())));
    co_return;
  }
  // The graph is already encoded at this point, so it goes out as bytes with the JSON content type
  // set by hand.
  ex.Reply(zx::http::BytesReply(200, canvas::EncodeGraph(*graph), zx::http::kJsonContentType));
}

zx::http::Task<void> GraphsHandler::GetDependencyGraph(zx::http::Exchange& ex) {
  // Passing true limits this route to workload types; any other type is answered 400 before the
  // context is looked up.
  auto req = Prepare(ex, clusterManager_, true);
  if (!req) co_return;
  canvas::Controller controller(req->config, RequestCancellation(ex));
  auto graph = co_await controller.GetDeepDependencyGraph(req->id);
  if (!graph) {
    Log(LevelError, GraphFields(*req), graph.error(), "getting dependency graph");
    ex.Reply(ErrorReply(500, "failed to get dependency graph: " + utils::ErrorText(graph.error())));
    co_return;
  }
  ex.Reply(
      zx::http::BytesReply(200, canvas::EncodeDependencyGraph(*graph), zx::http::kJsonContentType));
}

void GraphsHandler::Routes(zx::http::RouteGroup& api) {
  // Prepare reads the path parameter as "clusterName", so both routes must keep that spelling.
  api.Post("/cluster/:clusterName/canvas", Bind(&GraphsHandler::GetCanvasNodes));
  api.Post("/cluster/:clusterName/dependency", Bind(&GraphsHandler::GetDependencyGraph));
}

}  // namespace zephranox::handlers
