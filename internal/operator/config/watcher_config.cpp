/*
 * Keeps the watcher's settings on disk and turns them into JSON. New drives the start: Load finds
 * or creates the settings folder, then watcher.yaml, then decodes the text into the record, and
 * only after that succeeds is workspace.json created. Load and Write both pass through configDir
 * first, so the folder is dealt with before a file in it is opened. Failures travel as status
 * values that name the step and the path.
 */
#include "config/watcher_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "zx/base/atomic_file.h"

namespace zephranox::watcherconfig {
namespace {

namespace json = boost::json;

// The caller passes the error number in, and the result reads like "open /x/watcher.yaml:
// Permission denied" for EACCES.
std::string Errno(const std::string& step, const std::string& path, int err) {
  return step + " " + path + ": " + std::strerror(err);
}

// Creates watcher.yaml empty when it does not exist.
zx::Status createIfNotExist(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return zx::Ok();
  // Only a missing file leads on to creation; any other stat failure, such as a parent folder that
  // may not be searched, is reported.
  if (errno != ENOENT) return zx::Error(Errno("stat", path, errno));
  // O_EXCL makes the open fail when a file has appeared since the stat, so one written by another
  // caller is never opened here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return zx::Ok();  // created meanwhile by another caller
    return zx::Error(Errno("open", path, errno));
  }
  ::close(fd);
  return zx::Ok();
}

// Creates workspace.json holding an empty list when it does not exist; an existing file is
// never touched.
zx::Status initializeWorkspaceFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return zx::Ok();
  if (errno != ENOENT) return zx::Error(Errno("stat", path, errno));
  // The file starts with a complete JSON object, so a reader that parses it finds an empty list
  // and not an empty text.
  return zx::WriteFileAtomic(path, kEmptyWorkspaces, {.mode = 0644, .force_mode = true});
}

json::value Strings(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace

// Works from the top down by recursion: for /a/b/c with only /a present, the call for /a/b is made
// first, finds /a, creates /a/b, and then /a/b/c follows. Folders that already exist keep the mode
// they have.
zx::Status MakeSettingsFolder(const std::string& path) {
  if (path.empty()) return zx::Error("empty folder path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return zx::Ok();
    return zx::Error("mkdir " + path + ": not a directory");
  }
  // The recursion ends at a path such as /a, whose only slash is at position 0, and at a relative
  // name with no slash.
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (zx::Status parent = MakeSettingsFolder(path.substr(0, slash)); !parent.ok()) return parent;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    // Another caller may have made the folder since the stat. A path with a trailing slash also
    // ends here: for /a/b/ the recursion has just created /a/b.
    if (errno == EEXIST) return zx::Ok();
    return zx::Error(Errno("mkdir", path, errno));
  }
  // The mode does not depend on the process's file-creation mask.
  ::chmod(path.c_str(), 0755);
  return zx::Ok();
}

zx::Result<std::string> configDir(const config::Paths& paths) {
  // A folder named by the environment is not checked or created, so a missing one shows up later,
  // when createIfNotExist fails to open a file in it.
  if (paths.SettingsDirFromEnv) return paths.SettingsDir;
  if (zx::Status st = MakeSettingsFolder(paths.SettingsDir); !st.ok()) return st.error();
  return paths.SettingsDir;
}

std::string GetWatcherConfigFile(const config::Paths& paths) { return paths.WatcherFile; }

// Decodes in place: members whose keys are not in the file keep their values, except the two
// cluster lists, which are replaced each time a document is decoded. An empty file changes nothing
// and counts as success.
zx::Status Config::Load(const config::Paths& paths) {
  auto dir = configDir(paths);
  if (!dir.ok()) return dir.error();
  const std::string path = paths.WatcherFile;
  if (zx::Status st = createIfNotExist(path); !st.ok()) return st;
  auto text = zx::ReadFile(path);
  if (!text.ok()) return text.error();
  if (text->empty()) return zx::Ok();
  return DecodeYaml(*text, *this);
}

zx::Status Config::Write(const config::Paths& paths) const {
  auto dir = configDir(paths);
  if (!dir.ok()) return dir.error();
  return zx::WriteFileAtomic(paths.WatcherFile, EncodeYaml(*this),
                             {.mode = 0600, .force_mode = true});
}

std::pair<Config, std::optional<zx::Error>> New(const config::Paths& paths) {
  Config c;
  // Leaving here means workspace.json is not created when watcher.yaml cannot be read or decoded.
  if (zx::Status st = c.Load(paths); !st.ok()) return {std::move(c), st.error()};
  // The result is dropped, so New reports success even when workspace.json could not be written.
  if (auto dir = configDir(paths); dir.ok()) (void)initializeWorkspaceFile(paths.WorkspaceFile);
  return {std::move(c), std::nullopt};
}

