// The watcher configuration's YAML form. It is written by the one YAML writer of the service,
// and read here with yaml-cpp, which throws; every exception is turned into an error value here.
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>

#include "config/watcher_config.h"
#include "zx/kube/yaml.h"

namespace zephranox::watcherconfig {
namespace {
namespace json = boost::json;

// ---- encoding ----

void Str(json::object& o, const char* key, const std::string& v, bool omit_empty = false) {
  // Without omit_empty an empty text is still written, as in url: "". The smtp section asks for
  // the omission; the other handler sections do not.
  if (omit_empty && v.empty()) return;
  o[key] = v;
}

void Bool(json::object& o, const char* key, bool v, bool omit_false = false) {
  // A true flag is written in either case; omit_false affects false alone.
  if (omit_false && !v) return;
  o[key] = v;
}

void StrList(json::object& o, const char* key, const std::vector<std::string>& v) {
  // An empty list leaves no key, and GetStrList reads a missing key as an empty list, so nothing
  // is lost on the way back.
  if (v.empty()) return;
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  o[key] = std::move(a);
}

// Decides whether the auth section is written. Each member has to be tested here: one left out
// would be lost from the file whenever it is the only one set.
bool Empty(const SMTPAuth& a) {
  return a.Username.empty() && a.Password.empty() && a.Identity.empty() && a.Secret.empty();
}
// Absent headers and present but empty ones count the same here, so the file does not keep that
// difference. RequireTLS alone is enough to keep the section.
bool Empty(const SMTP& s) {
  return s.To.empty() && s.From.empty() && s.Smarthost.empty() && s.Subject.empty() &&
         (!s.Headers || s.Headers->empty()) && Empty(s.Auth) && !s.RequireTLS && s.Hello.empty();
}

// Whether the section appears is decided by the caller through the flag; which keys it then holds
// is decided by body, which fills a new object and is not run for an empty section.
template <typename F>
void Section(json::object& o, const char* key, bool empty, F body) {
  if (empty) return;
  json::object section;
  body(section);
  o[key] = std::move(section);
}

// A json::object keeps the order of insertion, so the order of these calls is the order of the
// sections in the file.
json::object EncodeHandler(const Handler& h) {
  json::object o;
  const auto& sl = h.Slack;
  // One set member brings in the whole section: with just the channel set, token and title are
  // written too, as empty texts.
  Section(o, "slack", sl.Token.empty() && sl.Channel.empty() && sl.Title.empty(),
          [&](json::object& e) {
            Str(e, "token", sl.Token);
            Str(e, "channel", sl.Channel);
            Str(e, "title", sl.Title);
          });
  const auto& sw = h.SlackWebhook;
  Section(
      o, "slackwebhook",
      sw.Channel.empty() && sw.Username.empty() && sw.Emoji.empty() && sw.Slackwebhookurl.empty(),
      [&](json::object& e) {
        Str(e, "channel", sw.Channel);
        Str(e, "username", sw.Username);
        Str(e, "emoji", sw.Emoji);
        Str(e, "slackwebhookurl", sw.Slackwebhookurl);
      });
  const auto& hc = h.Hipchat;
  Section(o, "hipchat", hc.Token.empty() && hc.Room.empty() && hc.Url.empty(),
          [&](json::object& e) {
            Str(e, "token", hc.Token);
            Str(e, "room", hc.Room);
            Str(e, "url", hc.Url);
          });
  const auto& mm = h.Mattermost;
  Section(o, "mattermost", mm.Channel.empty() && mm.Url.empty() && mm.Username.empty(),
          [&](json::object& e) {
            Str(e, "channel", mm.Channel);
            Str(e, "url", mm.Url);
            Str(e, "username", mm.Username);
          });
  Section(o, "flock", h.Flock.Url.empty(), [&](json::object& e) { Str(e, "url", h.Flock.Url); });
  // Passing false writes this section even when nothing is set, so a new file already shows the
  // url, cert and tlsskip keys to fill in.
  Section(o, "webhook", false, [&](json::object& e) {
    Str(e, "url", h.Webhook.Url);
    Str(e, "cert", h.Webhook.Cert);
    Bool(e, "tlsskip", h.Webhook.TlsSkip);
  });
  Section(o, "cloudevent", h.CloudEvent.Url.empty(),
          [&](json::object& e) { Str(e, "url", h.CloudEvent.Url); });
  Section(o, "msteams", h.MSTeams.WebhookURL.empty(),
          [&](json::object& e) { Str(e, "webhookurl", h.MSTeams.WebhookURL); });
  const auto& sm = h.SMTP;
  // Here the members are left out one by one. With just To set, the section holds to and
  // requireTLS: false, since requireTLS is written whenever the section is.
  Section(o, "smtp", Empty(sm), [&](json::object& e) {
    Str(e, "to", sm.To, true);
    Str(e, "from", sm.From, true);
    Str(e, "smarthost", sm.Smarthost, true);
    Str(e, "subject", sm.Subject, true);
    // The first test guards the dereference of the optional, the second avoids writing an empty
    // headers key. The headers come out sorted by name, as the std::map holds them.
    if (sm.Headers && !sm.Headers->empty()) {
      json::object headers;
      for (const auto& [k, v] : *sm.Headers) headers[k] = v;
      e["headers"] = std::move(headers);
    }
    // Nested under e, the smtp section, and not under the handler object.
    Section(e, "auth", Empty(sm.Auth), [&](json::object& a) {
      Str(a, "username", sm.Auth.Username, true);
      Str(a, "password", sm.Auth.Password, true);
      Str(a, "identity", sm.Auth.Identity, true);
      Str(a, "secret", sm.Auth.Secret, true);
    });
    Bool(e, "requireTLS", sm.RequireTLS);
    Str(e, "hello", sm.Hello, true);
  });
  Section(o, "lark", h.Lark.WebhookURL.empty(),
          [&](json::object& e) { Str(e, "webhookurl", h.Lark.WebhookURL); });
  return o;
}

// Deployment, services, pod and namespace are written in both states, the other flags just when
// true. The keys must match those in DecodeResource: an unknown key is ignored there, so a
// mismatch would lose the flag without an error.
json::object EncodeResource(const Resource& r) {
  json::object o;
  Bool(o, "deployment", r.Deployment);
  Bool(o, "replicationcontroller", r.ReplicationController, true);
  Bool(o, "replicaset", r.ReplicaSet, true);
  Bool(o, "daemonset", r.DaemonSet, true);
  Bool(o, "statefulset", r.StatefulSet, true);
  Bool(o, "services", r.Services);
  Bool(o, "pod", r.Pod);
  Bool(o, "job", r.Job, true);
  Bool(o, "node", r.Node, true);
  Bool(o, "clusterrole", r.ClusterRole, true);
  Bool(o, "clusterrolebinding", r.ClusterRoleBinding, true);
  Bool(o, "serviceaccount", r.ServiceAccount, true);
  Bool(o, "persistentvolume", r.PersistentVolume, true);
  Bool(o, "namespace", r.Namespace);
  Bool(o, "secret", r.Secret, true);
  Bool(o, "configmap", r.ConfigMap, true);
  Bool(o, "ingress", r.Ingress, true);
  Bool(o, "hpa", r.HPA, true);
  Bool(o, "event", r.Event, true);
  Bool(o, "coreevent", r.CoreEvent, true);
  return o;
}

// ---- decoding ----

struct DecodeError {
  // The complete message, which DecodeYaml hands on unchanged. The type does not derive from
  // std::exception, so it needs the catch clause of its own there.
  std::string text;
};

// The text in where completes the message, as in "yaml: cannot decode config.skipClusters as a
// list". A null fails this check for the types asked for in this code, so callers that accept null
// test Absent first.
void Need(const YAML::Node& n, YAML::NodeType::value type, const std::string& where) {
  if (n.Type() != type) throw DecodeError{"yaml: cannot decode " + where};
}

// A key with no value, such as a bare namespace:, counts as missing. IsDefined has to come first:
// looking up a missing key in a const node gives an invalid node, and asking that for its type
// throws.
bool Absent(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

void GetStr(const YAML::Node& m, const char* key, std::string& out, const std::string& path) {
  YAML::Node n = m[key];
  // The target keeps its value when the key is missing, so defaults and earlier settings stand.
  if (Absent(n)) return;
  // Any scalar passes as a text, so namespace: 5 is read as "5".
  Need(n, YAML::NodeType::Scalar, path + "." + key + " as a text");
  out = zx::kube::RepairYamlEscapes(n.Scalar());
}

void GetBool(const YAML::Node& m, const char* key, bool& out, const std::string& path) {
  YAML::Node n = m[key];
  if (Absent(n)) return;
  Need(n, YAML::NodeType::Scalar, path + "." + key + " as a boolean");
  bool v = false;
  // yaml-cpp takes the words yes, no, on, off, y and n as booleans as well as true and false.
  // Decoding into a local leaves the target unchanged when the word is none of these.
  if (!YAML::convert<bool>::decode(n, v))
    throw DecodeError{"yaml: cannot decode " + path + "." + key + " as a boolean: " + n.Scalar()};
  out = v;
}

// Returns a new list and does not fill the caller's, so a missing key gives an empty list where
// GetStr and GetBool would leave the old value.
std::vector<std::string> GetStrList(const YAML::Node& m, const char* key, const std::string& path) {
  std::vector<std::string> out;
  YAML::Node n = m[key];
  if (Absent(n)) return out;
  Need(n, YAML::NodeType::Sequence, path + "." + key + " as a list");
  for (const auto& item : n) {
    // Items are not tested with Absent, so a null among them, as in [a, ~], is an error.
    Need(item, YAML::NodeType::Scalar, path + "." + key + " items as texts");
    out.push_back(zx::kube::RepairYamlEscapes(item.Scalar()));
  }
  return out;
}

// The map under key, or an undefined node when the key is absent or null.
YAML::Node GetMap(const YAML::Node& m, const char* key, const std::string& path) {
  YAML::Node n = m[key];
  // Callers need just IsDefined to skip a section; a section of the wrong type has thrown by then
  // and is not taken for a missing one.
  if (Absent(n)) return YAML::Node(YAML::NodeType::Undefined);
  Need(n, YAML::NodeType::Map, path + "." + key + " as a mapping");
  return n;
}

// Sections that are missing leave their part of the record as it was. The keys must match those in
// EncodeHandler, because a key not asked for here is passed over in silence. The last argument of
// each read is the prefix for messages, as in "slack.token as a text".
void DecodeHandler(const YAML::Node& h, Handler& out) {
  if (YAML::Node n = GetMap(h, "slack", "handler"); n.IsDefined()) {
    GetStr(n, "token", out.Slack.Token, "slack");
    GetStr(n, "channel", out.Slack.Channel, "slack");
    GetStr(n, "title", out.Slack.Title, "slack");
  }
  if (YAML::Node n = GetMap(h, "slackwebhook", "handler"); n.IsDefined()) {
    GetStr(n, "channel", out.SlackWebhook.Channel, "slackwebhook");
    GetStr(n, "username", out.SlackWebhook.Username, "slackwebhook");
    GetStr(n, "emoji", out.SlackWebhook.Emoji, "slackwebhook");
    GetStr(n, "slackwebhookurl", out.SlackWebhook.Slackwebhookurl, "slackwebhook");
  }
  if (YAML::Node n = GetMap(h, "hipchat", "handler"); n.IsDefined()) {
    GetStr(n, "token", out.Hipchat.Token, "hipchat");
    GetStr(n, "room", out.Hipchat.Room, "hipchat");
    GetStr(n, "url", out.Hipchat.Url, "hipchat");
  }
  if (YAML::Node n = GetMap(h, "mattermost", "handler"); n.IsDefined()) {
    GetStr(n, "channel", out.Mattermost.Channel, "mattermost");
    GetStr(n, "url", out.Mattermost.Url, "mattermost");
    GetStr(n, "username", out.Mattermost.Username, "mattermost");
  }
  if (YAML::Node n = GetMap(h, "flock", "handler"); n.IsDefined())
    GetStr(n, "url", out.Flock.Url, "flock");
  if (YAML::Node n = GetMap(h, "webhook", "handler"); n.IsDefined()) {
    GetStr(n, "url", out.Webhook.Url, "webhook");
    GetStr(n, "cert", out.Webhook.Cert, "webhook");
    GetBool(n, "tlsskip", out.Webhook.TlsSkip, "webhook");
  }
  if (YAML::Node n = GetMap(h, "cloudevent", "handler"); n.IsDefined())
    GetStr(n, "url", out.CloudEvent.Url, "cloudevent");
  if (YAML::Node n = GetMap(h, "msteams", "handler"); n.IsDefined())
    GetStr(n, "webhookurl", out.MSTeams.WebhookURL, "msteams");
  if (YAML::Node n = GetMap(h, "smtp", "handler"); n.IsDefined()) {
    GetStr(n, "to", out.SMTP.To, "smtp");
    GetStr(n, "from", out.SMTP.From, "smtp");
    GetStr(n, "smarthost", out.SMTP.Smarthost, "smtp");
    GetStr(n, "subject", out.SMTP.Subject, "smtp");
    if (YAML::Node hd = GetMap(n, "headers", "smtp"); hd.IsDefined()) {
      // Drops headers from an earlier decode, so old and new ones do not mix. An empty mapping
      // still gets this far and leaves the headers present but empty, which ToJson shows as {} and
      // not null.
      out.SMTP.Headers.emplace();
      for (const auto& kv : hd) {
        Need(kv.first, YAML::NodeType::Scalar, "smtp.headers keys as texts");
        // A header with no value is kept with an empty text, unlike a member with no value, which
        // is treated as missing.
        if (Absent(kv.second)) {
          (*out.SMTP.Headers)[zx::kube::RepairYamlEscapes(kv.first.Scalar())] = "";
          continue;
        }
        Need(kv.second, YAML::NodeType::Scalar, "smtp.headers values as texts");
        (*out.SMTP.Headers)[zx::kube::RepairYamlEscapes(kv.first.Scalar())] =
            zx::kube::RepairYamlEscapes(kv.second.Scalar());
      }
    }
    if (YAML::Node a = GetMap(n, "auth", "smtp"); a.IsDefined()) {
      GetStr(a, "username", out.SMTP.Auth.Username, "smtp.auth");
      GetStr(a, "password", out.SMTP.Auth.Password, "smtp.auth");
      GetStr(a, "identity", out.SMTP.Auth.Identity, "smtp.auth");
      GetStr(a, "secret", out.SMTP.Auth.Secret, "smtp.auth");
    }
    GetBool(n, "requireTLS", out.SMTP.RequireTLS, "smtp");
    GetStr(n, "hello", out.SMTP.Hello, "smtp");
  }
  if (YAML::Node n = GetMap(h, "lark", "handler"); n.IsDefined())
    GetStr(n, "webhookurl", out.Lark.WebhookURL, "lark");
}

// Flags that are not in the mapping keep their values. A wrong one stops the decoding with a
// message such as "yaml: cannot decode resource.pod as a boolean", and the flags read before it
// stay set.
void DecodeResource(const YAML::Node& n, Resource& r) {
  const std::string p = "resource";
  GetBool(n, "deployment", r.Deployment, p);
  GetBool(n, "replicationcontroller", r.ReplicationController, p);
  GetBool(n, "replicaset", r.ReplicaSet, p);
  GetBool(n, "daemonset", r.DaemonSet, p);
  GetBool(n, "statefulset", r.StatefulSet, p);
  GetBool(n, "services", r.Services, p);
  GetBool(n, "pod", r.Pod, p);
  GetBool(n, "job", r.Job, p);
  GetBool(n, "node", r.Node, p);
  GetBool(n, "clusterrole", r.ClusterRole, p);
  GetBool(n, "clusterrolebinding", r.ClusterRoleBinding, p);
  GetBool(n, "serviceaccount", r.ServiceAccount, p);
  GetBool(n, "persistentvolume", r.PersistentVolume, p);
  GetBool(n, "namespace", r.Namespace, p);
  GetBool(n, "secret", r.Secret, p);
  GetBool(n, "configmap", r.ConfigMap, p);
  GetBool(n, "ingress", r.Ingress, p);
  GetBool(n, "hpa", r.HPA, p);
  GetBool(n, "event", r.Event, p);
  GetBool(n, "coreevent", r.CoreEvent, p);
}

}  // namespace

// Builds a JSON tree first and leaves quoting and layout to EmitYaml. The order in which the keys
// are set here is their order in the file.
std::string EncodeYaml(const Config& c) {
  json::object root;
  root["handler"] = EncodeHandler(c.Handler);
  root["resource"] = EncodeResource(c.Resource);
  json::array crds;
  // A list that was never filled is written as [] too, so after a round trip it is present but
  // empty, and ToJson then gives [] where it gave null before.
  if (c.CustomResources) {
    for (const auto& crd : *c.CustomResources) {
      json::object o;
      // The three keys are written even when empty, so each item shows its full shape.
      Str(o, "group", crd.Group);
      Str(o, "version", crd.Version);
      Str(o, "resource", crd.Resource);
      crds.emplace_back(std::move(o));
    }
  }
  root["customresources"] = std::move(crds);
  Str(root, "namespace", c.Namespace);
  Bool(root, "enabled", c.Enabled);
  StrList(root, "skipClusters", c.SkipClusters);
  StrList(root, "includeClusters", c.IncludeClusters);
  return zx::kube::EmitYaml(root);
}

// Fills the record as it goes, with no way back: if enabled holds a wrong word, the handler,
// resource, customresources and namespace values read before it remain in out. A caller that must
// keep its old record on failure has to decode into a separate one.
zx::Status DecodeYaml(const std::string& text, Config& out) {
  try {
    // Reads the first document of the text; others after a --- line are not looked at.
    YAML::Node root = YAML::Load(text);
    // A text that is empty or holds just comments loads as null. That is a success which leaves
    // the whole record alone, the cluster lists included.
    if (Absent(root)) return zx::Ok();
    Need(root, YAML::NodeType::Map, "the document as a mapping");
    if (YAML::Node h = GetMap(root, "handler", "config"); h.IsDefined())
      DecodeHandler(h, out.Handler);
    if (YAML::Node r = GetMap(root, "resource", "config"); r.IsDefined())
      DecodeResource(r, out.Resource);
    // Looked up directly because GetMap accepts mappings alone and this key holds a list.
    if (YAML::Node crds = root["customresources"]; !Absent(crds)) {
      Need(crds, YAML::NodeType::Sequence, "customresources as a list");
      // Starts a new list, so items from an earlier decode do not stay in front of the new ones,
      // and customresources: [] ends as present but empty.
      out.CustomResources.emplace();
      for (const auto& item : crds) {
        CRD crd;
        // A null item is kept as an entry with three empty texts, so the entries still match the
        // items of the file in number and position.
        if (!Absent(item)) {
          Need(item, YAML::NodeType::Map, "customresources items as mappings");
          GetStr(item, "group", crd.Group, "customresources");
          GetStr(item, "version", crd.Version, "customresources");
          GetStr(item, "resource", crd.Resource, "customresources");
        }
        out.CustomResources->push_back(std::move(crd));
      }
    }
    GetStr(root, "namespace", out.Namespace, "config");
    GetBool(root, "enabled", out.Enabled, "config");
    // Assigned, not merged: a document without these keys clears both lists, while the namespace
    // and enabled reads above keep the old value.
    out.SkipClusters = GetStrList(root, "skipClusters", "config");
    out.IncludeClusters = GetStrList(root, "includeClusters", "config");
    return zx::Ok();
  } catch (const DecodeError& e) {
    return zx::Error(e.text);
  } catch (const YAML::Exception& e) {
    // The yaml-cpp message tells the line and column of the fault. This clause has to stand before
    // the next one, since YAML::Exception derives from std::exception.
    return zx::Error(std::string("yaml: ") + e.what());
  } catch (const std::exception& e) {
    // Catches what the standard library may throw while the record is filled, such as a failed
    // allocation, so that callers need to check just the status.
    return zx::Error(std::string("yaml: ") + e.what());
  }
}

}  // namespace zephranox::watcherconfig
