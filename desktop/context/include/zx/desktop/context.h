#pragma once

// The built-in application context: the configuration's windows, the embedded front-end, the
// page initialisation scripts, the permission authority in front of every "plugin:" command and
// the plugins. One call installs all of it into the application builder.

#include <memory>
#include <string>
#include <vector>

#include "zx/app/app.h"
#include "zx/desktop/config.h"
#include "zx/desktop/grant.h"
#include "zx/desktop/plugins/plugin.h"
#include "zx/desktop/scopes.h"

namespace zx::desktop {

struct ContextOptions {
  // The application's own commands (names without "plugin:"). They answer only the
  // application's own pages.
  zx::app::InvokeHandler app_commands;
};

// The built context: authority and plugins, shared by every page.
struct BuiltInContext {
  std::shared_ptr<Authority> authority;
  std::map<std::string, std::shared_ptr<Plugin>> plugins;  // by plugin name
  std::vector<std::string> init_scripts;                   // in page order
  std::shared_ptr<PathScope> path_scope;                   // the file-system plugin's scope
};

// Builds the context (manifests, grant, authority, plugins) for the current user.
Result<std::shared_ptr<BuiltInContext>> BuildBuiltInContext();

// The invoke handler: refuses calls from pages that are not the application's own, decides every
// "plugin:" command with the authority and hands it to its plugin, and gives every other name
// to `app_commands`.
zx::app::InvokeHandler MakeInvokeHandler(std::shared_ptr<BuiltInContext> context,
                                         zx::app::InvokeHandler app_commands);

// The framework's window record of a configured window.
zx::app::WindowConfig ToWindowConfig(const WindowRecord& w);

// The default window icon: the pixels of the app's icon at 128 px, rendered from its SVG.
Result<zx::app::Icon> DefaultWindowIcon();

// For the page load of an own window: when a page starts loading (a reload, a navigation), the
// open files, line readers and watches of the page before it are closed.
zx::app::PageLoadHandler ReleaseResourcesOnPageLoad();

// Files and folders dropped onto the window "main" are allowed in `scope` from then on (a folder
// with everything below it); drops onto other windows allow nothing.
zx::app::DragDropHandler MakeDropAllowances(std::shared_ptr<PathScope> scope);

// Sets the identifier, name and version, the two windows, the embedded front-end, the 13 page
// initialisation scripts, the invoke handler, the default window icon and the dropped-file
// allowances on `builder`.
Status InstallBuiltInContext(zx::app::AppBuilder& builder, ContextOptions options);

// Called once the application exists (in the setup hook): deep links handed over by a later
// launch reach the pages as the event "deep-link://new-url" with the list of addresses.
void AttachBuiltInContext(const zx::app::AppHandle& app);

}  // namespace zx::desktop
