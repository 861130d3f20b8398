#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// helm's own locations, worked out the way helm's command line works them out, so that the
// service and the user's helm read and write the same files.
namespace zx::helm {

// The locations helm reports with `helm env`.
struct Settings {
  std::string ConfigHome;        // HELM_CONFIG_HOME
  std::string CacheHome;         // HELM_CACHE_HOME
  std::string DataHome;          // HELM_DATA_HOME
  std::string RepositoryConfig;  // HELM_REPOSITORY_CONFIG: <config>/repositories.yaml
  std::string RepositoryCache;   // HELM_REPOSITORY_CACHE: <cache>/repository
  std::string RegistryConfig;    // HELM_REGISTRY_CONFIG: <config>/registry/config.json
  std::string ContentCache;      // HELM_CONTENT_CACHE: <cache>/content
  std::string PluginsDirectory;  // HELM_PLUGINS: <data>/plugins
};

enum class Platform { kLinux, kMacOS };

// The platform this build runs on.
Platform CurrentPlatform();

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// From HELM_* (each one wins for its own location), else XDG_CONFIG_HOME, XDG_CACHE_HOME and
// XDG_DATA_HOME followed by "helm", else the platform's folders under `home` (Linux:
// ~/.config, ~/.cache, ~/.local/share; macOS: ~/Library/Preferences, ~/Library/Caches,
// ~/Library). A variable set to an empty text counts as unset, as helm reads it.
Settings SettingsFromEnv(const EnvLookup& env, const std::string& home,
                         Platform platform = CurrentPlatform());

// The same for this process (HOME, else the user record's home).
Settings SettingsFromProcess();

// The path of the lock file beside a repositories file: the trailing extension replaced by
// ".lock" ("a/repositories.yaml" -> "a/repositories.lock", "conf.yaml/repositories.yaml" ->
// "conf.yaml/repositories.lock"); a path without an extension gets ".lock" appended.
std::string LockPath(const std::string& repository_config);

// "<cache>/<name>-index.yaml" ("<cache>/index.yaml" for an empty name) and
// "<cache>/<name>-charts.txt", as helm names them.
std::string IndexFilePath(const std::string& repository_cache, const std::string& name);
std::string ChartsFilePath(const std::string& repository_cache, const std::string& name);

}  // namespace zx::helm
