#pragma once

// The menu model that the page edits by rid: menus, their items and submenus, with the
// predefined items and the accelerator texts they carry. GTK widgets are built from it by the
// menu plugin.

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "zx/desktop/plugins/core_plugins.h"

namespace zx::desktop::internal {

enum class Kind { kMenu, kMenuItem, kPredefined, kCheck, kIcon, kSubmenu };

// The page's name of a kind ("Menu", "MenuItem", …), and the kind of a name.
std::string_view KindName(Kind k);
std::optional<Kind> KindFrom(std::string_view s);

// The predefined items: their text and shortcut. The macOS-only ones are kept in the model but
// not shown in GTK menus.
struct Predefined {
  std::string_view name;
  std::string_view text;
  std::string_view accelerator;
  bool shown;
};
// The predefined item of a name, null for an unknown one.
const Predefined* FindPredefined(std::string_view name);

struct Accelerator {
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
};

// "CmdOrCtrl+Shift+K", "Alt+F4", "Ctrl+Plus": modifiers, then one key.
Result<Accelerator> ParseAccelerator(std::string_view text);

class MenuNode : public Resource {
 public:
  Kind kind = Kind::kMenuItem;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::shared_ptr<ImageResource> icon;
  std::string predefined;     // Predefined: its name
  boost::json::object about;  // Predefined "About": {name, version, comments, copyright, website}
  std::vector<std::shared_ptr<MenuNode>> items;  // Menu and Submenu
  std::uint64_t rid = 0;
  std::string owner;
  std::optional<std::uint64_t> handler;

  bool container() const { return kind == Kind::kMenu || kind == Kind::kSubmenu; }
  // True when `other` is this node or somewhere below it.
  bool Holds(const MenuNode* other) const {
    if (other == this) return true;
    for (const auto& i : items) {
      if (i->Holds(other)) return true;
    }
    return false;
  }
  const MenuNode* Find(std::string_view want) const {
    for (const auto& i : items) {
      if (i->id == want) return i.get();
      if (const MenuNode* f = i->Find(want)) return f;
    }
    return nullptr;
  }
};

// [rid, id] and [rid, id, kind] of a node, as the page gets them.
boost::json::value Pair(const MenuNode& n);
boost::json::value Triple(const MenuNode& n);

}  // namespace zx::desktop::internal
