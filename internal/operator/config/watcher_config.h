#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "pkg/config/paths.h"
#include "zx/base/result.h"

// The configuration package at the root of the service: the settings folder, watcher.yaml (the
// event watcher's configuration) and the creation of workspace.json. The flag settings are
// zephranox::config.
namespace zephranox::watcherconfig {

inline constexpr const char* ConfigFileName = "watcher.yaml";
inline constexpr const char* WorkspaceFileName = "workspace.json";
inline constexpr const char* kEmptyWorkspaces = "{\"workspaces\": []}";

struct Slack {
  std::string Token, Channel, Title;
};
struct SlackWebhook {
  std::string Channel, Username, Emoji, Slackwebhookurl;
};
struct Hipchat {
  std::string Token, Room, Url;
};
struct Mattermost {
  std::string Channel, Url, Username;  // "channel" in YAML, "room" in JSON
};
struct Flock {
  std::string Url;
};
struct Webhook {
  std::string Url;   // the address events are posted to
  std::string Cert;  // PEM file of the certificate authorities the webhook client trusts
  bool TlsSkip = false;
};
struct CloudEvent {
  std::string Url;
};
struct MSTeams {
  std::string WebhookURL;
};
struct SMTPAuth {
  std::string Username, Password, Identity, Secret;
};
struct SMTP {
  std::string To, From, Smarthost, Subject;
  std::optional<std::map<std::string, std::string>> Headers;  // absent: never filled
  ::zephranox::watcherconfig::SMTPAuth Auth;
  bool RequireTLS = false;
  std::string Hello;
};
struct Lark {
  std::string WebhookURL;
};

struct Handler {
  ::zephranox::watcherconfig::Slack Slack;
  ::zephranox::watcherconfig::SlackWebhook SlackWebhook;
  ::zephranox::watcherconfig::Hipchat Hipchat;
  ::zephranox::watcherconfig::Mattermost Mattermost;
  ::zephranox::watcherconfig::Flock Flock;
  ::zephranox::watcherconfig::Webhook Webhook;
  ::zephranox::watcherconfig::CloudEvent CloudEvent;
  ::zephranox::watcherconfig::MSTeams MSTeams;
  ::zephranox::watcherconfig::SMTP SMTP;
  ::zephranox::watcherconfig::Lark Lark;
};

struct Resource {
  bool Deployment = false, ReplicationController = false, ReplicaSet = false, DaemonSet = false,
       StatefulSet = false, Services = false, Pod = false, Job = false, Node = false,
       ClusterRole = false, ClusterRoleBinding = false, ServiceAccount = false,
       PersistentVolume = false, Namespace = false, Secret = false, ConfigMap = false,
       Ingress = false, HPA = false, Event = false, CoreEvent = false;
};

struct CRD {
  std::string Group, Version, Resource;
};

struct Config {
  ::zephranox::watcherconfig::Handler Handler;
  ::zephranox::watcherconfig::Resource Resource;
  std::optional<std::vector<CRD>> CustomResources;  // absent: never filled
  std::string Namespace;
  bool Enabled = false;
  std::vector<std::string> SkipClusters;
  std::vector<std::string> IncludeClusters;

  // Reads watcher.yaml into this record, creating the file empty when it is missing.
  zx::Status Load(const config::Paths& paths);
  // Replaces watcher.yaml with this record (mode 0600: the file may hold secrets).
  zx::Status Write(const config::Paths& paths) const;
  // The form sent over HTTP.
  boost::json::value ToJson() const;
};

// Reads watcher.yaml (creating the settings folder and the file when missing) and makes sure
// workspace.json exists. On a read failure the configuration as far as it was read comes back
// with the error.
std::pair<Config, std::optional<zx::Error>> New(const config::Paths& paths);

// The settings folder of `paths`: used as it is when CONFIG named it, else created with mode
// 0755 when missing.
zx::Result<std::string> configDir(const config::Paths& paths);
// The path of watcher.yaml in the settings folder.
std::string GetWatcherConfigFile(const config::Paths& paths);

// The YAML form of the record (two-space indentation, members in declaration order).
std::string EncodeYaml(const Config& c);
// Decodes a YAML document into the record: keys match exactly, unknown keys are ignored and a
// value of the wrong type fails.
zx::Status DecodeYaml(const std::string& text, Config& out);

// Creates a folder and its missing parents with mode 0755.
zx::Status MakeSettingsFolder(const std::string& path);

}  // namespace zephranox::watcherconfig
