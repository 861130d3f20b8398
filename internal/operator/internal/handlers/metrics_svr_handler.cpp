/*
 * Answers the metrics server routes: the status is awaited from a manager, install and uninstall
 * are handed to it as operations, and an operation can be looked up by id. Failure and Success
 * give the replies one shape, a "success" flag and a "message" with further members as they apply.
 * The constructor makes the manager and registers it as a processor before the routes can hand it
 * work. Install and uninstall answer 202 with an id at once, and the client follows progress
 * through GetOperationStatus.
 */
#include "internal/handlers/metrics_svr_handler.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "pkg/logger/logger.h"
#include "pkg/utils/text_forms.h"
#include "zx/http/exchange.h"
#include "zx/http/response.h"

namespace zephranox::handlers {
namespace {

namespace json = boost::json;
using logger::LevelError;
using logger::LevelInfo;
using logger::Log;

// "error" is left out when there is no text for it: a 404 for an unknown operation has just
// "success" and "message".
zx::http::Response Failure(int status, const std::string& message, const std::string& error = "") {
  json::object o{{"success", false}, {"message", message}};
  if (!error.empty()) o["error"] = error;
  return zx::http::JsonReply(status, o);
}

// The members in key order, the records inside in their own order.
zx::http::Response Success(int status, const std::string& message, json::value data,
                           const std::string& operation_id = "") {
  // The object keeps its insertion order, so the order of these assignments is the order in the
  // reply; a new member goes in at its alphabetical place.
  json::object o;
  o["data"] = std::move(data);
  o["message"] = message;
  if (!operation_id.empty()) o["operationId"] = operation_id;
  o["success"] = true;
  return zx::http::JsonReplyOrdered(status, o);
}

// The install body's "type": required, a non-empty text.
zx::Result<std::string> InstallType(const std::string& body) {
  // {}, {"type": null} and {"type": ""} all end in the same "required" error, while {"type": 5} is
  // told that it must be a string.
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return zx::Error(ec.message());
  const auto* o = v.if_object();
  if (!o) return zx::Error("the body must be a JSON object");
  auto it = o->find("type");
  if (it == o->end() || it->value().is_null())
    return zx::Error(
        "Key: 'InstallRequest.Type' Error:Field validation for 'Type' failed on the 'required' "
        "tag");
  if (!it->value().is_string()) return zx::Error("\"type\" must be a string");
  std::string type(it->value().get_string());
  if (type.empty())
    return zx::Error(
        "Key: 'InstallRequest.Type' Error:Field validation for 'Type' failed on the 'required' "
        "tag");
  return type;
}

}  // namespace

// The manager works on the context's shared operation queue, not on a queue of its own.
MetricsServerHandler::MetricsServerHandler(const feature::Context& ctx,
                                           metrics::MetricsServerOptions options)
    : manager_(std::make_shared<metrics::MetricsServerManager>(ctx.store, ctx.clusters,
                                                               ctx.operationQueue, options)) {
  metrics::RegisterMetricsProcessor(manager_);
}

zx::http::Task<void> MetricsServerHandler::GetMetricsServerStatus(zx::http::Exchange& ex) {
  const std::string cluster = ex.Param("clusterName");
  if (cluster.empty()) {
    ex.Reply(Failure(400, "Cluster name is required"));
    co_return;
  }
  auto [status, err] = co_await manager_->GetStatus(cluster);
  if (!err) {
    Log(LevelError, {{"cluster", cluster}}, err.error(), "Failed to get metrics server status");
    // The status record is filled in on failure too: its Error text goes to the client, while err
    // goes to the log.
    ex.Reply(Failure(500, "Failed to get metrics server status", status.Error));
    co_return;
  }
  ex.Reply(Success(200, "Metrics server status retrieved", status.ToJson()));
}

zx::http::Task<void> MetricsServerHandler::InstallMetricsServer(zx::http::Exchange& ex) {
  const std::string cluster = ex.Param("clusterName");
  if (cluster.empty()) {
    ex.Reply(Failure(400, "Cluster name is required"));
    co_return;
  }
  auto type = InstallType(ex.request().body);
  if (!type) {
    ex.Reply(Failure(400, "Invalid request body", utils::ErrorText(type.error())));
    co_return;
  }
  // Only the exact text "local" selects the local install. Any other non-empty type, "Local" or
  // "test" for example, is taken as "production" and not refused, and the reply shows the type
  // chosen.
  const std::string install_type = *type == "local" ? "local" : "production";
  Log(LevelInfo, {{"cluster", cluster}, {"type", install_type}}, nullptr,
      "Received metrics server install request");
  // Returns without waiting for the install, so op.Status below is the state at the time of
  // queueing.
  utils::Operation op = manager_->Install(cluster, install_type);
  ex.Reply(Success(
      202, "Metrics server installation started",
      json::object{{"cluster", cluster}, {"status", op.Status}, {"type", install_type}}, op.ID));
}

zx::http::Task<void> MetricsServerHandler::UninstallMetricsServer(zx::http::Exchange& ex) {
  const std::string cluster = ex.Param("clusterName");
  if (cluster.empty()) {
    ex.Reply(Failure(400, "Cluster name is required"));
    co_return;
  }
  Log(LevelInfo, {{"cluster", cluster}}, nullptr, "Received metrics server uninstall request");
  // No request body is read: the cluster name is all that a removal needs.
  utils::Operation op = manager_->Uninstall(cluster);
  ex.Reply(Success(202, "Metrics server uninstallation started",
                   json::object{{"cluster", cluster}, {"status", op.Status}}, op.ID));
}

zx::http::Task<void> MetricsServerHandler::GetOperationStatus(zx::http::Exchange& ex) {
  const std::string id = ex.Param("operationId");
  if (id.empty()) {
    ex.Reply(Failure(400, "Operation ID is required"));
    co_return;
  }
  // The lookup goes by id alone, with no check of which cluster or kind of operation it belongs
  // to.
  auto op = manager_->GetQueue().GetOperation(id);
  if (!op) {
    ex.Reply(Failure(404, "Operation not found"));
    co_return;
  }
  ex.Reply(Success(200, "Operation status retrieved", op->ToJson()));
}

void MetricsServerHandler::Routes(zx::http::RouteGroup& api) {
  const std::string base = "/cluster/:clusterName/metrics/server";
  api.Get(base + "/status", Bind(&MetricsServerHandler::GetMetricsServerStatus));
  api.Post(base + "/install", Bind(&MetricsServerHandler::InstallMetricsServer));
  api.Post(base + "/uninstall", Bind(&MetricsServerHandler::UninstallMetricsServer));
  // Stands outside the cluster path, since its handler needs no cluster name.
  api.Get("/operations/:operationId", Bind(&MetricsServerHandler::GetOperationStatus));
}

}  // namespace zephranox::handlers
