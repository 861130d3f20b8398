/*
 * Works out where the service keeps its files, from a variable lookup and a fallback home folder.
 * The lookup is a stored function, so the same path rules run on the process environment or on a
 * fixed map. The home folder is settled first because most defaults hang from it; a location that
 * has neither a home folder nor an overriding variable stays empty.
 */
#include "pkg/config/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zephranox::config {

EnvReader::EnvReader()
    : lookup_([](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, hence the copy.
        // A variable set to nothing comes back as an empty text, not as unset.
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

std::chrono::milliseconds EnvReader::GetMillis(std::string_view name,
                                               std::chrono::milliseconds fallback) const {
  auto v = Get(name);
  if (!v || v->empty()) return fallback;
  char* end = nullptr;
  const long long ms = std::strtoll(v->c_str(), &end, 10);
  // The whole text must be a number that is not negative: "250" gives 250 ms, while "250ms" and
  // "-5" give the fallback.
  if (end == v->c_str() || *end != '\0' || ms < 0) return fallback;
  return std::chrono::milliseconds(ms);
}

std::string UserRecordHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no figure to offer, so a fixed size stands in.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no record, so both are checked. The
  // folder's text lies in the local buffer and is copied into the returned string before that
  // buffer goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  return "";
}

Paths ResolvePaths(const EnvReader& env, const std::string& user_home) {
  Paths p;
  p.Home = env.GetOr("HOME", user_home);
  const bool home = !p.Home.empty();

  const std::string dot = home ? p.Home + "/.zephranox" : ".zephranox";
  p.SettingsDir = env.GetOr("CONFIG", dot);
  p.SettingsDirFromEnv = p.SettingsDir != dot;
  p.WorkspaceFile = p.SettingsDir + "/workspace.json";
  p.WatcherFile = p.SettingsDir + "/watcher.yaml";
  // Without a home folder these stay empty instead of turning into paths under the root such as
  // "/.kube".
  if (home) {
    p.SettingsFile = dot + "/settings.json";
    p.UploadsDir = dot + "/kubeconfig";
    p.KubeHome = p.Home + "/.kube";
    p.DefaultKubeconfig = p.KubeHome + "/config";
  }

#ifdef __APPLE__
  const std::string data_default = home ? p.Home + "/Library/Application Support" : "";
  const std::string cache_default = home ? p.Home + "/Library/Caches" : "";
  const std::string data = data_default;
  const std::string app = "Zephranox";
#else
  const std::string data = env.GetOr("XDG_DATA_HOME", home ? p.Home + "/.local/share" : "");
  const std::string cache_default = home ? p.Home + "/.cache" : "";
  const std::string app = "zephranox";
#endif
  // The data folder can be known without a home folder, when XDG_DATA_HOME is set. The Apple
  // branch does not read that variable.
  if (!data.empty()) {
    p.AppDataDir = data + "/" + app;
    // The search indexes keep the product's own spelling of the folder on every system.
    p.SearchIndexDir = data + "/Zephranox/indices";
  }
  // Unlike the data folder, the cache folder follows its XDG variable on macOS as well.
  p.CacheDir = env.GetOr("XDG_CACHE_HOME", cache_default);
  if (!p.CacheDir.empty()) {
    p.ScannerDbDir = p.CacheDir + "/zephranox/db";
    p.HelmAddonDir = p.CacheDir + "/zephranox/helm-addons";
  }
  return p;
}

Paths ResolvePaths() { return ResolvePaths(EnvReader(), UserRecordHome()); }

}  // namespace zephranox::config
