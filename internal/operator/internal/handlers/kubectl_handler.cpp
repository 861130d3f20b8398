/*
 * Runs one kubectl command per request against the cluster named in the route. The handler checks
 * the cluster name, the body, the command and the context in that order, then runs kubectl on the
 * blocking pool and sends its result as JSON. Each failed check is logged, answered and ends the
 * request.
 */
#include "internal/handlers/kubectl_handler.h"

#include <optional>
#include <string>
#include <vector>

#include "internal/handlers/errors.h"
#include "pkg/logger/logger.h"
#include "zx/base/blocking.h"
#include "zx/base/json_binding.h"
#include "zx/http/response.h"

namespace zephranox::handlers {
namespace {

using logger::LevelError;
using logger::Log;

struct KubectlRequest {
  std::vector<std::string> command;
  std::optional<std::int64_t> timeout;
};

const zx::JsonSchema<KubectlRequest> kKubectlSchema =
    zx::JsonSchema<KubectlRequest>()
        .Field("command", &KubectlRequest::command, zx::Presence::kRequired)
        .Field("timeout", &KubectlRequest::timeout);

}  // namespace

zx::http::Task<void> KubectlHandler::Kubectl(zx::http::Exchange& ex) {
  const std::string cluster = ex.Param("clusterName");
  if (cluster.empty()) {
    Log(LevelError, {}, nullptr, "missing cluster name");
    ex.Reply(ErrorReply(400, "Missing cluster name"));
    co_return;
  }
  auto req = zx::BindJson(ex.request().body, kKubectlSchema);
  if (!req) {
    Log(LevelError, {}, req.error(), "binding request");
    ex.Reply(ErrorReply(400, "Invalid request format: " + req.error().what()));
    co_return;
  }
  // Checked before the store is asked, so a refused command gets 400 even if the cluster is
  // unknown.
  if (auto s = command::ValidateCommand(req->command); !s) {
    Log(LevelError, {{"clusterName", cluster}}, s.error(), "executing command");
    ex.Reply(ErrorReply(400, s.error().what()));
    co_return;
  }
  auto context = store_->GetContext(cluster);
  if (!context) {
    Log(LevelError, {{"clusterName", cluster}}, context.error(), "getting context");
    ex.Reply(ErrorReply(404, "Context not found"));
    co_return;
  }
  // A missing timeout becomes 0, the same as an explicit 0. The command is moved out of req, so
  // req->command must not be read after this.
  command::CommandRequest run{cluster, std::move(req->command), req->timeout.value_or(0)};
  // The lambda owns its context and request but uses the executor through this, so the handler
  // must outlive the work.
  auto work = [this, context = *context, run = std::move(run)]() -> zx::Result<std::string> {
    auto where = command::RunKubeconfig::For(*context);
    if (!where) return where.error();
    // The reference comes from where, which stays in scope until the command has ended.
    auto result = cmdExecutor_.ExecuteKubectlCommand(run, where->ref());
    if (!result) return result.error();
    return command::ResultJson(*result);
  };
  auto reply = co_await zx::RunBlocking(std::move(work));
  if (!reply) {
    Log(LevelError, {{"clusterName", cluster}}, reply.error(), "executing command");
    ex.Reply(ErrorReply(500, reply.error().what()));
    co_return;
  }
  // The body is already JSON text, so the response is put together by hand; passing the text
  // through a JSON reply would encode it a second time.
  zx::http::Response r;
  r.status = 200;
  r.headers.Set("Content-Type", "application/json; charset=utf-8");
  r.body = std::move(*reply);
  ex.Reply(std::move(r));
}

void KubectlHandler::Routes(zx::http::RouteGroup& api) {
  api.Post("/cluster/:clusterName/kubectl", Bind(&KubectlHandler::Kubectl));
}

}  // namespace zephranox::handlers
