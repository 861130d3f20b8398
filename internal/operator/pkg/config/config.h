#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/config/flag_set.h"
#include "pkg/config/paths.h"
#include "zx/base/result.h"

// The service's settings: flags and ZEPHRANOX_CONFIG_ variables, read once at start.
namespace zephranox::config {

inline constexpr std::uint64_t defaultPort = 4688;
inline constexpr const char* kEnvPrefix = "ZEPHRANOX_CONFIG_";

// The event watcher's default webhook: the orchestrator's event endpoint.
inline const std::string OperatorWebhook = "http://127.0.0.1:4689/orchestrator/api/handle";

struct Config {
  bool InCluster = false;
  bool DevMode = false;
  bool InsecureSsl = false;
  bool EnableDynamicClusters = false;
  std::string ListenAddr;
  std::uint64_t Port = defaultPort;
  std::string KubeConfigPath;
  std::string StaticDir;
  std::string BaseURL;
  std::string ProxyURLs;

  zx::Status Validate() const;
};

using Environment = std::map<std::string, std::string>;

// The process environment as a map.
Environment ProcessEnvironment();

// Parses the process arguments (program name first, ignored) and the environment.
// Precedence: defaults, then ZEPHRANOX_CONFIG_ variables, then flags given on the command line.
// Without a kubeconfig flag or KUBECONFIG (and outside a cluster), the main kubeconfig is
// paths.DefaultKubeconfig.
zx::Result<Config> Parse(const std::vector<std::string>& args, const Environment& env,
                         const Paths& paths);
// The same with the paths of `env` and the user record.
zx::Result<Config> Parse(const std::vector<std::string>& args, const Environment& env);

// The flag set "config" with the service's ten flags.
FlagSet flagset();

// Whether the command line (program name first) asks for the usage with -h, -help, --h or
// --help among its flags, before the first argument that is not a flag or "--".
bool HelpRequested(const std::vector<std::string>& args);

}  // namespace zephranox::config
