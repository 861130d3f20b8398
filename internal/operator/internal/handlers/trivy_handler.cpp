/*
 * Answers the HTTP routes that install, remove and query the Trivy operator on one cluster. A
 * request goes through ControllerFor, which either builds a controller for that cluster or sends
 * the error reply itself; the route then awaits one controller call and turns its result into
 * JSON. Failures of those calls go through Failed, which logs them and forms the 500 reply.
 * Requests share the Helm client and the set of running installs, in which an install marks its
 * cluster before the controller call and clears it afterwards, whether that call returns or
 * throws.
 */
#include "internal/handlers/trivy_handler.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/handlers/errors.h"
#include "pkg/logger/logger.h"
#include "zx/http/exchange.h"
#include "zx/http/response.h"

namespace zephranox::handlers {
namespace {

namespace json = boost::json;
using logger::LevelError;
using logger::Log;

constexpr const char* kDefaultNamespace = "trivy-system";

// The installers' namespace: "trivy-system" only when the parameter is absent.
std::string InstallNamespace(const zx::http::Exchange& ex) {
  auto ns = ex.request().query.Get("namespace");
  return ns ? std::string(*ns) : kDefaultNamespace;
}

// Has no "trivy-system" fallback, unlike InstallNamespace, so a report query without the parameter
// is not narrowed to the operator's default namespace.
std::string QueryNamespace(const zx::http::Exchange& ex) {
  return std::string(ex.request().query.GetOr("namespace"));
}

// Keeps the order of the items and picks the trivy::ToJson overload by element type. An empty
// vector gives [], so "reports" stays an array when nothing was found.
template <class T>
json::array ListJson(const std::vector<T>& items) {
  json::array out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(trivy::ToJson(i));
  return out;
}

// Replies built as maps: members in key order; the records inside keep theirs.
zx::http::Response Reply(json::object reply) { return zx::http::JsonReplyOrdered(200, reply); }

// The step and fields go to the log, while the client gets the last text followed by the reason,
// as in "failed to install Trivy operator: timeout". That argument is a plain prefix, not a
// pattern with placeholders.
zx::http::Response Failed(const std::string& step, logger::Fields fields, const zx::Error& err,
                          const std::string& format) {
  Log(LevelError, fields, err, step);
  return ErrorReply(500, format + ": " + err.what());
}

}  // namespace

// One Helm client is made here and handed to each request's controller. Its program comes from
// ZEPHRANOX_HELM_PATH, with "helm" as the fallback.
TrivyHandler::TrivyHandler(const feature::Context& ctx)
    : clusterManager_(ctx.clusterManager),
      clusters_(ctx.clusters),
      env_(ctx.env),
      addons_(std::make_shared<helm::AddonClient>(
          ctx.paths, helm::AddonClientOptions{
                         .program = ctx.env.GetOr("ZEPHRANOX_HELM_PATH", "helm"), .fetch = {}})) {}

void TrivyHandler::Close() { addons_->Stop(); }

// The insert tests and marks under one lock, so of two simultaneous requests for "dev" one gets
// true and the other false. A call that got true must be paired with EndInstall.
bool TrivyHandler::BeginInstall(const std::string& cluster) {
  std::lock_guard lock(installs_mu_);
  return installs_.insert(cluster).second;
}

// Only for a request whose BeginInstall returned true; called by a refused one, it would clear the
// mark of the install still running.
void TrivyHandler::EndInstall(const std::string& cluster) {
  std::lock_guard lock(installs_mu_);
  installs_.erase(cluster);
}

void TrivyHandler::Routes(zx::http::RouteGroup& api) {
  zx::http::RouteGroup t = api.Group("/cluster/:clusterName/trivy");
  t.Post("/install", Bind(&TrivyHandler::InstallTrivyOperator));
  t.Post("/uninstall", Bind(&TrivyHandler::UninstallTrivyOperator));
  t.Get("/status", Bind(&TrivyHandler::GetTrivyStatus));
  t.Get("/vulnerabilities", Bind(&TrivyHandler::GetVulnerabilityReports));
  t.Get("/compliance", Bind(&TrivyHandler::GetClusterComplianceReports));
  t.Get("/compliance/:reportName", Bind(&TrivyHandler::GetComplianceDetails));
  t.Get("/config-audit", Bind(&TrivyHandler::GetConfigAuditReports));
}

// A caller that gets std::nullopt must return at once, since the exchange has been answered here.
std::optional<trivy::Controller> TrivyHandler::ControllerFor(zx::http::Exchange& ex,
                                                             const std::string& cluster) {
  if (cluster.empty()) {
    ex.Reply(ErrorReply(400, "Cluster name is required"));
    return std::nullopt;
  }
  // The store first: an unknown cluster gets its answer before any cluster call.
  auto context = clusterManager_->GetContext(cluster);
  if (!context) {
    Log(LevelError, {{"clusterName", cluster}}, context.error(), "getting context");
    ex.Reply(ErrorReply(404, "Context not found"));
    return std::nullopt;
  }
  auto clients = clusters_->For(cluster);
  if (!clients) {
    Log(LevelError, {{"clusterName", cluster}}, clients.error(), "getting REST config");
    ex.Reply(ErrorReply(500, "failed to get REST config: " + clients.error().what()));
    return std::nullopt;
  }
  return trivy::Controller(*context, (*clients)->Rest(), addons_, env_);
}

zx::http::Task<void> TrivyHandler::InstallTrivyOperator(zx::http::Exchange& ex) {
  const std::string ns = InstallNamespace(ex);
  const std::string cluster = ex.Param("clusterName");
  // Comes before BeginInstall, so a request that ends here leaves no mark behind.
  auto c = ControllerFor(ex, cluster);
  if (!c) co_return;
  // The mark is keyed by cluster alone: while an install into namespace "a" runs, one into "b" on
  // the same cluster gets 409 too.
  if (!BeginInstall(cluster)) {
    ex.Reply(ErrorReply(409, "an install of the Trivy operator is already running on cluster " +
                                 cluster));
    co_return;
  }
  zx::Status done = zx::Ok();
  // An exception must not leave the cluster marked: installs_ lives as long as the handler, so
  // later installs there would keep getting 409.
  try {
    done = co_await c->InstallOperator(ns);
  } catch (...) {
    EndInstall(cluster);
    throw;
  }
  // Cleared before the reply, so a client that retries as soon as it reads the answer is not
  // refused because of its own finished install.
  EndInstall(cluster);
  if (!done) {
    ex.Reply(Failed("installing Trivy operator", {{"clusterName", cluster}, {"namespace", ns}},
                    done.error(), "failed to install Trivy operator"));
    co_return;
  }
  ex.Reply(Reply({{"cluster", cluster},
                  {"message", "Trivy operator installed successfully"},
                  {"namespace", ns}}));
}

// Uses the same namespace default as the install, so an uninstall without the parameter looks
// where an install without it put the operator.
zx::http::Task<void> TrivyHandler::UninstallTrivyOperator(zx::http::Exchange& ex) {
  const std::string ns = InstallNamespace(ex);
  const std::string cluster = ex.Param("clusterName");
  auto c = ControllerFor(ex, cluster);
  if (!c) co_return;
  auto done = co_await c->UninstallOperator(ns);
  if (!done) {
    ex.Reply(Failed("uninstalling Trivy operator", {{"clusterName", cluster}, {"namespace", ns}},
                    done.error(), "failed to uninstall Trivy operator"));
    co_return;
  }
  ex.Reply(Reply({{"cluster", cluster}, {"message", "Trivy operator uninstalled successfully"}}));
}

zx::http::Task<void> TrivyHandler::GetTrivyStatus(zx::http::Exchange& ex) {
  const std::string cluster = ex.Param("clusterName");
  auto c = ControllerFor(ex, cluster);
  if (!c) co_return;
  // The result holds an error or a bool: the test below asks whether the check itself worked, and
  // *installed is its answer. An absent operator is therefore a 200 with "installed" false.
  auto installed = co_await c->IsOperatorInstalled();
  if (!installed) {
    ex.Reply(Failed("checking Trivy operator status", {{"clusterName", cluster}}, installed.error(),
                    "failed to check Trivy operator status"));
    co_return;
  }
  ex.Reply(Reply({{"cluster", cluster}, {"installed", *installed}}));
}

zx::http::Task<void> TrivyHandler::GetVulnerabilityReports(zx::http::Exchange& ex) {
  const std::string ns = QueryNamespace(ex);
  const std::string cluster = ex.Param("clusterName");
  auto c = ControllerFor(ex, cluster);
  if (!c) co_return;
  auto reports = co_await c->GetVulnerabilityReports(ns);
  if (!reports) {
    ex.Reply(Failed("getting vulnerability reports", {{"clusterName", cluster}, {"namespace", ns}},
                    reports.error(), "failed to get vulnerability reports"));
    co_return;
  }
  ex.Reply(Reply({{"cluster", cluster}, {"namespace", ns}, {"reports", ListJson(*reports)}}));
}

zx::http::Task<void> TrivyHandler::GetClusterComplianceReports(zx::http::Exchange& ex) {
  const std::string cluster = ex.Param("clusterName");
  auto c = ControllerFor(ex, cluster);
  if (!c) co_return;
  auto reports = co_await c->GetClusterComplianceReports();
  if (!reports) {
    ex.Reply(Failed("getting cluster compliance reports", {{"clusterName", cluster}},
                    reports.error(), "failed to get cluster compliance reports"));
    co_return;
  }
  ex.Reply(Reply({{"cluster", cluster}, {"reports", ListJson(*reports)}}));
}

zx::http::Task<void> TrivyHandler::GetComplianceDetails(zx::http::Exchange& ex) {
  const std::string cluster = ex.Param("clusterName");
  // Tested here although ControllerFor tests it too, so that a request lacking both names is told
  // about the cluster first.
  if (cluster.empty()) {
    ex.Reply(ErrorReply(400, "Cluster name is required"));
    co_return;
  }
  // Settled before ControllerFor, so a missing report name costs no store lookup and no cluster
  // client.
  const std::string name = ex.Param("reportName");
  if (name.empty()) {
    ex.Reply(ErrorReply(400, "Report name is required"));
    co_return;
  }
  auto c = ControllerFor(ex, cluster);
  if (!c) co_return;
  auto details = co_await c->GetComplianceDetails(name);
  if (!details) {
    ex.Reply(Failed("getting compliance details", {{"clusterName", cluster}, {"reportName", name}},
                    details.error(), "failed to get compliance details"));
    co_return;
  }
  // The details are a map: written in key order.
  ex.Reply(zx::http::JsonReply(200, json::object{{"cluster", cluster}, {"report", *details}}));
}

// Same path as GetVulnerabilityReports with another report type; the namespace asked for is echoed
// in the reply.
zx::http::Task<void> TrivyHandler::GetConfigAuditReports(zx::http::Exchange& ex) {
  const std::string ns = QueryNamespace(ex);
  const std::string cluster = ex.Param("clusterName");
  auto c = ControllerFor(ex, cluster);
  if (!c) co_return;
  auto reports = co_await c->GetConfigAuditReports(ns);
  if (!reports) {
    ex.Reply(Failed("getting config audit reports", {{"clusterName", cluster}, {"namespace", ns}},
                    reports.error(), "failed to get config audit reports"));
    co_return;
  }
  ex.Reply(Reply({{"cluster", cluster}, {"namespace", ns}, {"reports", ListJson(*reports)}}));
}

}  // namespace zephranox::handlers
