/*
 * Exposes the lint scanner over HTTP: one route tells whether it is available, the other runs it
 * on a cluster and returns the report as JSON. Both share the scanner made in the constructor,
 * whose list timeout is read from the environment once, at that point.
 */
#include "internal/handlers/report_handler.h"

#include <charconv>
#include <chrono>

#include <boost/json/object.hpp>

#include "internal/handlers/errors.h"
#include "pkg/logger/logger.h"
#include "zx/http/exchange.h"
#include "zx/http/response.h"

namespace zephranox::handlers {

namespace json = boost::json;

namespace {

// ZEPHRANOX_LINT_LIST_TIMEOUT_MS bounds each list of a report (30 s unless set).
extensions::PopeyeOptions OptionsFrom(const config::EnvReader& env) {
  extensions::PopeyeOptions o;
  // The whole text must be a positive number: "1500" gives 1500 ms, while "1500ms", "0", "-5" or a
  // number too large for long long leave the default in place.
  if (auto ms = env.Get("ZEPHRANOX_LINT_LIST_TIMEOUT_MS"); ms && !ms->empty()) {
    long long value = 0;
    auto [end, ec] = std::from_chars(ms->data(), ms->data() + ms->size(), value);
    if (ec == std::errc() && end == ms->data() + ms->size() && value > 0)
      o.list_timeout = std::chrono::milliseconds(value);
  }
  return o;
}

}  // namespace

ReportHandler::ReportHandler(const feature::Context& ctx)
    : scanner_(std::make_shared<extensions::PopeyeScanner>(ctx.store, ctx.clusters,
                                                           OptionsFrom(ctx.env))) {}

void ReportHandler::Routes(zx::http::RouteGroup& api) {
  api.Get("/popeye/status", Bind(&ReportHandler::PopeyeStatusHandler));
  api.Get("/cluster/:clusterName/report", Bind(&ReportHandler::ClusterReportHandler));
}

// The status is 200 even when the scanner is unavailable; clients must read "available" and
// "error".
zx::http::Task<void> ReportHandler::PopeyeStatusHandler(zx::http::Exchange& ex) {
  const extensions::ScannerStatus s = scanner_->CheckAvailability();
  json::object reply;
  reply["available"] = s.Available;
  reply["version"] = s.Version;
  reply["method"] = s.Method;
  reply["error"] = s.Error;
  ex.Reply(zx::http::JsonReplyOrdered(200, reply));
  // Nothing is awaited here, so this statement is what makes the function a coroutine.
  co_return;
}

zx::http::Task<void> ReportHandler::ClusterReportHandler(zx::http::Exchange& ex) {
  // Must come first, so that a refused request starts no scan.
  if (RefusedDocumentLoad(ex)) co_return;
  const std::string cluster = ex.Param("clusterName");
  if (cluster.empty()) {
    ex.Reply(ErrorReply(400, "Missing cluster name"));
    co_return;
  }
  auto report = co_await scanner_->GenerateClusterReport(cluster);
  if (!report) {
    logger::Log(logger::LevelError, {{"cluster", cluster}}, report.error(),
                "failed to generate cluster report");
    // A cluster that could not be read at all is the upstream's failure, not ours.
    const int status = report.error().reason() == extensions::kClusterUnread ? 502 : 500;
    ex.Reply(ErrorReply(status, "Failed to generate cluster report: " + report.error().what()));
    co_return;
  }
  ex.Reply(zx::http::JsonReplyOrdered(200, *report));
}

}  // namespace zephranox::handlers
