/*
 * Answers the port-forward routes: each handler decodes its input, refuses it with a plain-text
 * error if it is incomplete, and hands the rest to the shared PortForwards object. Every route
 * builds its key with ClusterKey, so list, lookup and stop ask under the key that start used only
 * when the same cluster and user id header come with them. Start is the one route that also needs
 * a context from the store, and the one whose work runs through RunBlocking. Error codes from
 * below become HTTP statuses here.
 */
#include "internal/handlers/portforward_handler.h"

#include "pkg/logger/logger.h"
#include "zx/base/blocking.h"
#include "zx/base/json_binding.h"
#include "zx/http/response.h"

namespace zephranox::handlers {
namespace {

using logger::LevelError;
using logger::Log;
using portforward::portForwardRequest;

// The body of a stop call. StopOrDelete is passed on as it is, while an empty ID or Cluster is
// refused by the handler.
struct StopRequest {
  std::string ID;
  std::string Cluster;
  bool StopOrDelete = false;
};

const zx::JsonSchema<portForwardRequest> kStartSchema =
    zx::JsonSchema<portForwardRequest>()
        .Field("id", &portForwardRequest::ID)
        .Field("namespace", &portForwardRequest::Namespace)
        .Field("pod", &portForwardRequest::Pod)
        .Field("service", &portForwardRequest::Service)
        .Field("serviceNamespace", &portForwardRequest::ServiceNamespace)
        .Field("targetPort", &portForwardRequest::TargetPort)
        .Field("cluster", &portForwardRequest::Cluster)
        .Field("port", &portForwardRequest::Port);

const zx::JsonSchema<StopRequest> kStopSchema =
    zx::JsonSchema<StopRequest>()
        .Field("id", &StopRequest::ID)
        .Field("cluster", &StopRequest::Cluster)
        .Field("stopOrDelete", &StopRequest::StopOrDelete);

// Adds the line feed itself, so callers pass their message without one.
zx::http::Response Text(int status, std::string text) {
  zx::http::Response r = zx::http::TextReply(status, std::move(text) + "\n");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  return r;
}

zx::http::Response Json(std::string body) {
  return zx::http::BytesReply(200, std::move(body), "application/json");
}

// The cluster followed by the user id header, when there is one.
std::string ClusterKey(const zx::http::Request& req, const std::string& cluster) {
  // Cluster "dev" with the header "42" gives "dev42", and without the header plain "dev".
  return cluster + std::string(req.headers.GetOr("X-RUZAVORA-USER-ID"));
}

// Takes all that follows the first "Bearer ", which is 7 characters long: "Bearer abc" is found at
// 0 and gives "abc". The match is case-sensitive, and no match gives an empty token, which is not
// refused here.
std::string BearerToken(const zx::http::Request& req) {
  const std::string auth(req.headers.GetOr("Authorization"));
  const auto at = auth.find("Bearer ");
  return at == std::string::npos ? "" : auth.substr(at + 7);
}

}  // namespace

PortForwardHandler::PortForwardHandler(const feature::Context& ctx, portforward::Options options)
    : store_(ctx.store),
      forwards_(std::make_shared<portforward::PortForwards>(ctx.cache, options)) {}

// Decodes, validates, picks a port, finds the context and only then starts the forward, so a bad
// request costs no port search and no context lookup. Each failing step replies and returns at
// once, which keeps it to one reply per request.
zx::http::Task<void> PortForwardHandler::StartPortForward(zx::http::Exchange& ex) {
  auto req = zx::BindJson(ex.request().body, kStartSchema);
  if (!req) {
    Log(LevelError, {}, req.error(), "decoding portforward payload");
    ex.Reply(Text(400, "failed to marshal port forward payload " + req.error().what()));
    co_return;
  }
  const std::string token = BearerToken(ex.request());
  if (auto s = req->Validate(); !s) {
    Log(LevelError, {}, s.error(), "validating portforward payload");
    ex.Reply(Text(400, s.error().what()));
    co_return;
  }
  // An empty port leaves the choice to the service. The port found is written back into the
  // request, because Start reads it from there.
  if (req->Port.empty()) {
    auto port = portforward::getFreePort();
    if (!port) {
      Log(LevelError, {}, port.error(), "getting free port");
      ex.Reply(Text(500, "can't find any available port " + port.error().what()));
      co_return;
    }
    req->Port = *port;
  }
  const std::string key = ClusterKey(ex.request(), req->Cluster);
  auto context = store_->GetContext(key);
  if (!context) {
    Log(LevelError, {{"cluster", req->Cluster}}, context.error(), "getting kubeconfig context");
    // Only a context that does not exist is a 404; a store that fails in some other way is a 500
    // with its own message.
    if (context.error().code() == zx::ErrorCode::kNotFound) {
      ex.Reply(Text(404, "Context not found"));
    } else {
      ex.Reply(Text(500, context.error().what()));
    }
    co_return;
  }
  // The job holds copies of everything it uses, including a share of the PortForwards object, so
  // it depends neither on this handler nor on the coroutine's locals.
  auto start = [forwards = forwards_, context = *context, request = *req, token, key]() {
    return forwards->Start(*context, request, token, key);
  };
  auto started = co_await zx::RunBlocking(std::move(start));
  if (!started) {
    Log(LevelError, {}, started.error(), "starting portforward");
    // A forward that already exists is a conflict (409) and an argument refused by Start is the
    // caller's mistake (400); other codes count as the service's failure.
    const int status = started.error().code() == zx::ErrorCode::kAlreadyExists     ? 409
                       : started.error().code() == zx::ErrorCode::kInvalidArgument ? 400
                                                                                   : 500;
    ex.Reply(Text(status, started.error().what()));
    co_return;
  }
  // Built from what Start returned, not from the request as it was sent.
  ex.Reply(Json(portforward::RequestJson(*started)));
}

zx::http::Task<void> PortForwardHandler::StopOrDeletePortForward(zx::http::Exchange& ex) {
  auto req = zx::BindJson(ex.request().body, kStopSchema);
  if (!req) {
    Log(LevelError, {}, req.error(), "decoding delete portforward payload");
    ex.Reply(Text(400, req.error().what()));
    co_return;
  }
  // The id is tested first, so a body lacking both values is told about the id.
  if (req->ID.empty() || req->Cluster.empty()) {
    const std::string text = req->ID.empty() ? "invalid request, id is required"
                                             : "invalid request, cluster is required";
    Log(LevelError, {}, text, "validating delete portforward payload");
    ex.Reply(Text(400, text));
    co_return;
  }
  // Error codes are not told apart here: each failure becomes a 500.
  auto done = forwards_->stopOrDeletePortForward(ClusterKey(ex.request(), req->Cluster), req->ID,
                                                 req->StopOrDelete);
  if (!done) {
    ex.Reply(Text(500, "failed to delete port forward " + done.error().what()));
    co_return;
  }
  // Sent without the Text helper, so this success carries neither the line feed nor the nosniff
  // header.
  ex.Reply(zx::http::TextReply(200, "stopped"));
}

zx::http::Task<void> PortForwardHandler::GetPortForwards(zx::http::Exchange& ex) {
  const std::string cluster(ex.request().query.Get("cluster").value_or(""));
  if (cluster.empty()) {
    Log(LevelError, {}, "cluster is required", "getting portforwards");
    ex.Reply(Text(400, "cluster is required"));
    co_return;
  }
  ex.Reply(Json(
      portforward::RecordsJson(forwards_->getPortForwardList(ClusterKey(ex.request(), cluster)))));
}

zx::http::Task<void> PortForwardHandler::GetPortForwardByID(zx::http::Exchange& ex) {
  const std::string cluster(ex.request().query.Get("cluster").value_or(""));
  const std::string id(ex.request().query.Get("id").value_or(""));
  if (cluster.empty() || id.empty()) {
    const std::string text = cluster.empty() ? "cluster is required" : "id is required";
    Log(LevelError, {}, text, "getting portforward by id");
    ex.Reply(Text(400, text));
    co_return;
  }
  auto record = forwards_->getPortForwardByID(ClusterKey(ex.request(), cluster), id);
  // Whatever the cause, the client sees a 404; the actual error goes only to the log.
  if (!record) {
    Log(LevelError, {}, record.error(), "getting portforward by id");
    ex.Reply(Text(404, "no portforward running with id " + id));
    co_return;
  }
  ex.Reply(Json(portforward::PayloadJson(*record)));
}

void PortForwardHandler::Routes(zx::http::RouteGroup& api) {
  api.Post("/portforward/start", Bind(&PortForwardHandler::StartPortForward));
  api.Post("/portforward/stop", Bind(&PortForwardHandler::StopOrDeletePortForward));
  api.Get("/portforward/", Bind(&PortForwardHandler::GetPortForwards));
  api.Get("/portforward/:id", Bind(&PortForwardHandler::GetPortForwardByID));
}

}  // namespace zephranox::handlers
