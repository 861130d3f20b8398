#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "zx/base/result.h"

namespace zx::kube {

// The in-memory kubeconfig. Members we model are typed; every other member of a record is kept
// in `unknown` and written back unchanged. "-data" members hold the decoded bytes.
// `origin` is the file a record was read from (never written).

struct Cluster {
  std::string server;
  std::string tls_server_name;
  bool insecure_skip_tls_verify = false;
  std::string certificate_authority;       // file path
  std::string certificate_authority_data;  // PEM bytes
  std::string proxy_url;
  bool disable_compression = false;
  boost::json::object extensions;  // name -> extension object
  boost::json::object unknown;
  std::string origin;
};

struct ExecEnvVar {
  std::string name;
  std::string value;
};

// A client.authentication.k8s.io exec credential plugin.
struct ExecConfig {
  std::string command;
  std::vector<std::string> args;
  std::vector<ExecEnvVar> env;
  std::string api_version;  // client.authentication.k8s.io/v1 or /v1beta1
  std::string install_hint;
  bool provide_cluster_info = false;
  std::string interactive_mode;  // "Never", "IfAvailable", "Always"; empty reads as IfAvailable
  boost::json::object unknown;
};

// The legacy auth-provider entry: kept so it round-trips, never run.
struct AuthProvider {
  std::string name;
  boost::json::object config;
};

struct AuthInfo {
  std::string client_certificate;       // file path
  std::string client_certificate_data;  // PEM bytes
  std::string client_key;
  std::string client_key_data;
  std::string token;
  std::string token_file;
  std::string impersonate;  // "as"
  std::string impersonate_uid;
  std::vector<std::string> impersonate_groups;
  std::map<std::string, std::vector<std::string>> impersonate_user_extra;
  std::string username;
  std::string password;
  std::optional<AuthProvider> auth_provider;
  std::optional<ExecConfig> exec;
  boost::json::object extensions;
  boost::json::object unknown;
  std::string origin;
};

struct ContextEntry {
  std::string cluster;
  std::string user;
  std::string namespace_;
  boost::json::object extensions;
  boost::json::object unknown;
  std::string origin;
};

struct Kubeconfig {
  std::map<std::string, Cluster> clusters;
  std::map<std::string, AuthInfo> users;
  std::map<std::string, ContextEntry> contexts;
  std::string current_context;
  boost::json::object preferences;
  boost::json::object extensions;
  boost::json::object unknown;  // unknown top-level members (apiVersion and kind are not kept here)
};

// Reads a kubeconfig from YAML or JSON text. A "-data" member that is not base64 fails with
// "illegal base64 data at input byte N"; a member of the wrong shape fails with its path.
// An empty text is an empty kubeconfig.
Result<Kubeconfig> ParseKubeconfig(std::string_view text, const std::string& origin = "");
// The same for a document already read (null is an empty kubeconfig).
Result<Kubeconfig> KubeconfigFromJson(boost::json::value doc, const std::string& origin = "");

// Reads one file ("error reading kubeconfig file: ..." on failure; code() kNotFound when absent).
Result<Kubeconfig> LoadKubeconfigFile(const std::string& path);

// Reads a ":"-separated list with kubectl's rules: a missing file is skipped, empty pieces are
// ignored, the first file wins for an entry of the same name and for current-context.
// Any other read or parse failure fails the whole list.
Result<Kubeconfig> LoadKubeconfigList(std::string_view paths);

// Merges with the same rules: earlier configs win.
Kubeconfig MergeKubeconfigs(const std::vector<Kubeconfig>& configs);

// $KUBECONFIG when set and non-empty, else $HOME/.kube/config.
std::string DefaultKubeconfigPaths();

// The kubeconfig as kubectl writes it (apiVersion v1, kind Config, entries sorted by name,
// members in key order, "-data" members base64). Unknown members are kept.
boost::json::value KubeconfigToJson(const Kubeconfig& config);
std::string KubeconfigToYaml(const Kubeconfig& config);
// Writes the YAML form atomically with mode 0600.
Status WriteKubeconfigFile(const std::string& path, const Kubeconfig& config);

// The records in kubeconfig form (the same members as in the file).
boost::json::object ClusterToJson(const Cluster& cluster);
boost::json::object AuthInfoToJson(const AuthInfo& user);
boost::json::object ContextToJson(const ContextEntry& context);
Result<Cluster> ClusterFromJson(const boost::json::value& value);
Result<AuthInfo> AuthInfoFromJson(const boost::json::value& value);
Result<ContextEntry> ContextFromJson(const boost::json::value& value);

// Checks that a context can be used the way kubectl checks it. The text reads
// "invalid configuration: <problem>" or, with several, "invalid configuration: [a, b]"; the
// problems: "context was not found for specified context: X", "no server found for cluster \"X\"",
// "unable to read certificate-authority F for X due to ...", "unable to read client-cert F for U
// due to ...", "unable to read client-key F for U due to ...", "unable to read token file F for
// U due to ...". An empty name means current-context.
Status ValidateContext(const Kubeconfig& config, const std::string& context_name);

// Standard base64 with padding. Decode failures read "illegal base64 data at input byte N".
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace zx::kube
