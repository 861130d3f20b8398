/*
 * Answers a cluster's metrics routes: its metrics sources, one pod's metrics, and the status,
 * install and removal of the Prometheus and OpenCost add-ons. A request first passes its parameter
 * checks; Resolve then turns the cluster name into a context and a REST client, or sends the
 * refusal itself. Pod metrics go through a controller kept per cluster in a locked map, while the
 * status, sources and uninstall routes build a controller that lives for one request. Installs do
 * no helm work here: they queue an operation for the processors registered in the constructor. The
 * controllers and processors share one helm client, which Stop ends.
 */
#include "internal/handlers/metrics_handler.h"

#include <optional>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "internal/handlers/errors.h"
#include "pkg/helm/requests.h"
#include "pkg/logger/logger.h"
#include "pkg/opencost/opencost.h"
#include "pkg/prometheus/prometheus.h"
#include "pkg/utils/text_forms.h"
#include "zx/http/exchange.h"
#include "zx/http/response.h"
#include "zx/kube/api_path.h"

namespace zephranox::handlers {
namespace {

namespace json = boost::json;
using logger::LevelError;
using logger::Log;
using utils::ErrorText;

// The cluster's context and clients, or the reply that refuses the request (already sent).
struct Target {
  std::string cluster;
  kubeconfig::ContextPtr context;
  // Shared ownership keeps the client usable across a handler's co_await, whatever happens
  // meanwhile to the set it came from.
  std::shared_ptr<const zx::kube::RestClient> rest;
};

// `fields()` gives the fields of a failure's log line: made only when one is logged, as a
// request that succeeds (most of them, and a cached pod's every one) logs nothing here.
template <typename FieldsFn>
std::optional<Target> Resolve(const feature::Context& ctx, zx::http::Exchange& ex,
                              const std::string& cluster, const FieldsFn& fields) {
  // Every failure to get the context is answered 404 with this fixed text; the cause goes to the
  // log alone.
  auto context = ctx.clusterManager->GetContext(cluster);
  if (!context) {
    Log(LevelError, fields(), context.error(), "getting context");
    ex.Reply(ErrorReply(404, "Context not found"));
    return std::nullopt;
  }
  // The clients already made from this record: its REST configuration is known to be good.
  if (auto made = ctx.clusters->MadeFrom(cluster, *context))
    return Target{cluster, *context, made->Rest()};
  // With no clients at hand, the REST configuration is tried by itself first: only its success
  // counts here and the value is dropped. A failure of this step and of For below get the same 500
  // prefix and log text.
  if (auto config = (*context)->RESTConfig(); !config) {
    Log(LevelError, fields(), config.error(), "getting REST config");
    ex.Reply(ErrorReply(500, "failed to get REST config: " + ErrorText(config.error())));
    return std::nullopt;
  }
  auto set = ctx.clusters->For(cluster);
  if (!set) {
    Log(LevelError, fields(), set.error(), "getting REST config");
    ex.Reply(ErrorReply(500, "failed to get REST config: " + ErrorText(set.error())));
    return std::nullopt;
  }
  // A returned Target means nothing has been sent yet, so the caller still owes the reply; on
  // nullopt the caller must return without replying again.
  return Target{cluster, *context, (*set)->Rest()};
}

// The returned callable refers to the caller's string and does not copy it, so it must not outlive
// that string. Resolve calls it before returning, which keeps to this.
auto ClusterFields(const std::string& cluster) {
  return [&cluster] { return logger::Fields{{"clusterName", cluster}}; };
}

// Returns the text of the refusal, or nullopt for a good name, so a set result means failure.
// "web-1" passes, while "Web_1" is refused for its capital and its underscore.
std::optional<std::string> BadPodName(const std::string& pod) {
  if (zx::kube::IsDNS1123Subdomain(pod)) return std::nullopt;
  return "invalid pod name " + utils::JsonText(json::string(pod)) +
         ": must be a DNS-1123 subdomain (lower-case letters, digits, '-' and '.', at most 253 "
         "characters)";
}

// The add-on install body: {"namespace": text or null, "values": object or null}.
struct AddonBody {
  // Empty stands for an absent, a null and an empty "namespace" alike.
  std::string ns;
  // Unset when "values" is absent or null. An empty object {} does count as given and is passed
  // on.
  std::optional<json::object> values;
};
// An empty body is a parse error, so a caller with nothing to set still sends {}. Other members
// are ignored. {"namespace": null, "values": {}} gives an empty ns and a set, empty values object.
zx::Result<AddonBody> ParseAddonBody(const std::string& body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return zx::Error(ec.message());
  if (!v.is_object()) return zx::Error("the body must be a JSON object");
  AddonBody out;
  const auto& o = v.get_object();
  // A null is treated as a missing member; a value of another wrong type, such as a number, is
  // refused and not converted.
  if (auto it = o.find("namespace"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_string()) return zx::Error("\"namespace\" must be a string");
    out.ns = std::string(it->value().get_string());
  }
  if (auto it = o.find("values"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_object()) return zx::Error("\"values\" must be an object");
    out.values = it->value().get_object();
  }
  return out;
}

// The handlers write the members in the order the reply should show them, which is alphabetical so
// far: cluster, message, operationId.
zx::http::Response Ordered(int status, json::object o) {
  return zx::http::JsonReplyOrdered(status, o);
}

}  // namespace

// The helm program comes from ZEPHRANOX_HELM_PATH, or is plain "helm" when that is not set.
MetricsHandler::MetricsHandler(const feature::Context& ctx)
    : ctx_(ctx),
      addons_(std::make_shared<helm::AddonClient>(
          ctx.paths,
          helm::AddonClientOptions{.program = ctx.env.GetOr("ZEPHRANOX_HELM_PATH", "helm")})) {
  // Each processor is registered under the same operation name that its install handler gives to
  // QueueInstall. The two must stay equal, or a queued install would not reach its processor.
  ctx_.operationQueue->RegisterProcessor(
      prometheus::kInstallOperation,
      std::make_shared<prometheus::InstallProcessor>(ctx.clusters, addons_, ctx.env));
  ctx_.operationQueue->RegisterProcessor(
      opencost::kInstallOperation,
      std::make_shared<opencost::InstallProcessor>(ctx.clusters, addons_, ctx.env));
}

void MetricsHandler::Stop() { addons_->Stop(); }

// Looks up in two steps and builds only when both miss: first by the context record itself, then
// by the fingerprint of its credentials. No lock is held while the fingerprint is computed or the
// controller is made, so slow work for one cluster does not hold up requests for others. The map
// has one entry per cluster, so new credentials replace the old controller.
zx::Result<std::shared_ptr<metrics::MetricsController>>
MetricsHandler::getOrCreateMetricsController(const std::string& cluster,
                                             const kubeconfig::ContextPtr& context) {
  {
    // The cheap path: comparing the record pointers needs no fingerprint, and the shared lock lets
    // many requests read at once.
    std::shared_lock lk(metricsControllersLock_);
    if (auto it = metricsControllers_.find(cluster);
        it != metricsControllers_.end() && it->second.context == context)
      return it->second.controller;
  }
  const std::string fingerprint = clusters::CredentialFingerprint(*context);
  {
    // A different record with the same credentials has the same fingerprint, so the controller
    // stays and its collected history with it.
    std::shared_lock lk(metricsControllersLock_);
    if (auto it = metricsControllers_.find(cluster);
        it != metricsControllers_.end() && it->second.fingerprint == fingerprint)
      return it->second.controller;
  }
  auto set = ctx_.clusters->For(cluster);
  if (!set) return zx::Error("failed to create metrics controller", set.error());
  // Context and client are both taken from the one set, so the fallback controller works with a
  // matching pair.
  auto fallback = std::make_shared<prometheus::Controller>((*set)->context(), (*set)->Rest(),
                                                           addons_, ctx_.env);
  auto controller = metrics::NewMetricsController(
      (*set)->Rest(), fallback,
      {.MaxHistoryPoints = 120, .UpdateInterval = 60, .MetricsValidDuration = 90});
  std::unique_lock lk(metricsControllersLock_);
  // For a cluster seen for the first time, operator[] inserts an empty entry; that is why the
  // check below tests the controller pointer before the fingerprint.
  auto& entry = metricsControllers_[cluster];
  // Of two first requests that overlap, the first stored controller stays.
  if (entry.controller && entry.fingerprint == fingerprint) return entry.controller;
  // Started only for the controller that will be stored. One that lost the race above is dropped
  // without its cleanup ever having started.
  controller->StartCacheCleanup();
  // Replacing the entry gives up just the map's share of an old controller; a request still
  // waiting on it holds its own.
  entry = Registered{fingerprint, context, controller};
  return controller;
}

zx::http::Task<void> MetricsHandler::GetPodMetricsHandler(zx::http::Exchange& ex) {
  const std::string cluster = ex.Param("clusterName");
  if (cluster.empty()) {
    ex.Reply(ErrorReply(400, "Cluster name is required"));
    co_return;
  }
  const std::string ns = ex.Param("namespace");
  const std::string pod = ex.Param("podName");
  if (ns.empty() || pod.empty()) {
    ex.Reply(ErrorReply(400, "Namespace and pod name are required"));
    co_return;
  }
  if (auto bad = BadNamespace(ns)) {
    ex.Reply(ErrorReply(400, *bad));
    co_return;
  }
  if (auto bad = BadPodName(pod)) {
    ex.Reply(ErrorReply(400, *bad));
    co_return;
  }
  // Captures by reference, which holds because the names live in this coroutine's frame until the
  // reply is sent.
  auto fields = [&] {
    return logger::Fields{{"clusterName", cluster}, {"namespace", ns}, {"podName", pod}};
  };
  auto target = Resolve(ctx_, ex, cluster, fields);
  if (!target) co_return;
  auto controller = getOrCreateMetricsController(cluster, target->context);
  if (!controller) {
    Log(LevelError, fields(), controller.error(), "creating metrics controller");
    ex.Reply(ErrorReply(500, ErrorText(controller.error())));
    co_return;
  }
  // The local shared pointer keeps the controller alive during the wait, even if another request
  // replaces the map entry meanwhile.
  auto m = co_await (*controller)->GetPodMetrics(ns, pod);
  if (!m) {
    Log(LevelError, fields(), m.error(), "getting pod metrics");
    // No such pod: the API server's own text says so, under this route's one prefix.
    if (const zx::Error* missing = metrics::PodMetricsNotFound(m.error(), pod)) {
      ex.Reply(ErrorReply(404, "failed to get pod metrics: " + ErrorText(*missing)));
    } else {
      ex.Reply(ErrorReply(500, "failed to get pod metrics: " + ErrorText(m.error())));
    }
    co_return;
  }
  // The record supplies finished JSON text, so it goes out as bytes and the content type has to be
  // named here.
  ex.Reply(zx::http::BytesReply(200, (*m)->JsonText(), zx::http::kJsonContentType));
}

zx::http::Task<void> MetricsHandler::GetMetricsSourcesHandler(zx::http::Exchange& ex) {
  const std::string cluster = ex.Param("clusterName");
  if (cluster.empty()) {
    ex.Reply(ErrorReply(400, "Cluster name is required"));
    co_return;
  }
  auto target = Resolve(ctx_, ex, cluster, ClusterFields(cluster));
  if (!target) co_return;
  // Lives in the coroutine frame, so it outlasts the co_await on its own method below.
  prometheus::Controller controller(target->context, target->rest, addons_, ctx_.env);
  auto sources = co_await controller.DetectMetricsSources();
  // Detection has no error path here: when nothing is found, the reply is still 200, with
  // "sources" as an empty array.
  json::array list;
  for (const auto& s : sources) list.push_back(s.ToJson());
  ex.Reply(Ordered(200, json::object{{"cluster", cluster}, {"sources", std::move(list)}}));
}

namespace {

// An add-on's status route: the cluster check, the controller's status, and the reply with the
// record ("failed to get <name> status: ..." when the cluster could not be read).
template <typename Controller, typename Stat>
zx::http::Task<void> AddonStatus(const feature::Context& ctx,
                                 const std::shared_ptr<helm::AddonClient>& addons,
                                 zx::http::Exchange& ex, const char* name,
                                 zx::Task<std::pair<Stat, zx::Status>> (Controller::*status)()) {
  const std::string cluster = ex.Param("clusterName");
  if (cluster.empty()) {
    ex.Reply(ErrorReply(400, "Cluster name is required"));
    co_return;
  }
  auto target = Resolve(ctx, ex, cluster, ClusterFields(cluster));
  if (!target) co_return;
  Controller controller(target->context, target->rest, addons, ctx.env);
  // The member pointer is called on the local controller, which must stay in this frame until the
  // task is done.
  auto [stat, err] = co_await (controller.*status)();
  // err is a status that tests true on success, so !err is the failure branch; stat is then left
  // out of the reply.
  if (!err) {
    Log(LevelError, {{"clusterName", cluster}}, err.error(),
        std::string("getting ") + name + " status");
    ex.Reply(ErrorReply(
        500, std::string("failed to get ") + name + " status: " + ErrorText(err.error())));
    co_return;
  }
  ex.Reply(Ordered(200, json::object{{"cluster", cluster}, {"status", stat.ToJson()}}));
}

}  // namespace

// The member pointer picks more than the call: the controller type and the record type of
// AddonStatus are both deduced from it.
zx::http::Task<void> MetricsHandler::GetPrometheusStatusHandler(zx::http::Exchange& ex) {
  co_await AddonStatus(ctx_, addons_, ex, "Prometheus",
                       &prometheus::Controller::GetPrometheusStatus);
}

// Every check comes before AddOperation, so a refused request leaves nothing in the queue. The 200
// reply says only that the install was queued; its outcome belongs to the operation whose id is
// returned.
zx::http::Task<void> MetricsHandler::QueueInstall(zx::http::Exchange& ex,
                                                  const std::string& operation,
                                                  const helm::AddonChart& chart,
                                                  const std::string& what) {
  const std::string cluster = ex.Param("clusterName");
  if (cluster.empty()) {
    ex.Reply(ErrorReply(400, "Cluster name is required"));
    co_return;
  }
  auto body = ParseAddonBody(ex.request().body);
  if (!body) {
    ex.Reply(ErrorReply(400, "invalid request body: " + ErrorText(body.error())));
    co_return;
  }
  // An empty namespace is allowed and skips the name check, as it means the caller chose none.
  if (auto bad = body->ns.empty() ? std::nullopt : BadNamespace(body->ns)) {
    ex.Reply(ErrorReply(400, *bad));
    co_return;
  }
  logger::Fields fields{{"clusterName", cluster}};
  auto target = Resolve(ctx_, ex, cluster, [&] { return fields; });
  if (!target) co_return;
  // The settings that reach helm are checked before anything is queued.
  if (zx::Status settings = helm::CheckAddonSettings(chart, ctx_.env); !settings) {
    Log(LevelError, fields, settings.error(), "installing " + what);
    ex.Reply(ErrorReply(500, "failed to install " + what + ": " + ErrorText(settings.error())));
    co_return;
  }
  // "namespace" is always present, as "" if none was given, but "values" only if the body had an
  // object. A body of {} thus queues {"namespace": ""}.
  json::object data{{"namespace", body->ns}};
  if (body->values) data["values"] = *body->values;
  utils::Operation op = ctx_.operationQueue->AddOperation(
      operation, cluster, "system", std::move(data), {chart.name, "installation"}, 1);
  ex.Reply(Ordered(200, json::object{{"cluster", cluster},
                                     {"message", what + " installation started successfully"},
                                     {"operationId", op.ID}}));
}

zx::http::Task<void> MetricsHandler::InstallPrometheusHandler(zx::http::Exchange& ex) {
  // QueueInstall takes its texts by reference, and "Prometheus" becomes a temporary string.
  // Awaiting the task in the same expression keeps that string alive until the coroutine ends;
  // storing the task and awaiting it later would not.
  co_await QueueInstall(ex, prometheus::kInstallOperation, prometheus::kChart, "Prometheus");
}

zx::http::Task<void> MetricsHandler::InstallOpenCostHandler(zx::http::Exchange& ex) {
  co_await QueueInstall(ex, opencost::kInstallOperation, opencost::kChart, "OpenCost");
}

zx::http::Task<void> MetricsHandler::GetOpenCostStatusHandler(zx::http::Exchange& ex) {
  co_await AddonStatus(ctx_, addons_, ex, "OpenCost", &opencost::Controller::GetOpenCostStatus);
}

namespace {

// An add-on's uninstall route: the cluster and namespace checks, the controller's removal, and
// the reply naming the add-on ("<name> uninstalled successfully").
template <typename Controller>
zx::http::Task<void> UninstallAddon(const feature::Context& ctx,
                                    const std::shared_ptr<helm::AddonClient>& addons,
                                    zx::http::Exchange& ex, const char* name,
                                    zx::Task<zx::Status> (Controller::*uninstall)(std::string)) {
  const std::string cluster = ex.Param("clusterName");
  if (cluster.empty()) {
    ex.Reply(ErrorReply(400, "Cluster name is required"));
    co_return;
  }
  // The namespace comes from the query string here, unlike the install route, which takes it from
  // the body. Empty skips the check.
  const std::string ns(ex.request().query.GetOr("namespace"));
  if (auto bad = ns.empty() ? std::nullopt : BadNamespace(ns)) {
    ex.Reply(ErrorReply(400, *bad));
    co_return;
  }
  logger::Fields fields{{"clusterName", cluster}};
  auto target = Resolve(ctx, ex, cluster, [&] { return fields; });
  if (!target) co_return;
  Controller controller(target->context, target->rest, addons, ctx.env);
  // Runs the removal within the request, not through the queue, so the success reply is sent only
  // after it has finished. The namespace is passed by value and the task has its own copy.
  auto s = co_await (controller.*uninstall)(ns);
  if (!s) {
    Log(LevelError, fields, s.error(), std::string("uninstalling ") + name);
    ex.Reply(
        ErrorReply(500, std::string("failed to uninstall ") + name + ": " + ErrorText(s.error())));
    co_return;
  }
  ex.Reply(
      Ordered(200, json::object{{"cluster", cluster},
                                {"message", std::string(name) + " uninstalled successfully"}}));
}

}  // namespace

zx::http::Task<void> MetricsHandler::UninstallOpenCostHandler(zx::http::Exchange& ex) {
  co_await UninstallAddon(ctx_, addons_, ex, "OpenCost", &opencost::Controller::UninstallOpenCost);
}

zx::http::Task<void> MetricsHandler::UninstallPrometheusHandler(zx::http::Exchange& ex) {
  co_await UninstallAddon(ctx_, addons_, ex, "Prometheus",
                          &prometheus::Controller::UninstallPrometheus);
}

// The names after the colons must match the texts the handlers pass to ex.Param; a renamed one
// would read as empty and be answered 400.
void MetricsHandler::Routes(zx::http::RouteGroup& api) {
  const std::string base = "/cluster/:clusterName/metrics";
  api.Get(base + "/sources", Bind(&MetricsHandler::GetMetricsSourcesHandler));
  api.Get(base + "/pods/:namespace/:podName", Bind(&MetricsHandler::GetPodMetricsHandler));
  api.Get(base + "/prometheus/status", Bind(&MetricsHandler::GetPrometheusStatusHandler));
  api.Post(base + "/prometheus/install", Bind(&MetricsHandler::InstallPrometheusHandler));
  api.Post(base + "/prometheus/uninstall", Bind(&MetricsHandler::UninstallPrometheusHandler));
  api.Get(base + "/opencost/status", Bind(&MetricsHandler::GetOpenCostStatusHandler));
  api.Post(base + "/opencost/install", Bind(&MetricsHandler::InstallOpenCostHandler));
  api.Post(base + "/opencost/uninstall", Bind(&MetricsHandler::UninstallOpenCostHandler));
}

}  // namespace zephranox::handlers
