#pragma once

// The plugins that the grant names. Each factory gives one plugin; they share nothing but the
// application handle that every invocation carries.

#include <memory>
#include <string>
#include <vector>

#include "zx/desktop/config.h"
#include "zx/desktop/plugins/plugin.h"
#include "zx/desktop/scopes.h"

namespace zx::desktop {

std::shared_ptr<Plugin> MakeHttpPlugin();
std::shared_ptr<Plugin> MakeCorsFetchPlugin();
std::shared_ptr<Plugin> MakeFsPlugin(std::shared_ptr<PathScope> scope);
std::shared_ptr<Plugin> MakePathPlugin(BaseFolders folders, std::string identifier);
std::shared_ptr<Plugin> MakeDialogPlugin(std::shared_ptr<PathScope> scope);
std::shared_ptr<Plugin> MakeProcessPlugin();
std::shared_ptr<Plugin> MakeShellPlugin();
std::shared_ptr<Plugin> MakeOsPlugin();
std::shared_ptr<Plugin> MakeLogPlugin();
std::shared_ptr<Plugin> MakeAutostartPlugin(std::string autostart_file);
std::shared_ptr<Plugin> MakeDeepLinkPlugin();
std::shared_ptr<Plugin> MakeAppPlugin(const BuiltInConfig& config);
std::shared_ptr<Plugin> MakeWindowPlugin(const BuiltInConfig& config);
std::shared_ptr<Plugin> MakeEventPlugin();
std::shared_ptr<Plugin> MakeWebSocketPlugin();

struct UpdaterOptions {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  SemVer current_version;
  std::string target = "linux-x86_64";
  std::string install_path;  // the file that an installed update replaces
  std::string tls_ca_file;   // tests only
};
// The configuration's updater settings, with the test overrides of the environment:
// ZEPHRANOX_UPDATER_ENDPOINT, ZEPHRANOX_UPDATER_PUBKEY, ZEPHRANOX_UPDATER_CA_FILE and
// ZEPHRANOX_UPDATER_INSTALL_PATH.
UpdaterOptions UpdaterOptionsFromConfig(const BuiltInConfig& config);
std::shared_ptr<Plugin> MakeUpdaterPlugin(UpdaterOptions options);

// The user's autostart entry: $XDG_CONFIG_HOME/autostart/zephranox.desktop (~/.config/...).
std::string DefaultAutostartFile();

}  // namespace zx::desktop
