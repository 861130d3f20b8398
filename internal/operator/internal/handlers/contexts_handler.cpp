/*
 * Fills the context store from kubeconfig files and serves its contents as JSON listings. Start
 * loads the main kubeconfig first and then the external paths of settings.json; both go through
 * LoadAndWatch, which adds one watch task per source to watches_. The two GET routes read the same
 * store and shape their records with SimplifiedContext, so a list entry and a single lookup have
 * the same form. Close runs the scanner's stop function, if one is set, before it closes the
 * contexts' proxies.
 */
#include "internal/handlers/contexts_handler.h"

#include <algorithm>
#include <cstdlib>

#include <boost/json.hpp>

#include "internal/handlers/errors.h"
#include "pkg/config/config.h"
#include "pkg/config/settings.h"
#include "pkg/kubeconfig/upload.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/text_forms.h"

namespace zephranox::handlers {
namespace json = boost::json;

using logger::LevelError;
using logger::LevelInfo;
using logger::LevelWarn;
using logger::Log;

// Cluster, AuthInfo and KubeContext may each be null: members taken from a null part become empty
// strings, so the record keeps its shape.
json::object SimplifiedContext(const std::string& key, const kubeconfig::Context& c,
                               const std::string& defaultKubeconfig) {
  json::object out;
  out["name"] = key;
  out["server"] = c.Cluster ? c.Cluster->server : "";
  out["auth_type"] = (c.AuthInfo && c.AuthInfo->auth_provider) ? "token" : "";
  json::object kube;
  kube["cluster"] = c.KubeContext ? c.KubeContext->cluster : "";
  kube["user"] = c.KubeContext ? c.KubeContext->user : "";
  out["kubeContext"] = std::move(kube);

  json::object meta;
  json::object origin;
  const int source = c.Source;
  switch (source) {
    case kubeconfig::KubeConfig: {
      const std::string file = c.OriginFile.empty() ? defaultKubeconfig : c.OriginFile;
      // An OriginFile of "/tmp/a" and the key "dev" give the id "/tmp/a+dev". Without an
      // OriginFile the default kubeconfig's path stands in, here and in the origin alike.
      meta["clusterID"] = file + "+" + key;
      origin["kubeconfig"] = file;
      break;
    }
    case kubeconfig::DynamicCluster:
      // The id carries no file: the key "dev" gives "dynamic+dev" whether or not the context came
      // from one. Only the origin tells the two cases apart.
      meta["clusterID"] = "dynamic+" + key;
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
  meta["originalName"] = c.OriginalName.empty() ? c.Name : c.OriginalName;
  meta["source"] = kubeconfig::SourceStr(source);
  out["meta_data"] = std::move(meta);
  return out;
}

zx::http::Task<void> ContextsHandler::HandleGetContexts(zx::http::Exchange& ex) {
  auto all = store_->GetContexts();
  if (!all) {
    ex.Reply(ErrorReply(500, utils::ErrorText(all.error())));
    co_return;
  }
  Log(LevelInfo, {{"totalContexts", std::to_string(all->size())}}, nullptr,
      "HandleGetContexts called");
  for (const auto& s : *all)
    Log(LevelInfo, {{"contextName", s.context->Name}, {"contextSource", s.context->SourceStr()}},
        nullptr, "Context in store");
  // Sorting by key makes the listing independent of the order in which the store returns its
  // contexts.
  std::sort(all->begin(), all->end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  json::array list;
  for (const auto& s : *all)
    list.push_back(SimplifiedContext(s.key, *s.context, paths_.DefaultKubeconfig));
  ex.Reply(zx::http::JsonReplyOrdered(200, list));
}

zx::http::Task<void> ContextsHandler::HandleGetContextByName(zx::http::Exchange& ex) {
  const std::string name = ex.Param("name");
  auto c = store_->GetContext(name);
  // Any lookup error is answered as 404, with a fixed text that leaves out the store's own error.
  if (!c) {
    ex.Reply(ErrorReply(404, "Context not found"));
    co_return;
  }
  ex.Reply(zx::http::JsonReplyOrdered(200, SimplifiedContext(name, **c, paths_.DefaultKubeconfig)));
}

void ContextsHandler::Routes(zx::http::RouteGroup& api) {
  api.Get("/contexts", Bind(&ContextsHandler::HandleGetContexts));
  // The handler reads this path parameter as "name", so the two must change together.
  api.Get("/contexts/:name", Bind(&ContextsHandler::HandleGetContextByName));
}

void ContextsHandler::LoadAndWatch(const std::string& paths, int source, const std::string& failure,
                                   const logger::Fields& fields) {
  std::vector<kubeconfig::FiledContext> filed;
  // A failed load is logged but does not end the function, so the source is watched all the same
  // and startup goes on with the next one.
  if (zx::Status st = kubeconfig::LoadAndStoreKubeConfigs(*store_, paths, source, &filed); !st)
    Log(LevelError, fields, st.error(), failure);
  // The records gathered by the load are moved into the watch, so this must come after the load
  // and filed must not be read afterwards.
  watches_.push_back(kubeconfig::LoadAndWatchFiles(store_, paths, source, std::move(filed)));
}

void ContextsHandler::ReadSharedSettings() {
  auto read = config::ReadSettings(paths_);
  if (!read.ok()) {
    // Skipped, as a missing file is, but not silently.
    Log(LevelWarn, {{"settings_file", paths_.SettingsFile}}, read.error(),
        "ignoring unreadable settings file");
    return;
  }
  // A read can succeed and still hold no settings; this test must come before the double
  // dereference below.
  if (!read->has_value()) return;
  const config::Settings& settings = **read;

  // External kubeconfig paths (source 2), in order.
  for (const auto& path : settings.Kubeconfig.ExternalPaths) {
    Log(LevelInfo, {{"external_path", path}}, nullptr, "Loading external kubeconfig");
    // Each external path gets its own load and watch task, so one that fails does not keep the
    // later ones from loading.
    LoadAndWatch(path, kubeconfig::DynamicCluster, "loading external kubeconfig",
                 {{"external_path", path}});
  }

  // The image scanner.
  if (settings.ImageScans.Enable) {
    Log(LevelInfo, {}, nullptr, "Initializing vulnerability scanner");
    // The scanner is created here from settings.ImageScans and initialised on a task of its own
    // when the scanning feature is built; it sets stopScanner_.
  }
}

void ContextsHandler::Start() {
  // Temporaries of kubeconfig writes that a crash cut short.
  kubeconfig::RemoveUnfinishedKubeconfigWrites(paths_, kubeConfigPath_);

  // The main kubeconfig (source 1), watched whether or not it loaded.
  if (!kubeConfigPath_.empty()) {
    Log(LevelInfo, {{"kubeconfig", kubeConfigPath_}}, nullptr, "Loading kubeconfig");
    LoadAndWatch(kubeConfigPath_, kubeconfig::KubeConfig, "loading kubeconfig", {});
  }

  // settings.json.
  ReadSharedSettings();
}

void ContextsHandler::Close() {
  // The function is empty until a scanner sets it, and calling an empty std::function throws,
  // hence the test.
  if (stopScanner_) stopScanner_();
  // The contexts' cluster connections belong to the listeners' I/O contexts, which go with the
  // listeners; the store itself is held until the process ends.
  if (auto all = store_->GetContexts(); all.ok())
    for (const auto& stored : *all) stored.context->CloseProxy();
}

}  // namespace zephranox::handlers