// Unlike the YAML form, this one holds each handler section even when it is unset, so a client can
// read any of them without testing for the key.
json::value Config::ToJson() const {
  // Inside Config the plain name Handler means the member, so the type needs its full name.
  const ::zephranox::watcherconfig::Handler& h = this->Handler;
  json::object handler;
  handler["slack"] = json::object{
      {"token", h.Slack.Token}, {"channel", h.Slack.Channel}, {"title", h.Slack.Title}};
  handler["slackwebhook"] = json::object{{"channel", h.SlackWebhook.Channel},
                                         {"username", h.SlackWebhook.Username},
                                         {"emoji", h.SlackWebhook.Emoji},
                                         {"slackwebhookurl", h.SlackWebhook.Slackwebhookurl}};
  handler["hipchat"] =
      json::object{{"token", h.Hipchat.Token}, {"room", h.Hipchat.Room}, {"url", h.Hipchat.Url}};
  handler["mattermost"] = json::object{{"room", h.Mattermost.Channel},
                                       {"url", h.Mattermost.Url},
                                       {"username", h.Mattermost.Username}};
  handler["flock"] = json::object{{"url", h.Flock.Url}};
  handler["webhook"] = json::object{
      {"url", h.Webhook.Url}, {"cert", h.Webhook.Cert}, {"tlsskip", h.Webhook.TlsSkip}};
  handler["cloudevent"] = json::object{{"url", h.CloudEvent.Url}};
  handler["msteams"] = json::object{{"webhookurl", h.MSTeams.WebhookURL}};
  json::object smtp;
  smtp["to"] = h.SMTP.To;
  smtp["from"] = h.SMTP.From;
  smtp["smarthost"] = h.SMTP.Smarthost;
  smtp["subject"] = h.SMTP.Subject;
  // Absent headers become null, while present but empty ones become {}.
  if (h.SMTP.Headers) {
    json::object headers;
    for (const auto& [k, v] : *h.SMTP.Headers) headers[k] = v;
    smtp["headers"] = std::move(headers);
  } else {
    smtp["headers"] = nullptr;
  }
  smtp["auth"] = json::object{{"username", h.SMTP.Auth.Username},
                              {"password", h.SMTP.Auth.Password},
                              {"identity", h.SMTP.Auth.Identity},
                              {"secret", h.SMTP.Auth.Secret}};
  smtp["requireTLS"] = h.SMTP.RequireTLS;
  smtp["hello"] = h.SMTP.Hello;
  handler["smtp"] = std::move(smtp);
  handler["lark"] = json::object{{"webhookurl", h.Lark.WebhookURL}};

  const auto& r = this->Resource;
  json::object res;
  // With omit_false a false flag leaves no key. A record with no flag set therefore gives just
  // deployment, services, pod and namespace, each false.
  auto flag = [&](const char* key, bool v, bool omit_false) {
    if (!omit_false || v) res[key] = v;
  };
  flag("deployment", r.Deployment, false);
  flag("replicationcontroller", r.ReplicationController, true);
  flag("replicaset", r.ReplicaSet, true);
  flag("daemonset", r.DaemonSet, true);
  flag("statefulset", r.StatefulSet, true);
  flag("services", r.Services, false);
  flag("pod", r.Pod, false);
  flag("job", r.Job, true);
  flag("node", r.Node, true);
  flag("clusterrole", r.ClusterRole, true);
  flag("clusterrolebinding", r.ClusterRoleBinding, true);
  flag("serviceaccount", r.ServiceAccount, true);
  flag("persistentvolume", r.PersistentVolume, true);
  flag("namespace", r.Namespace, false);
  flag("secret", r.Secret, true);
  flag("configmap", r.ConfigMap, true);
  flag("ingress", r.Ingress, true);
  flag("hpa", r.HPA, true);
  flag("event", r.Event, true);
  flag("coreevent", r.CoreEvent, true);

  json::object out;
  out["handler"] = std::move(handler);
  out["resource"] = std::move(res);
  // Null stands for a list that was never filled, [] for one that was filled with nothing.
  if (CustomResources) {
    json::array crds;
    for (const auto& c : *CustomResources)
      crds.push_back(
          json::object{{"group", c.Group}, {"version", c.Version}, {"resource", c.Resource}});
    out["customresources"] = std::move(crds);
  } else {
    out["customresources"] = nullptr;
  }
  // An empty namespace and empty cluster lists leave no key, whereas enabled is written in both
  // states.
  if (!Namespace.empty()) out["namespace"] = Namespace;
  out["enabled"] = Enabled;
  if (!SkipClusters.empty()) out["skipClusters"] = Strings(SkipClusters);
  if (!IncludeClusters.empty()) out["includeClusters"] = Strings(IncludeClusters);
  return out;
}

}  // namespace zephranox::watcherconfig
