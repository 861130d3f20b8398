#include "pkg/config/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zephranox::config {

EnvReader::EnvReader()
    : lookup_([](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      }) {}

EnvReader EnvReader::FromMap(std::map<std::string, std::string> vars) {
  return EnvReader([vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

std::string EnvReader::GetOr(std::string_view name, std::string fallback) const {
  auto v = Get(name);
  if (!v || v->empty()) return fallback;
  return *v;
}

std::string UserRecordHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  return "";
}

zx::Result<Paths> ResolvePaths(const EnvReader& env, const std::string& user_home) {
  Paths p;
  p.Home = env.GetOr("HOME", user_home);
  if (p.Home.empty()) return zx::Error("$HOME is not defined");
  const std::string kube_owner = user_home.empty() ? p.Home : user_home;

  const std::string dot = p.Home + "/.zephranox";
  p.SettingsDir = env.GetOr("CONFIG", dot);
  p.SettingsFile = dot + "/settings.json";
  p.WorkspaceFile = p.SettingsDir + "/workspace.json";
  p.WatcherFile = p.SettingsDir + "/watcher.yaml";
  p.UploadsDir = dot + "/kubeconfig";
  p.KubeHome = kube_owner + "/.kube";
  p.DefaultKubeconfig = p.KubeHome + "/config";

#ifdef __APPLE__
  p.AppDataDir = p.Home + "/Library/Application Support/Zephranox";
  const std::string cache_default = p.Home + "/Library/Caches";
#else
  p.AppDataDir = env.GetOr("XDG_DATA_HOME", p.Home + "/.local/share") + "/zephranox";
  const std::string cache_default = p.Home + "/.cache";
#endif
  p.SearchIndexDir = p.AppDataDir + "/indices";
  p.CacheDir = env.GetOr("XDG_CACHE_HOME", cache_default);
  p.ScannerDbDir = p.CacheDir + "/zephranox/db";
  p.HelmAddonDir = p.CacheDir + "/zephranox/helm-addons";
  return p;
}

zx::Result<Paths> ResolvePaths() { return ResolvePaths(EnvReader(), UserRecordHome()); }

}  // namespace zephranox::config
