/*
 * Answers the Helm routes by turning each request into a call on one shared helm::Helm, a read of
 * stored releases through the cluster's REST client, or a fetch from the chart hub. Repository and
 * chart requests go through RepositoryCall, which checks the cluster and then works on the
 * blocking pool. Release actions are bound, validated and resolved, pre-checked where the release
 * must exist, then handed to Accept, which replies at once while the action runs on. Their outcome
 * is read later by a status request naming the same cluster, namespace, action and release.
 * Helpers that find a problem either return a refusal or send the reply themselves, and the
 * handler then stops, so that one request gets one reply.
 */
#include "internal/handlers/helm_handler.h"

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/handlers/errors.h"
#include "pkg/helm/addon.h"
#include "pkg/helm/release_lock.h"
#include "pkg/logger/logger.h"
#include "zx/base/blocking.h"
#include "zx/base/json_binding.h"
#include "zx/helm/release.h"
#include "zx/http/client.h"
#include "zx/http/exchange.h"
#include "zx/http/response.h"

namespace zephranox::handlers {
namespace {

namespace json = boost::json;
using logger::LevelError;
using logger::Log;

// Gathers what helm::Helm needs from the environment and the configured paths. The lookup captures
// ctx.env by value, so it does not depend on ctx staying alive.
helm::Options OptionsFor(const feature::Context& ctx) {
  helm::Options o;
  zx::helm::EnvLookup lookup = [env = ctx.env](std::string_view n) { return env.Get(n); };
  o.settings = zx::helm::SettingsFromEnv(lookup, ctx.paths.Home);
  // Without the variable the program is the bare name "helm", with no folder.
  o.runner.program = ctx.env.GetOr("ZEPHRANOX_HELM_PATH", "helm");
  o.runner.work_dir = ctx.paths.CacheDir + "/zephranox/helm-calls";
  o.fetch = helm::RepositoryFetcher();
  return o;
}

// Returns a string of its own, which handlers can keep across a co_await or capture in work for
// another thread.
std::string QueryOr(const zx::http::Exchange& ex, std::string_view name) {
  return std::string(ex.request().query.GetOr(name));
}

zx::http::Response Message(int status, const std::string& text) {
  return zx::http::JsonReply(status, json::object{{"message", text}});
}

// The request's cluster and namespace, or the reply that refuses it.
struct Resolved {
  // Meaningful only while refusal is empty; on a refusal it keeps its default value.
  helm::Target target;
  std::optional<zx::http::Response> refusal;
};

// The route's cluster wins over the query's: "/cluster/dev/helm/charts?cluster=prod" resolves
// "dev". The query counts only when the route gives no name.
Resolved Resolve(const feature::Context& ctx, const zx::http::Exchange& ex, std::string ns) {
  Resolved r;
  std::string cluster = ex.Param("clusterName");
  if (cluster.empty()) cluster = QueryOr(ex, "cluster");
  if (cluster.empty()) {
    r.refusal = ErrorReply(500, "cluster name is required");
    return r;
  }
  auto context = ctx.store->GetContext(cluster);
  if (!context) {
    Log(LevelError, {{"cluster", cluster}}, context.error(), "getting kubeconfig context");
    r.refusal = ErrorReply(500, "failed to get kubeconfig context: " + context.error().what());
    return r;
  }
  // The namespace passes through unchecked, even when empty: RepositoryCall gives "" and the
  // release list may have none. Callers that need one check it themselves.
  r.target = helm::Target{cluster, *context, std::move(ns)};
  return r;
}

// The cluster's REST client, or the reply that refuses the request.
zx::Result<std::shared_ptr<const zx::kube::RestClient>> RestFor(const feature::Context& ctx,
                                                                const helm::Target& target) {
  // The log gets the original error, while the caller gets it wrapped in a text fit for the reply.
  // The shared pointer lets History keep the client for as long as its read takes.
  auto set = ctx.clusters->For(target.cluster);
  if (!set) {
    Log(LevelError, {{"cluster", target.cluster}}, set.error(), "creating helm handler");
    return zx::Error("failed to create helm handler", set.error());
  }
  return std::shared_ptr<const zx::kube::RestClient>((*set)->Rest());
}

// Keeps the order of the list; an empty list becomes [] and not null.
json::array ReleasesJson(const std::vector<zx::helm::StoredRelease>& list) {
  json::array out;
  for (const auto& r : list) out.push_back(zx::helm::ReleaseJson(r));
  return out;
}

// Name and namespace from the query, in the order the routes check them.
std::optional<zx::http::Response> NameAndNamespace(const zx::http::Exchange& ex, std::string& name,
                                                   std::string& ns) {
  // Both outputs are set before the first check, so they hold the query's values even on a
  // refusal. Presence is checked before form: with no name and a malformed namespace the reply is
  // "release name is required".
  name = QueryOr(ex, "name");
  ns = QueryOr(ex, "namespace");
  if (name.empty()) return ErrorReply(400, "release name is required");
  if (ns.empty()) return ErrorReply(400, "namespace is required");
  if (auto s = helm::CheckReleaseName(name); !s) return ErrorReply(400, s.error().what());
  if (auto s = helm::CheckNamespace(ns); !s) return ErrorReply(400, s.error().what());
  return std::nullopt;
}

// The revisions of a release, or the reply for a release without any (404) or a failed read.
zx::Task<zx::Result<std::vector<zx::helm::StoredRelease>>> History(
    std::shared_ptr<const zx::kube::RestClient> client, std::string ns, std::string name) {
  // The reader is a local that its own read depends on, hence co_await here: returning the
  // reader's task directly would destroy the reader first. The parameters are taken by value so
  // that this coroutine owns them. An empty list is a success at this level; NamedHistory and
  // PreCheck turn it into the 404.
  zx::helm::ReleaseReader reader(std::move(client));
  co_return co_await reader.History(std::move(ns), std::move(name));
}

}  // namespace

// The Helm sits in a shared_ptr because the work handed to other threads keeps a reference of its
// own. Trailing slashes are cut from the hub address since the relay paths begin with one; an
// address ending in "//" loses both.
HelmHandler::HelmHandler(const feature::Context& ctx)
    : ctx_(ctx),
      helm_(std::make_shared<helm::Helm>(OptionsFor(ctx), ctx.cache)),
      hubUrl_(ctx.env.GetOr("ZEPHRANOX_CHART_HUB_URL", kDefaultChartHubUrl)) {
  while (!hubUrl_.empty() && hubUrl_.back() == '/') hubUrl_.pop_back();
}

void HelmHandler::Start() {
  helm::RemoveUnfinishedWrites(helm_->settings());
  // The add-on folder has settings of its own and may not be configured, in which case only helm's
  // own folders are handled.
  if (!ctx_.paths.HelmAddonDir.empty())
    helm::RemoveUnfinishedWrites(helm::AddonSettings(ctx_.paths));
}

void HelmHandler::Stop() { helm_->Stop(); }

namespace {

// A read or change of the repositories file, run on the blocking pool once the request's cluster
// resolves. The reply is the cluster's refusal, the call's failure (`invalid_status` when the
// call refused its input, else 500), or the one `answer` makes of the call's result.
template <typename Call, typename Answer>
zx::http::Task<void> RepositoryCall(const feature::Context& ctx, zx::http::Exchange& ex,
                                    int invalid_status, Call call, Answer answer) {
  // Only the refusal is used. The resolved target never reaches the call, so the cluster serves as
  // a gate and does not select which repositories are read or changed.
  if (auto r = Resolve(ctx, ex, ""); r.refusal) {
    ex.Reply(std::move(*r.refusal));
    co_return;
  }
  // The call leaves the request's thread, which is why the handlers' lambdas own what they use: a
  // shared_ptr to the Helm and copies of the strings.
  auto result = co_await zx::RunBlocking(std::move(call));
  if (!result) {
    // Additions and updates pass 400 as invalid_status. The two lists and the removal pass 500, so
    // with them a refused input and an internal failure get the same status.
    const bool invalid = result.error().code() == zx::ErrorCode::kInvalidArgument;
    ex.Reply(ErrorReply(invalid ? invalid_status : 500, result.error().what()));
    co_return;
  }
  // An answer callable without arguments marks a call that has only success or failure to report,
  // as the update and the removal do. The choice must be made at compile time, because the other
  // branch would not compile for such an answer.
  if constexpr (std::is_invocable_v<Answer>) {
    ex.Reply(answer());  // a change that gives no value
  } else {
    ex.Reply(answer(*result));
  }
}

struct AddUpdateRepoRequest {
  std::string Name;
  std::string URL;
};
const zx::JsonSchema<AddUpdateRepoRequest> kRepoSchema =
    zx::JsonSchema<AddUpdateRepoRequest>()
        .Field("name", &AddUpdateRepoRequest::Name)
        .Field("url", &AddUpdateRepoRequest::URL);

// The body of an addition or update; on a body that does not bind the reply is sent.
std::optional<AddUpdateRepoRequest> BindRepoRequest(zx::http::Exchange& ex) {
  auto req = zx::BindJson(ex.request().body, kRepoSchema);
  if (req) return std::move(*req);
  ex.Reply(ErrorReply(400, req.error().what()));
  return std::nullopt;
}

}  // namespace

// Copies just the name and URL of each repository into the reply, so a new field has to be added
// here to become visible. Without repositories the list is [].
zx::http::Task<void> HelmHandler::ListReposHandler(zx::http::Exchange& ex) {
  auto list = [h = helm_] { return h->ListRepositories(); };
  auto answer = [](const std::vector<helm::RepositoryInfo>& repos) {
    json::array items;
    for (const auto& repo : repos)
      items.push_back(json::object{{"name", repo.Name}, {"url", repo.URL}});
    return zx::http::JsonReplyOrdered(200, json::object{{"repositories", std::move(items)}});
  };
  co_await RepositoryCall(ctx_, ex, 500, std::move(list), std::move(answer));
}

// The body is bound before RepositoryCall looks at the cluster, so a malformed body gets 400 even
// when the cluster is unknown.
zx::http::Task<void> HelmHandler::AddRepoHandler(zx::http::Exchange& ex) {
  auto req = BindRepoRequest(ex);
  if (!req) co_return;
  auto add = [h = helm_, req = *req] { return h->AddRepository(req.Name, req.URL); };
  // "name" is the name in use: another one when the asked name belongs to another address.
  auto answer = [](const std::string& added) {
    return zx::http::JsonReply(
        200, json::object{{"message", "repository added successfully"}, {"name", added}});
  };
  co_await RepositoryCall(ctx_, ex, 400, std::move(add), std::move(answer));
}

zx::http::Task<void> HelmHandler::UpdateRepoHandler(zx::http::Exchange& ex) {
  auto req = BindRepoRequest(ex);
  if (!req) co_return;
  // Captures a copy of the bound body, since the update runs on the blocking pool.
  auto update = [h = helm_, req = *req] { return h->UpdateRepository(req.Name, req.URL); };
  auto answer = [] { return Message(200, "repository updated successfully"); };
  co_await RepositoryCall(ctx_, ex, 400, std::move(update), std::move(answer));
}

zx::http::Task<void> HelmHandler::RemoveRepoHandler(zx::http::Exchange& ex) {
  // The removal takes its name from the query, unlike the addition and the update, which read a
  // JSON body.
  const std::string name = QueryOr(ex, "name");
  if (name.empty()) {
    ex.Reply(ErrorReply(400, "repository name is required"));
    co_return;
  }
  auto remove = [h = helm_, name] { return h->RemoveRepository(name); };
  auto answer = [] { return Message(200, "repository removed successfully"); };
  co_await RepositoryCall(ctx_, ex, 500, std::move(remove), std::move(answer));
}

zx::http::Task<void> HelmHandler::ListChartsHandler(zx::http::Exchange& ex) {
  const std::string filter = QueryOr(ex, "filter");
  auto list = [h = helm_, filter] { return h->ListCharts(filter); };
  auto answer = [](const std::optional<std::vector<helm::ChartInfo>>& charts) {
    // Starts as JSON null and becomes an array only if the call returned a list. Clients can thus
    // tell "charts": null, no list at all, from "charts": [], a list without matches.
    json::value value = nullptr;
    if (charts) {
      json::array items;
      for (const auto& c : *charts) {
        items.push_back(json::object{{"name", c.Name},
                                     {"description", c.Description},
                                     {"version", c.Version},
                                     {"appVersion", c.AppVersion},
                                     {"repository", c.Repository}});
      }
      value = std::move(items);
    }
    return zx::http::JsonReplyOrdered(200, json::object{{"charts", std::move(value)}});
  };
  co_await RepositoryCall(ctx_, ex, 500, std::move(list), std::move(answer));
}

zx::http::Task<void> HelmHandler::ListReleasesHandler(zx::http::Exchange& ex) {
  helm::ListReleaseRequest req;
  const std::string ns = QueryOr(ex, "namespace");
  // An empty namespace leaves the request's field untouched instead of setting it to an empty
  // string.
  if (!ns.empty()) req.Namespace = ns;
  // The three flags count only when the value is exactly "true"; "True" or "1" leaves the field at
  // its default.
  if (QueryOr(ex, "allNamespaces") == "true") req.AllNamespaces = true;
  if (QueryOr(ex, "all") == "true") req.All = true;
  if (QueryOr(ex, "byDate") == "true") req.ByDate = true;
  auto r = Resolve(ctx_, ex, ns);
  if (r.refusal) {
    ex.Reply(std::move(*r.refusal));
    co_return;
  }
  // The releases are read through the cluster's REST client and not through helm_, so this route
  // starts no action and takes no release lock.
  auto client = RestFor(ctx_, r.target);
  if (!client) {
    ex.Reply(ErrorReply(500, client.error().what()));
    co_return;
  }
  auto releases = co_await helm::GetReleases(*client, ns, req);
  if (!releases) {
    ex.Reply(ErrorReply(500, releases.error().what()));
    co_return;
  }
  ex.Reply(zx::http::JsonReplyOrdered(200, json::object{{"releases", ReleasesJson(*releases)}}));
}

namespace {

// The history of the release the query names, oldest first; on a refusal, a failure or no such
// release the reply is sent and nothing is returned.
zx::http::Task<std::optional<std::vector<zx::helm::StoredRelease>>> NamedHistory(
    const feature::Context& ctx, zx::http::Exchange& ex) {
  std::string name, ns;
  // The query is judged before the cluster is resolved, so a missing or malformed name costs no
  // lookup and gets 400 whatever the cluster is.
  if (auto refusal = NameAndNamespace(ex, name, ns)) {
    ex.Reply(std::move(*refusal));
    co_return std::nullopt;
  }
  auto r = Resolve(ctx, ex, ns);
  if (r.refusal) {
    ex.Reply(std::move(*r.refusal));
    co_return std::nullopt;
  }
  auto client = RestFor(ctx, r.target);
  if (!client) {
    ex.Reply(ErrorReply(500, client.error().what()));
    co_return std::nullopt;
  }
  auto history = co_await History(*client, ns, name);
  if (!history) {
    ex.Reply(ErrorReply(500, history.error().what()));
    co_return std::nullopt;
  }
  // A successful read without revisions means that there is no such release. Refusing it here also
  // lets GetReleaseHandler call back() on the result, which needs at least one element.
  if (history->empty()) {
    ex.Reply(ErrorReply(404, "release not found"));
    co_return std::nullopt;
  }
  co_return std::move(*history);
}

}  // namespace

// The list runs oldest first, so its last element is the current revision: of revisions 1, 2 and 3
// the reply holds 3. When NamedHistory returns nothing it has already replied, and a second reply
// must not follow.
zx::http::Task<void> HelmHandler::GetReleaseHandler(zx::http::Exchange& ex) {
  if (auto history = co_await NamedHistory(ctx_, ex))
    ex.Reply(zx::http::JsonReplyOrdered(200, zx::helm::ReleaseJson(history->back())));
}

// Takes the same steps as the single release, but sends all the revisions found, under "releases".
zx::http::Task<void> HelmHandler::GetReleaseHistoryHandler(zx::http::Exchange& ex) {
  if (auto history = co_await NamedHistory(ctx_, ex))
    ex.Reply(zx::http::JsonReplyOrdered(200, json::object{{"releases", ReleasesJson(*history)}}));
}

namespace {

// The pre-check of the actions on an existing release: 404 when no revision of it exists.
zx::Task<std::optional<zx::http::Response>> PreCheck(const feature::Context& ctx,
                                                     const helm::Target& target,
                                                     const std::string& name) {
  // The parameters are references, so the task has to be awaited while the caller's objects live.
  // The handlers do this by awaiting it in place, with the request and the target in their own
  // frames.
  auto client = RestFor(ctx, target);
  if (!client) co_return ErrorReply(500, client.error().what());
  auto history = co_await History(*client, target.ns, name);
  if (!history) co_return ErrorReply(500, history.error().what());
  if (history->empty()) co_return ErrorReply(404, "release not found");
  // No value means that the action may go on; a value is the refusal, which the caller still has
  // to send. NamedHistory differs here, as it sends its refusals itself.
  co_return std::nullopt;
}

}  // namespace

namespace {

// An action's body bound and checked, and its cluster resolved; on a refusal the reply is sent
// and nothing is returned.
template <typename Request>
std::optional<std::pair<Request, helm::Target>> BindAction(const feature::Context& ctx,
                                                           zx::http::Exchange& ex) {
  // Request needs a static Schema(), a Validate overload and a Namespace member; a new action type
  // that has these works here unchanged. Validation comes before the cluster is resolved, so an
  // invalid body gets 400 without a lookup in the store.
  auto req = zx::BindJson(ex.request().body, Request::Schema());
  if (!req) {
    ex.Reply(ErrorReply(400, req.error().what()));
    return std::nullopt;
  }
  if (auto s = helm::Validate(*req); !s) {
    ex.Reply(ErrorReply(400, s.error().what()));
    return std::nullopt;
  }
  // The cluster comes from the route or the query, but the namespace from the body. Resolve takes
  // it by value, so the request is still whole when it is moved out below.
  auto r = Resolve(ctx, ex, req->Namespace);
  if (r.refusal) {
    ex.Reply(std::move(*r.refusal));
    return std::nullopt;
  }
  return std::pair{std::move(*req), std::move(r.target)};
}

// Marks the action "processing", starts it and answers 202; 409 while any action on the release
// still runs.
void Accept(helm::Helm& helm, zx::http::Exchange& ex, const helm::ActionKey& key,
            const helm::Target& target, std::function<void()> run) {
  // The lock leaves the action out, while the key includes it. An upgrade and a rollback of "web"
  // in the same cluster and namespace have two keys, and so two statuses, but one lock, and the
  // second to start gets 409.
  const std::string lock =
      helm::ReleaseLockId(target.context.get(), target.cluster, key.ns, key.release);
  // The 202 is sent only after the start has succeeded, so an accepted request has an action
  // behind it. A failure other than a conflict gets 500.
  if (auto s = helm.StartAction(key, std::move(run), lock); !s) {
    ex.Reply(
        ErrorReply(s.error().code() == zx::ErrorCode::kConflict ? 409 : 500, s.error().what()));
    return;
  }
  ex.Reply(Message(202, key.action + " request accepted"));
}

}  // namespace

// There is no PreCheck, because an install does not expect the release to exist.
zx::http::Task<void> HelmHandler::InstallReleaseHandler(zx::http::Exchange& ex) {
  auto bound = BindAction<helm::InstallRequest>(ctx_, ex);
  if (!bound) co_return;
  auto& [req, target] = *bound;
  // The key is filled by position as cluster, namespace, action, release, and
  // GetActionStatusHandler must use the same order to find the status. The lambda copies target
  // and req, which are names for parts of bound: the action may outlast this request, and bound
  // ends with it.
  Accept(*helm_, ex, {target.cluster, req.Namespace, "install", req.Name}, target,
         [h = helm_, target = target, req = req] { h->InstallRelease(target, req); });
}

zx::http::Task<void> HelmHandler::UpgradeReleaseHandler(zx::http::Exchange& ex) {
  auto bound = BindAction<helm::UpgradeReleaseRequest>(ctx_, ex);
  if (!bound) co_return;
  auto& [req, target] = *bound;
  // With "install" the upgrade installs a release that is not there yet.
  if (!req.Install.value_or(false)) {
    // Reached when "install" is false or absent. A release without revisions is then refused
    // before any action is started or marked as processing.
    if (auto refusal = co_await PreCheck(ctx_, target, req.Name)) {
      ex.Reply(std::move(*refusal));
      co_return;
    }
  }
  Accept(*helm_, ex, {target.cluster, req.Namespace, "upgrade", req.Name}, target,
         [h = helm_, target = target, req = req] { h->UpgradeRelease(target, req); });
}

zx::http::Task<void> HelmHandler::RollbackReleaseHandler(zx::http::Exchange& ex) {
  auto bound = BindAction<helm::RollbackReleaseRequest>(ctx_, ex);
  if (!bound) co_return;
  auto& [req, target] = *bound;
  // A rollback has no case in which the release may be missing, so the check is unconditional. It
  // establishes that at least one revision exists and nothing more.
  if (auto refusal = co_await PreCheck(ctx_, target, req.Name)) {
    ex.Reply(std::move(*refusal));
    co_return;
  }
  Accept(*helm_, ex, {target.cluster, req.Namespace, "rollback", req.Name}, target,
         [h = helm_, target = target, req = req] { h->RollbackRelease(target, req); });
}

zx::http::Task<void> HelmHandler::UninstallReleaseHandler(zx::http::Exchange& ex) {
  std::string name, ns;
  // An uninstall is described by the query and has no body to bind, so it takes its checks from
  // NameAndNamespace instead of BindAction.
  if (auto refusal = NameAndNamespace(ex, name, ns)) {
    ex.Reply(std::move(*refusal));
    co_return;
  }
  auto r = Resolve(ctx_, ex, ns);
  if (r.refusal) {
    ex.Reply(std::move(*r.refusal));
    co_return;
  }
  if (auto refusal = co_await PreCheck(ctx_, r.target, name)) {
    ex.Reply(std::move(*refusal));
    co_return;
  }
  // The request lists the name before the namespace, while the key below puts the namespace before
  // the action and the name last. Both are filled by position, so swapped strings would go
  // unnoticed by the compiler.
  helm::UninstallReleaseRequest req{name, ns};
  Accept(*helm_, ex, {r.target.cluster, ns, "uninstall", name}, r.target,
         [h = helm_, target = r.target, req] { h->UninstallRelease(target, req); });
}

zx::http::Task<void> HelmHandler::GetActionStatusHandler(zx::http::Exchange& ex) {
  const std::string name = QueryOr(ex, "name");
  const std::string action = QueryOr(ex, "action");
  if (name.empty()) {
    ex.Reply(ErrorReply(400, "release name is required"));
    co_return;
  }
  if (action.empty()) {
    ex.Reply(ErrorReply(400, "action is required"));
    co_return;
  }
  // Unknown action names are refused here, so a misspelt action gets 400 and is not looked up as a
  // status.
  if (!helm::IsActionName(action)) {
    ex.Reply(ErrorReply(400, "invalid action"));
    co_return;
  }
  // The namespace is not required, but it is part of the key: it has to equal the one the action
  // was started with.
  const std::string ns = QueryOr(ex, "namespace");
  auto r = Resolve(ctx_, ex, ns);
  if (r.refusal) {
    ex.Reply(std::move(*r.refusal));
    co_return;
  }
  // The status belongs to one action: asking for "upgrade" says nothing about a rollback of the
  // same release.
  auto stat = helm_->GetReleaseStatus({r.target.cluster, ns, action, name});
  if (!stat) {
    ex.Reply(ErrorReply(500, stat.error().what()));
    co_return;
  }
  // The status is always present, the message only for "success", or for "failed" with a recorded
  // error. A running action therefore gives just {"status": "processing"}.
  json::object reply{{"status", stat->Status}};
  if (stat->Status == "success") reply["message"] = "action completed successfully";
  if (stat->Status == "failed" && stat->Err)
    reply["message"] = "action failed with error: " + *stat->Err;
  // The code is 202 for finished and failed actions too, so clients have to read "status" to learn
  // the outcome.
  ex.Reply(zx::http::JsonReply(202, reply));
}

namespace {

// One relay of the chart hub: the two query members, the hub path they fill, the reply's type
// and the texts of the failures.
struct Relay {
  // The query members are read in this order and passed to path in the same order.
  const char* first;
  const char* second;
  // Receives the raw query values, so the function must encode them itself, and its result must
  // start with "/".
  std::string (*path)(const std::string&, const std::string&);
  const char* content_type;
  // Also sent when a value is present but is "." or "..".
  const char* missing;
  const char* what;  // "values" or "versions"
};

zx::http::Task<void> RunRelay(zx::http::Exchange& ex, const std::string& hub, const Relay& relay) {
  const std::string a = QueryOr(ex, relay.first);
  const std::string b = QueryOr(ex, relay.second);
  // Percent-encoding leaves dots alone, and URL rules read "." and ".." as steps in the path: a
  // package ".." with version "1" would turn "/api/v1/packages/../1/values" into
  // "/api/v1/1/values". Only the whole value counts, so "1.2.3" passes.
  auto dots = [](const std::string& v) { return v == "." || v == ".."; };
  if (a.empty() || b.empty() || dots(a) || dots(b)) {
    ex.Reply(ErrorReply(400, relay.missing));
    co_return;
  }
  zx::http::FetchOptions opts;
  opts.max_redirects = 10;  // https only, redirects too
  opts.timeout = std::chrono::seconds(30);
  // 10 shifted left by 20 bits is 10,485,760 bytes, or 10 MiB. A longer body fails with kTooLarge,
  // handled below.
  opts.max_body = std::size_t{10} << 20;
  // Made a std::string because the messages start with a literal, and two char pointers cannot be
  // added.
  const std::string what = relay.what;
  auto got = co_await zx::http::Fetch(hub + relay.path(a, b), std::move(opts));
  if (!got) {
    // An oversized body is reported as a failed read, other errors as a failed fetch; both get
    // 500.
    if (got.error().code() == zx::ErrorCode::kTooLarge) {
      ex.Reply(ErrorReply(500, "failed to read " + what + ": " + got.error().what()));
    } else {
      ex.Reply(ErrorReply(500, "failed to fetch " + what + ": " + got.error().what()));
    }
    co_return;
  }
  // Any status but 200 is passed on with an error text in place of the hub's body: a 404 from the
  // hub reaches the client as 404.
  if (got->status != 200) {
    ex.Reply(ErrorReply(static_cast<int>(got->status),
                        "failed to fetch " + what + ", status: " + std::to_string(got->status)));
    co_return;
  }
  // The type comes from the relay's entry, not from the hub's reply.
  ex.Reply(zx::http::BytesReply(200, std::move(got->body), relay.content_type));
}

// Each value is encoded as one path segment, so a slash cannot add a level: package "a/b" and
// version "1.0.0" give "/api/v1/packages/a%2Fb/1.0.0/values".
std::string ValuesPath(const std::string& package, const std::string& version) {
  return "/api/v1/packages/" + zx::http::PercentEncodePathSegment(package) + "/" +
         zx::http::PercentEncodePathSegment(version) + "/values";
}

// Repository "acme" and chart "web" give "/api/v1/packages/helm/acme/web/feed/rss".
std::string VersionsPath(const std::string& repo, const std::string& chart) {
  return "/api/v1/packages/helm/" + zx::http::PercentEncodePathSegment(repo) + "/" +
         zx::http::PercentEncodePathSegment(chart) + "/feed/rss";
}

// Filled by position in the order of Relay's fields. All but one are plain texts, so the compiler
// would accept two of them swapped.
const Relay kValuesRelay{"package",
                         "version",
                         ValuesPath,
                         "text/plain; charset=utf-8",
                         "package ID and version are required",
                         "values"};
// The feed goes out as text: as XML a browser would render it, and run the script of any XHTML
// in it.
const Relay kVersionsRelay{"repo",
                           "chart",
                           VersionsPath,
                           "text/plain; charset=utf-8",
                           "repository name and chart name are required",
                           "versions"};

}  // namespace

zx::http::Task<void> HelmHandler::HelmValuesProxyHandler(zx::http::Exchange& ex) {
  co_await RunRelay(ex, hubUrl_, kValuesRelay);
}

zx::http::Task<void> HelmHandler::HelmVersionsProxyHandler(zx::http::Exchange& ex) {
  co_await RunRelay(ex, hubUrl_, kVersionsRelay);
}

// The name ":clusterName" must match the one that Resolve reads; otherwise the cluster would have
// to come from the query.
void HelmHandler::Routes(zx::http::RouteGroup& api) {
  const std::string base = "/cluster/:clusterName/helm";
  api.Get(base + "/repositories", Bind(&HelmHandler::ListReposHandler));
  api.Post(base + "/repositories", Bind(&HelmHandler::AddRepoHandler));
  api.Put(base + "/repositories", Bind(&HelmHandler::UpdateRepoHandler));
  api.Delete(base + "/repositories", Bind(&HelmHandler::RemoveRepoHandler));
  api.Get(base + "/charts", Bind(&HelmHandler::ListChartsHandler));
  api.Get(base + "/releases", Bind(&HelmHandler::ListReleasesHandler));
  api.Get(base + "/release", Bind(&HelmHandler::GetReleaseHandler));
  api.Get(base + "/release/history", Bind(&HelmHandler::GetReleaseHistoryHandler));
  api.Post(base + "/release/install", Bind(&HelmHandler::InstallReleaseHandler));
  api.Post(base + "/release/upgrade", Bind(&HelmHandler::UpgradeReleaseHandler));
  api.Post(base + "/release/rollback", Bind(&HelmHandler::RollbackReleaseHandler));
  api.Delete(base + "/release", Bind(&HelmHandler::UninstallReleaseHandler));
  api.Get(base + "/release/status", Bind(&HelmHandler::GetActionStatusHandler));
  // The relays stand outside the cluster paths, since they resolve no cluster and need only the
  // hub.
  api.Get("/proxy/helm-values", Bind(&HelmHandler::HelmValuesProxyHandler));
  api.Get("/proxy/helm-versions", Bind(&HelmHandler::HelmVersionsProxyHandler));
}

}  // namespace zephranox::handlers
