/*
 * Answers the context routes with JSON records built from the stored kubeconfig contexts. Both
 * handlers look up the shared store on each request, turn a failed lookup into an error reply, and
 * pass what they found through SimplifiedContext, so the list and the single lookup share one
 * record format. The default kubeconfig path is fixed when a handler is made and only fills in for
 * contexts that name no origin file.
 */
#include "internal/routes/contexts.h"

#include <algorithm>

#include <boost/json.hpp>

#include "internal/handlers/errors.h"
#include "pkg/config/config.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/text_forms.h"

namespace zephranox::routes {
namespace json = boost::json;

using logger::LevelInfo;
using logger::Log;

json::object SimplifiedContext(const std::string& key, const kubeconfig::Context& c,
                               const std::string& defaultKubeconfig) {
  json::object out;
  out["name"] = key;
  // Cluster, AuthInfo and KubeContext may each be null; the fields taken from them then become
  // empty strings, so the keys are present in every record.
  out["server"] = c.Cluster ? c.Cluster->server : "";
  out["auth_type"] = (c.AuthInfo && c.AuthInfo->auth_provider) ? "token" : "";
  json::object kube;
  kube["cluster"] = c.KubeContext ? c.KubeContext->cluster : "";
  kube["user"] = c.KubeContext ? c.KubeContext->user : "";
  out["kubeContext"] = std::move(kube);

  json::object meta;
  json::object origin;
  const int source = c.Source;
  // The source decides how clusterID is built. For key "dev" from file "/k/config" it is
  // "/k/config+dev", for a dynamic cluster "dynamic+dev", and for any other source plain "dev".
  switch (source) {
    case kubeconfig::KubeConfig: {
      const std::string file = c.OriginFile.empty() ? defaultKubeconfig : c.OriginFile;
      meta["clusterID"] = file + "+" + key;
      origin["kubeconfig"] = file;
      break;
    }
    case kubeconfig::DynamicCluster:
      meta["clusterID"] = "dynamic+" + key;
      // A dynamic cluster that has an origin file reports that file, yet its clusterID keeps the
      // "dynamic+" prefix.
      if (c.OriginFile.empty())
        origin["dynamic"] = true;
      else
        origin["kubeconfig"] = c.OriginFile;
      break;
    default:
      meta["clusterID"] = key;
      origin["source"] = c.SourceStr();
  }
  meta["extensions"] = json::object();
  meta["namespace"] = c.KubeContext ? c.KubeContext->namespace_ : "";
  meta["origin"] = std::move(origin);
  // Falls back to the context's own Name, which is a separate value from the key it is filed
  // under.
  meta["originalName"] = c.OriginalName.empty() ? c.Name : c.OriginalName;
  meta["source"] = kubeconfig::SourceStr(source);
  out["meta_data"] = std::move(meta);
  return out;
}

zx::http::Handler HandleGetContexts(std::shared_ptr<kubeconfig::ContextStore> store,
                                    std::string defaultKubeconfig) {
  // The captures live in the closure, not in the coroutine frame, so the handler must outlive the
  // task it returns.
  return [store, defaultKubeconfig](zx::http::Exchange& ex) -> zx::http::Task<void> {
    auto all = store->GetContexts();
    if (!all) {
      ex.Reply(handlers::ErrorReply(500, utils::ErrorText(all.error())));
      co_return;
    }
    Log(LevelInfo, {{"totalContexts", std::to_string(all->size())}}, nullptr,
        "HandleGetContexts called");
    for (const auto& s : *all)
      Log(LevelInfo, {{"contextName", s.context->Name}, {"contextSource", s.context->SourceStr()}},
          nullptr, "Context in store");
    // Sorting by key makes the reply's order independent of the order the store gives; the log
    // lines above keep the store's order.
    std::sort(all->begin(), all->end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    json::array list;
    for (const auto& s : *all)
      list.push_back(SimplifiedContext(s.key, *s.context, defaultKubeconfig));
    ex.Reply(zx::http::JsonReplyOrdered(200, list));
  };
}

zx::http::Handler HandleGetContextByName(std::shared_ptr<kubeconfig::ContextStore> store,
                                         std::string defaultKubeconfig) {
  return [store, defaultKubeconfig](zx::http::Exchange& ex) -> zx::http::Task<void> {
    const std::string name = ex.Param("name");
    auto c = store->GetContext(name);
    // Any failed lookup answers 404 with this fixed text; the store's own error is not passed on.
    if (!c) {
      ex.Reply(handlers::ErrorReply(404, "Context not found"));
      co_return;
    }
    ex.Reply(zx::http::JsonReplyOrdered(200, SimplifiedContext(name, **c, defaultKubeconfig)));
  };
}

}  // namespace zephranox::routes
