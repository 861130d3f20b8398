#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zx/base/result.h"

namespace zephranox::config {

// Every folder and file the service keeps, worked out once at start from the environment and
// the user record, and handed to each package. No package works out a location itself; tests
// hand in a Paths under a temporary folder.
struct Paths {
  // The home folder: HOME, else the user record's home folder; empty when neither names one.
  // Then the settings file, the uploads folder and the default kubeconfig are empty too, and
  // their users report "$HOME is not defined" (or skip, for the settings file).
  std::string Home;
  // The settings folder: CONFIG when it is set (used as it is), else <Home>/.zephranox
  // (".zephranox" in the working folder without a home).
  std::string SettingsDir;
  // True when CONFIG named the settings folder: it is used as it is and never created.
  bool SettingsDirFromEnv = false;
  // <Home>/.zephranox/settings.json: under the home folder whatever CONFIG says.
  std::string SettingsFile;
  // <SettingsDir>/workspace.json and <SettingsDir>/watcher.yaml.
  std::string WorkspaceFile;
  std::string WatcherFile;
  // The uploaded kubeconfigs: <Home>/.zephranox/kubeconfig (mode 0700).
  std::string UploadsDir;
  // The folder of the default kubeconfig, <Home>/.kube (HOME first, as kubectl reads it, so a
  // temporary HOME never reaches the user's own kubeconfig), and the default kubeconfig in it.
  std::string KubeHome;
  std::string DefaultKubeconfig;
  // The application-data folder (macOS: ~/Library/Application Support/Zephranox; elsewhere
  // XDG_DATA_HOME, else ~/.local/share, followed by "zephranox") and the search indexes
  // (<data>/Zephranox/indices on every system: ~/Library/Application Support/Zephranox/indices
  // on macOS, $XDG_DATA_HOME/Zephranox/indices elsewhere).
  std::string AppDataDir;
  std::string SearchIndexDir;
  // The user's cache folder (XDG_CACHE_HOME when set; else ~/Library/Caches on macOS and
  // ~/.cache elsewhere), the scanner's database folder (<cache>/zephranox/db) and the folder of
  // the Helm repositories and chart cache that the add-on managers share
  // (<cache>/zephranox/helm-addons).
  std::string CacheDir;
  std::string ScannerDbDir;
  std::string HelmAddonDir;
};

// Reads one environment variable at each use (the add-on overrides: PROMETHEUS_*, OPENCOST_*,
// TRIVY_*). Handed to the features like Paths; tests give a fixed map instead of calling setenv.
class EnvReader {
 public:
  using Lookup = std::function<std::optional<std::string>(std::string_view)>;
  // The process environment.
  EnvReader();
  explicit EnvReader(Lookup lookup) : lookup_(std::move(lookup)) {}
  // A fixed set of variables.
  static EnvReader FromMap(std::map<std::string, std::string> vars);

  // The value, none when unset.
  std::optional<std::string> Get(std::string_view name) const { return lookup_(name); }
  // The value, or `fallback` when unset or empty.
  std::string GetOr(std::string_view name, std::string fallback) const;
  // A whole number of milliseconds, or `fallback` when unset, empty or not a number.
  std::chrono::milliseconds GetMillis(std::string_view name,
                                      std::chrono::milliseconds fallback) const;

 private:
  Lookup lookup_;
};

// The user record's home folder, empty when there is none.
std::string UserRecordHome();

// Works out every path from `env` (HOME, CONFIG, XDG_DATA_HOME, XDG_CACHE_HOME) and
// `user_home` (the user record's home folder). Creates nothing.
Paths ResolvePaths(const EnvReader& env, const std::string& user_home);
// The same for this process.
Paths ResolvePaths();

}  // namespace zephranox::config
