/*
 * Works out the paths helm would use from environment variables, a home folder and a platform,
 * then derives lock, index and chart-list paths. SettingsFromProcess hands the real environment
 * and home folder to SettingsFromEnv, which reads variables only through the lookup it is given.
 * The three base folders have to be settled first, because the defaults of the other paths are
 * built from them.
 */
#include "zx/helm/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zx::helm {
namespace {

std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Folds unset and set-but-empty into one empty string, so HELM_CONFIG_HOME="" falls through to the
// next choice.
std::string NonEmpty(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  return v ? *v : std::string();
}

}  // namespace

Platform CurrentPlatform() {
#ifdef __APPLE__
  return Platform::kMacOS;
#else
  return Platform::kLinux;
#endif
}

Settings SettingsFromEnv(const EnvLookup& env, const std::string& home, Platform platform) {
  struct Base {
    const char* helm_var;
    const char* xdg_var;
    const char* linux_dir;
    const char* mac_dir;
  };
  const Base config{"HELM_CONFIG_HOME", "XDG_CONFIG_HOME", ".config", "Library/Preferences"};
  const Base cache{"HELM_CACHE_HOME", "XDG_CACHE_HOME", ".cache", "Library/Caches"};
  const Base data{"HELM_DATA_HOME", "XDG_DATA_HOME", ".local/share", "Library"};
  // The first non-empty source wins. A HELM_ folder is taken as it stands, while the other two get
  // "helm" appended: XDG_CACHE_HOME=/x/cache gives /x/cache/helm, but HELM_CACHE_HOME=/h gives /h.
  auto home_of = [&](const Base& b) {
    if (std::string v = NonEmpty(env, b.helm_var); !v.empty()) return v;
    if (std::string v = NonEmpty(env, b.xdg_var); !v.empty()) return Join(v, "helm");
    return Join(Join(home, platform == Platform::kMacOS ? b.mac_dir : b.linux_dir), "helm");
  };
  auto or_default = [&](const char* var, std::string fallback) {
    std::string v = NonEmpty(env, var);
    return v.empty() ? fallback : v;
  };
  Settings s;
  s.ConfigHome = home_of(config);
  s.CacheHome = home_of(cache);
  s.DataHome = home_of(data);
  s.RepositoryConfig =
      or_default("HELM_REPOSITORY_CONFIG", Join(s.ConfigHome, "repositories.yaml"));
  s.RepositoryCache = or_default("HELM_REPOSITORY_CACHE", Join(s.CacheHome, "repository"));
  s.RegistryConfig =
      or_default("HELM_REGISTRY_CONFIG", Join(Join(s.ConfigHome, "registry"), "config.json"));
  s.ContentCache = or_default("HELM_CONTENT_CACHE", Join(s.CacheHome, "content"));
  s.PluginsDirectory = or_default("HELM_PLUGINS", Join(s.DataHome, "plugins"));
  return s;
}

Settings SettingsFromProcess() {
  EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  std::string home = NonEmpty(env, "HOME");
  // The strings in pw point into buf, so pw_dir is copied into home while buf is alive. If the
  // lookup fails, home stays empty and the default paths come out relative, such as .config/helm.
  if (home.empty()) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  return SettingsFromEnv(env, home);
}

std::string LockPath(const std::string& repository_config) {
  const size_t slash = repository_config.rfind('/');
  const size_t dot = repository_config.rfind('.');
  // A dot counts only after the last slash, so the one in /a/conf.yaml/repositories is no
  // extension and .lock is appended.
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  if (!has_ext || dot == 0) return repository_config + ".lock";
  return repository_config.substr(0, dot) + ".lock";
}

std::string IndexFilePath(const std::string& repository_cache, const std::string& name) {
  return Join(repository_cache, name.empty() ? "index.yaml" : name + "-index.yaml");
}

std::string ChartsFilePath(const std::string& repository_cache, const std::string& name) {
  return Join(repository_cache, name + "-charts.txt");
}

}  // namespace zx::helm
