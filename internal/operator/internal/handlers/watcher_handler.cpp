/*
 * Runs the event watcher on a thread of its own and serves the routes that show and patch its
 * configuration file. Start loads the configuration, chooses the sink for events and launches the
 * thread; Stop tells the manager to end and then joins. The routes do their file work through
 * zx::RunBlocking under one process-wide mutex and reply with a masked copy of the configuration.
 * A patch reaches the file but not the running watcher, which holds the configuration it was
 * started with.
 */
#include "internal/handlers/watcher_handler.h"

#include <mutex>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/handlers/errors.h"
#include "pkg/config/config.h"
#include "pkg/controller/watcher.h"
#include "pkg/dispatchers/webhook/webhook.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/text_forms.h"
#include "zx/base/blocking.h"
#include "zx/http/exchange.h"
#include "zx/http/response.h"

namespace zephranox::handlers {
namespace {

namespace json = boost::json;
using logger::LevelError;
using logger::LevelInfo;
using logger::Log;

// Every load, patch and write of watcher.yaml by the routes, one at a time.
std::mutex& ConfigFileMutex() {
  // A function-local static is created on first use, safely across threads, and is shared by all
  // callers in the process, so the lock holds even between two handler objects.
  static std::mutex mu;
  return mu;
}

// Overwrites a member only if it exists, so masking adds no keys to the reply.
void Blank(json::object& section, const char* member) {
  if (auto* v = section.if_contains(member)) *v = "";
}

// Gives nullptr both for a missing member and for one that is not an object, so callers can
// descend without further checks.
json::object* Section(json::object& o, const char* name) {
  auto* v = o.if_contains(name);
  return v != nullptr ? v->if_object() : nullptr;
}

// Maps each patch key to the switch it sets. The keys are matched exactly, so "pod" works and
// "Pod" is ignored; a new resource switch can be patched only once it is listed here.
const std::pair<const char*, bool watcherconfig::Resource::*> kPatchSwitches[] = {
    {"replicationcontroller", &watcherconfig::Resource::ReplicationController},
    {"replicaset", &watcherconfig::Resource::ReplicaSet},
    {"daemonset", &watcherconfig::Resource::DaemonSet},
    {"deployment", &watcherconfig::Resource::Deployment},
    {"pod", &watcherconfig::Resource::Pod},
    {"services", &watcherconfig::Resource::Services},
    {"namespace", &watcherconfig::Resource::Namespace},
    {"configmap", &watcherconfig::Resource::ConfigMap},
    {"clusterrole", &watcherconfig::Resource::ClusterRole},
    {"clusterrolebinding", &watcherconfig::Resource::ClusterRoleBinding},
    {"serviceaccount", &watcherconfig::Resource::ServiceAccount},
    {"persistentvolume", &watcherconfig::Resource::PersistentVolume},
    {"secret", &watcherconfig::Resource::Secret},
    {"ingress", &watcherconfig::Resource::Ingress},
    {"hpa", &watcherconfig::Resource::HPA},
    {"event", &watcherconfig::Resource::Event},
    {"coreevent", &watcherconfig::Resource::CoreEvent},
    {"job", &watcherconfig::Resource::Job},
    {"node", &watcherconfig::Resource::Node},
    {"statefulset", &watcherconfig::Resource::StatefulSet},
};

// A missing member and one that is not a string both read as "".
std::string MemberText(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

zx::Status applyConfigPatchFromMap(watcherconfig::Config& target, const json::object& patch) {
  // Edits go to a copy that is moved into the target at the very end. A bad url is found after the
  // resource switches have been applied, and this keeps those from sticking.
  watcherconfig::Config out = target;
  if (const json::value* r = patch.if_contains("resource"); r != nullptr && r->is_object()) {
    for (const auto& [key, flag] : kPatchSwitches) {
      const json::value* v = r->get_object().if_contains(key);
      // With {"pod": true, "job": "yes"} Pod is switched on and Job keeps its value, because "yes"
      // is not a bool.
      if (v != nullptr && v->is_bool()) out.Resource.*flag = v->get_bool();
    }
  }
  if (const json::value* h = patch.if_contains("handler"); h != nullptr && h->is_object()) {
    const json::value* w = h->get_object().if_contains("webhook");
    if (w != nullptr && w->is_object()) {
      const json::object& hook = w->get_object();
      if (const json::value* v = hook.if_contains("url"); v != nullptr && v->is_string()) {
        const std::string url(v->get_string());
        // An empty url passes and clears the setting; Start then falls back to
        // config::OperatorWebhook.
        if (!url.empty() && !webhook::IsHttpUrl(url))
          return zx::Error("handler.webhook.url must be an http or https URL");
        out.Handler.Webhook.Url = url;
      }
      if (const json::value* v = hook.if_contains("cert"); v != nullptr && v->is_string())
        out.Handler.Webhook.Cert = std::string(v->get_string());
      if (const json::value* v = hook.if_contains("tlsskip"); v != nullptr && v->is_bool())
        out.Handler.Webhook.TlsSkip = v->get_bool();
    }
  }
  if (const json::value* n = patch.if_contains("namespace"); n != nullptr && n->is_string())
    out.Namespace = std::string(n->get_string());
  // The list is replaced, not merged: [] removes all custom resources. Elements that are not
  // objects are skipped, while an object lacking "group" is kept with an empty group.
  if (const json::value* c = patch.if_contains("customresources"); c != nullptr && c->is_array()) {
    std::vector<watcherconfig::CRD> crds;
    for (const json::value& e : c->get_array()) {
      if (!e.is_object()) continue;
      const json::object& o = e.get_object();
      crds.push_back({MemberText(o, "group"), MemberText(o, "version"), MemberText(o, "resource")});
    }
    out.CustomResources = std::move(crds);
  }
  target = std::move(out);
  return zx::Ok();
}

// Works on the fresh JSON value from ToJson, so the configuration itself keeps its credentials. A
// credential added to the configuration must be blanked here as well, since both routes reply
// through this function.
json::value MaskedConfigJson(const watcherconfig::Config& c) {
  json::value v = c.ToJson();
  json::object* handler = Section(v.as_object(), "handler");
  if (handler == nullptr) return v;
  if (auto* s = Section(*handler, "slack")) Blank(*s, "token");
  if (auto* s = Section(*handler, "hipchat")) Blank(*s, "token");
  if (auto* s = Section(*handler, "slackwebhook")) Blank(*s, "slackwebhookurl");
  if (auto* s = Section(*handler, "msteams")) Blank(*s, "webhookurl");
  if (auto* s = Section(*handler, "lark")) Blank(*s, "webhookurl");
  if (auto* s = Section(*handler, "smtp")) {
    // The SMTP credentials sit one level deeper than the others, under "auth".
    if (auto* auth = Section(*s, "auth")) {
      Blank(*auth, "password");
      Blank(*auth, "secret");
    }
  }
  return v;
}

// Must not run again while the thread is joinable: assigning over a joinable std::thread ends the
// process, as does destroying one, so a started watcher needs Stop first. The early returns leave
// no thread, and Stop then does nothing.
void WatcherHandler::Start() {
  auto [cfg, err] = watcherconfig::New(paths_);
  if (err) {
    Log(LevelError, {}, *err, "loading watcher config from current directory");
    return;
  }
  Log(LevelInfo, {{"config_file", watcherconfig::GetWatcherConfigFile(paths_)}}, nullptr,
      "Watcher configuration loaded successfully");
  if (!cfg.Enabled) {
    Log(LevelInfo, {}, nullptr, "Watcher is disabled in configuration");
    return;
  }
  // The fallback applies to this run only; watcher.yaml is not written, so the config route still
  // shows an empty url.
  if (cfg.Handler.Webhook.Url.empty()) cfg.Handler.Webhook.Url = config::OperatorWebhook;

  auto hook = std::make_shared<webhook::Webhook>();
  // A webhook that fails to initialize does not keep the watcher from starting;
  // dispatchers::Default takes its place as the sink.
  if (zx::Status st = hook->Init(cfg); !st.ok()) {
    Log(LevelError, {}, st.error(), "initializing webhook handler");
    dispatcher_ = std::make_shared<dispatchers::Default>();
  } else {
    Log(LevelInfo, {{"webhook_url", webhook::LoggedUrl(hook->Url())}}, nullptr,
        "Webhook handler initialized");
    dispatcher_ = std::move(hook);
  }
  if (!cfg.SkipClusters.empty())
    Log(LevelInfo, {{"skipped_clusters", utils::ListText(cfg.SkipClusters)}}, nullptr,
        "Clusters to skip");
  if (!cfg.IncludeClusters.empty())
    Log(LevelInfo, {{"included_clusters", utils::ListText(cfg.IncludeClusters)}}, nullptr,
        "Only watching these clusters");

  // The watcher keeps the configuration it was started with; it runs until Stop.
  watcher_ =
      std::thread([m = manager_, cfg = std::move(cfg), d = dispatcher_, s = store_, c = clusters_] {
        // An exception leaving a thread's function would terminate the whole process, so it is
        // logged here and only the watcher ends.
        try {
          m->Start(cfg, d, s, c);
        } catch (const std::exception& e) {
          Log(LevelError, {}, zx::Error(e.what()), "event watcher ended");
        }
      });
  Log(LevelInfo, {}, nullptr, "Watcher started for filtered clusters");
}

void WatcherHandler::Stop() {
  if (!watcher_.joinable()) return;
  // The stop request has to come before the join, which otherwise waits for a watcher nobody has
  // told to end. After the join the thread is no longer joinable, so a second Stop returns at
  // once.
  manager_->Stop();
  watcher_.join();
}

void WatcherHandler::Routes(zx::http::RouteGroup& api) {
  zx::http::RouteGroup group = api.Group("/watcher");
  group.Get("/config", Bind(&WatcherHandler::GetWatcherConfigHandler));
  group.Patch("/config", Bind(&WatcherHandler::PatchWatcherConfigHandler));
}

zx::http::Task<void> WatcherHandler::GetWatcherConfigHandler(zx::http::Exchange& ex) {
  // Captures a copy of the paths, not the handler, for use on the blocking worker.
  auto load = [paths = paths_] {
    std::lock_guard lock(ConfigFileMutex());
    return watcherconfig::New(paths);
  };
  auto [cfg, err] = co_await zx::RunBlocking(std::move(load));
  if (err) {
    ex.Reply(ErrorReply(500, "Failed to load watcher config: " + utils::ErrorText(*err)));
    co_return;
  }
  ex.Reply(zx::http::JsonReplyOrdered(200, MaskedConfigJson(cfg)));
}

zx::http::Task<void> WatcherHandler::PatchWatcherConfigHandler(zx::http::Exchange& ex) {
  // Carries the result out of the blocking work, which does not touch the exchange; the coroutine
  // replies once it resumes. Status 200 means that config is filled, otherwise error holds the
  // text.
  struct Outcome {
    int status = 200;
    std::string error;
    watcherconfig::Config config;
  };
  auto patch = [paths = paths_, body = ex.request().body] {
    Outcome out;
    // Held from load to write, so two patches arriving together are applied one after the other
    // and neither overwrites the other's change with an older copy.
    std::lock_guard lock(ConfigFileMutex());
    auto [cfg, err] = watcherconfig::New(paths);
    if (err) return Outcome{500, "Failed to load watcher config: " + utils::ErrorText(*err), {}};
    boost::system::error_code ec;
    json::value parsed = json::parse(body, ec);
    if (ec) return Outcome{400, "Invalid JSON patch data: " + ec.message(), {}};
    // A body of null counts as an empty patch: the file is rewritten with the loaded values and
    // the reply is 200. An empty body is not valid JSON and has already been answered with 400.
    if (!parsed.is_null()) {
      if (!parsed.is_object())
        return Outcome{400, "Invalid JSON patch data: the body is not a JSON object", {}};
      if (zx::Status st = applyConfigPatchFromMap(cfg, parsed.get_object()); !st.ok())
        return Outcome{400, "Invalid JSON patch data: " + utils::ErrorText(st.error()), {}};
    }
    // Reached only after the whole patch was accepted, so a refused patch leaves the file
    // untouched.
    if (zx::Status st = cfg.Write(paths); !st.ok())
      return Outcome{500, "Failed to save configuration: " + utils::ErrorText(st.error()), {}};
    out.config = std::move(cfg);
    return out;
  };
  Outcome out = co_await zx::RunBlocking(std::move(patch));
  if (out.status != 200) {
    ex.Reply(ErrorReply(out.status, out.error));
    co_return;
  }
  json::object reply;
  reply["config"] = MaskedConfigJson(out.config);
  reply["message"] = "Watcher configuration updated successfully";
  ex.Reply(zx::http::JsonReplyOrdered(200, reply));
}

}  // namespace zephranox::handlers
