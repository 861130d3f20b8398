/*
 * Flattens one context of a kubeconfig into the settings a transport needs. The context names a
 * cluster, which supplies the server, TLS and proxy settings, and a user, which supplies the
 * credentials. SetServer splits the server URL into the host and the path prefix put before each
 * request. Relative file names are resolved against the origin of the entry that holds them, and a
 * failure in validation or in the URL ends the conversion with an error.
 */
#include "zx/kube/rest_config.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

namespace zx::kube {

std::string ResolveConfigPath(const std::string& path, const std::string& origin);

// Writes to config only after all the checks have passed, so a refused URL leaves it unchanged.
Status SetServer(RestConfig& config, const std::string& server) {
  std::string text = server;
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return Error("invalid server URL \"" + server + "\": " + url.error().message());
  std::string scheme(url->scheme());
  if (scheme != "http" && scheme != "https")
    return Error("invalid server URL \"" + server + "\": unsupported scheme \"" + scheme + "\"");
  if (url->encoded_host().empty()) return Error("invalid server URL \"" + server + "\": no host");
  config.host = scheme + "://" + std::string(url->encoded_host_and_port());
  std::string path(url->encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  config.api_prefix = path;
  return Ok();
}

Result<RestConfig> RestConfigFromKubeconfig(const Kubeconfig& config,
                                            const std::string& context_name) {
  // Has to come first: the at() calls below throw on a missing context or cluster.
  if (auto s = ValidateContext(config, context_name); !s) return s.error();
  std::string name = context_name.empty() ? config.current_context : context_name;
  const ContextEntry& ctx = config.contexts.at(name);
  const Cluster& cluster = config.clusters.at(ctx.cluster);
  static const AuthInfo kNoUser;
  // A user that is not found gives empty credentials, not an exception. kNoUser is static so that
  // the reference stays valid.
  auto us = config.users.find(ctx.user);
  const AuthInfo& user = us == config.users.end() ? kNoUser : us->second;

  RestConfig rc;
  rc.context_name = name;
  if (auto s = SetServer(rc, cluster.server); !s) return s.error();
  rc.tls.insecure = cluster.insecure_skip_tls_verify;
  rc.tls.server_name = cluster.tls_server_name;
  rc.tls.ca_file = ResolveConfigPath(cluster.certificate_authority, cluster.origin);
  rc.tls.ca_data = cluster.certificate_authority_data;
  rc.tls.cert_file = ResolveConfigPath(user.client_certificate, user.origin);
  rc.tls.cert_data = user.client_certificate_data;
  rc.tls.key_file = ResolveConfigPath(user.client_key, user.origin);
  rc.tls.key_data = user.client_key_data;
  // Data wins over a file, as kubectl does.
  if (!rc.tls.ca_data.empty()) rc.tls.ca_file.clear();
  if (!rc.tls.cert_data.empty()) rc.tls.cert_file.clear();
  if (!rc.tls.key_data.empty()) rc.tls.key_file.clear();
  rc.bearer_token = user.token;
  rc.bearer_token_file = ResolveConfigPath(user.token_file, user.origin);
  rc.username = user.username;
  rc.password = user.password;
  rc.impersonate.user = user.impersonate;
  rc.impersonate.uid = user.impersonate_uid;
  rc.impersonate.groups = user.impersonate_groups;
  rc.impersonate.extra = user.impersonate_user_extra;
  rc.proxy_url = cluster.proxy_url;
  rc.auth_provider = user.auth_provider;
  if (user.exec) {
    ExecConfig e = *user.exec;
    // Only a command with a slash is a path to resolve; a bare name is left as it is.
    if (e.command.find('/') != std::string::npos)
      e.command = ResolveConfigPath(e.command, user.origin);
    rc.exec = std::move(e);
    // Describes the cluster to the credential plugin, with optional settings left out when unset.
    // The server is the text from the kubeconfig, not the form SetServer() made of it, and the CA
    // data is encoded again because JSON carries it as Base64 text.
    boost::json::object cl;
    cl["server"] = cluster.server;
    if (!cluster.tls_server_name.empty()) cl["tls-server-name"] = cluster.tls_server_name;
    if (cluster.insecure_skip_tls_verify) cl["insecure-skip-tls-verify"] = true;
    if (!cluster.certificate_authority_data.empty())
      cl["certificate-authority-data"] = Base64Encode(cluster.certificate_authority_data);
    if (!cluster.proxy_url.empty()) cl["proxy-url"] = cluster.proxy_url;
    if (cluster.disable_compression) cl["disable-compression"] = true;
    if (const auto* ext = cluster.extensions.if_contains("client.authentication.k8s.io/exec"))
      cl["config"] = *ext;
    rc.exec_cluster = std::move(cl);
  }
  return rc;
}

}  // namespace zx::kube
