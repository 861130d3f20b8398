#pragma once

// The menu plugin's side that the tray plugin uses: tray menus are menu resources of the page,
// and one menu plugin serves both for a scope.

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "zx/desktop/plugins/core_plugins.h"

namespace zx::desktop::internal {

class MenuNode;
class MenuPlugin;

// The menu plugin of a scope, made on first use and shared while it lives.
std::shared_ptr<MenuPlugin> MenusFor(const std::shared_ptr<PathScope>& scope, PageEventSink sink);

// The menu of a [rid, kind] argument of the page (null gives none).
Result<std::shared_ptr<MenuNode>> MenuRef(MenuPlugin& menus, const boost::json::value* v,
                                          const std::string& owner, std::string_view command);

// A popup menu widget for `menu` (main thread only).
GtkWidget* BuildPopup(MenuPlugin& menus, const std::shared_ptr<MenuNode>& menu,
                      const zx::app::AppHandle& app);

}  // namespace zx::desktop::internal
