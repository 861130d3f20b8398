#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "zx/base/result.h"
#include "zx/kube/kubeconfig.h"

namespace zx::kube {

struct TlsConfig {
  bool insecure = false;    // skip server certificate verification
  std::string server_name;  // SNI and verification name; empty: the host of `host`
  std::string ca_file;
  std::string ca_data;  // PEM
  std::string cert_file;
  std::string cert_data;  // PEM
  std::string key_file;
  std::string key_data;  // PEM
};

struct Impersonation {
  std::string user;
  std::string uid;
  std::vector<std::string> groups;
  std::map<std::string, std::vector<std::string>> extra;
};

// Everything a transport needs to reach one API server as one user. A plain value: callers may
// copy and change it (for example to set bearer_token) before building a client.
struct RestConfig {
  std::string host;        // scheme://host[:port], no path
  std::string api_prefix;  // path prefix of the server URL without a trailing "/" (often empty)
  TlsConfig tls;
  std::string bearer_token;
  std::string bearer_token_file;  // re-read when the file changes; wins over bearer_token
  std::string username;           // basic auth
  std::string password;
  Impersonation impersonate;
  std::string proxy_url;  // http:// or https:// proxy, reached with CONNECT
  std::optional<ExecConfig> exec;
  std::optional<AuthProvider> auth_provider;  // only to fail requests with a clear text
  // The cluster as an exec plugin sees it with provideClusterInfo (ExecCredential spec.cluster).
  boost::json::object exec_cluster;
  std::string context_name;  // for texts only

  double qps = 50;  // client-side rate limit; <= 0 disables it
  int burst = 100;
  std::chrono::milliseconds timeout{30000};  // per request, never for watches and streams
  // How long a keep-alive connection may wait unused in the pool; one idle longer is closed at
  // the pool's next use instead of being reused. Zero: no limit of the client's own.
  std::chrono::milliseconds idle_conn_timeout{90000};
  std::string user_agent = "zephranox/0.1";
};

// Builds the REST configuration of a context (empty name: current-context) after the checks of
// ValidateContext, whose texts pass through. Nothing is run and no credential is fetched here:
// exec plugins run on the first request that needs them.
Result<RestConfig> RestConfigFromKubeconfig(const Kubeconfig& config,
                                            const std::string& context_name = "");

// Splits "https://h:6443/prefix/" into host and prefix. Fails on anything but http(s) URLs.
Status SetServer(RestConfig& config, const std::string& server);

}  // namespace zx::kube
