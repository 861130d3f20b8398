// The menu plugin ("plugin:menu|…"): menus and their items are a model that the page edits by
// rid (menu_node.h); window menu bars, popups and tray menus are GTK widgets built from it.
#include "menu_plugin.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <vector>

#include <boost/json.hpp>

#include "core_support.h"
#include "menu_node.h"

namespace zx::desktop {
namespace internal {

namespace json = boost::json;

// Turns page commands into edits of a tree of MenuNode, and turns that tree into GTK menu bars and
// popups. A command goes from Handle through Dispatch, which finds the named node, to one method
// of the table. The editing methods end in Refresh, which rebuilds the attached menu bars from the
// model instead of patching widgets. In the other direction, an activated widget reaches
// OnActivate, which either runs a predefined action or sends an event to the page that owns the
// node. One recursive mutex covers both directions, and app_ has to be set before widgets are
// built, because each link copies it.
class MenuPlugin;

// What an activated GTK item needs to find its node again.
struct ItemLink {
  // Not owned: the plugin has to outlive the widgets that carry this link.
  MenuPlugin* plugin;
  // Weak, so that a widget does not keep a removed node alive; once the node is gone, activating
  // the widget does nothing.
  std::weak_ptr<MenuNode> node;
  // The label of the window the widget was built for; BuildPopup leaves it empty.
  std::string window;
  // A copy from build time, so the callback does not depend on app_, which later commands replace.
  zx::app::AppHandle app;
};

class MenuPlugin : public Plugin {
 public:
  MenuPlugin(std::shared_ptr<PathScope> scope, PageEventSink sink)
      : scope_(std::move(scope)), sink_(std::move(sink)) {}
  std::string_view name() const override { return "menu"; }

  // False means only that the command name is unknown. A command that fails still counts as
  // handled: its error goes to the page through Answer. The lock is held from before the lookup of
  // the node until the answer is given.
  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    const Entry* entry = FindCommand(kCommands, command);
    if (!entry) return false;
    std::lock_guard lock(mu_);
    Answer(inv, Dispatch(*entry, inv));
    return true;
  }

  // Looks up a menu or item of the page by rid (and kind, when given).
  Result<std::shared_ptr<MenuNode>> Node(const json::object& a, std::string_view command,
                                         const std::string& owner, std::string_view key = "rid") {
    auto rid = WholeArg(a, key);
    if (!rid) return InvalidArgs(key, command);
    auto node = ResourceTable::Shared().Get<MenuNode>(owner, *rid);
    if (!node) return Error("resource not found");
    // The kind is compared only when it is given and the node is named by "rid". An unknown kind
    // name gives an empty optional, which equals no kind, so it is refused just like a wrong one.
    if (const auto* k = Arg(a, "kind"); k && key == "rid") {
      if (!k->is_string() || KindFrom(k->as_string()) != node->kind)
        return InvalidArgs("kind", command);
    }
    return node;
  }

 private:
  // One call of a command: the invocation, its arguments, the page, and the menu or item that
  // the call names by rid (for the commands on one).
  struct Call {
    // The members up to the owner are views and references, so a Call must not be kept after
    // Dispatch returns.
    std::string_view command;
    zx::app::Invocation& inv;
    const json::object& args;
    const std::string& owner;
    // Null for entries with on_node false; the others may dereference it without a check.
    std::shared_ptr<MenuNode> node;
  };
  using Run = Result<json::value> (MenuPlugin::*)(const Call&);
  struct Entry {
    std::string_view name;
    bool on_node;  // the call names a menu or item by rid (and kind), looked up first
    Run run;
  };
  // The size is written here and at the definition, and both must change when a command is added.
  // Too many entries do not compile, while too few leave entries with an empty name and a null
  // method.
  static const std::array<Entry, 22> kCommands;

  Result<json::value> Dispatch(const Entry& entry, zx::app::Invocation& inv) {
    // Kept for Refresh, Attach and Popup, which use the app of the current command.
    app_ = inv.app();
    // Brace initialisation of an aggregate extends the life of temporaries bound to its reference
    // members, so the owner stays valid until the end of Dispatch even if it is returned by value.
    Call call{entry.name, inv, inv.args(), Owner(inv), nullptr};
    if (entry.on_node) {
      auto node = Node(call.args, call.command, call.owner);
      if (!node) return node.error();
      call.node = std::move(*node);
    }
    return (this->*entry.run)(call);
  }

  // The common end of the editing commands: the menu bars follow the model, and the page gets
  // null.
  Result<json::value> Changed() {
    Refresh();
    return json::value(nullptr);
  }

  Result<json::value> New(const Call& c) {
    auto kind = KindFrom(StringArg(c.args, "kind"));
    if (!kind) return InvalidArgs("kind", c.command);
    json::object options;
    // Copied because a handler given beside the options is merged in below. A handler inside the
    // options wins over the outer one.
    if (const auto* o = ObjectArg(c.args, "options")) options = *o;
    if (!options.contains("handler") && Arg(c.args, "handler"))
      options["handler"] = *Arg(c.args, "handler");
    auto node = Make(*kind, options, c.owner, c.command);
    if (!node) return node.error();
    return Pair(**node);
  }

  Result<json::value> CreateDefault(const Call& c) { return Pair(*MakeDefault(c.owner)); }

  // macOS application menus only: the menu is looked up, nothing else happens.
  Result<json::value> MacOnly(const Call&) { return json::value(nullptr); }

  // The position is the current item count, so the new items come after the existing ones.
  Result<json::value> Append(const Call& c) {
    if (!c.node->container()) return InvalidArgs("kind", c.command);
    return AddItems(c, c.node->items.size());
  }

  Result<json::value> Prepend(const Call& c) {
    if (!c.node->container()) return InvalidArgs("kind", c.command);
    return AddItems(c, 0);
  }

  Result<json::value> Insert(const Call& c) {
    if (!c.node->container()) return InvalidArgs("kind", c.command);
    auto pos = WholeArg(c.args, "position");
    if (!pos) return InvalidArgs("position", c.command);
    // A position past the end appends: 9 in a menu of 3 items becomes 3.
    return AddItems(c, std::min<std::size_t>(*pos, c.node->items.size()));
  }

  // Shared by Append, Prepend and Insert, which have checked that the node is a container and that
  // `at` is at most its item count. The items are all resolved before the first is inserted, so an
  // error leaves the menu's list as it was.
  Result<json::value> AddItems(const Call& c, std::size_t at) {
    MenuNode& n = *c.node;
    std::vector<std::shared_ptr<MenuNode>> add;
    const json::value* items = Arg(c.args, "items");
    if (!items) return InvalidArgs("items", c.command);
    // One item ([rid, kind] or options) or a list of them.
    json::array list;
    // A leading number marks a single reference: [7, "MenuItem"] is wrapped into a list of one,
    // while [[7, "MenuItem"], {"text": "A"}] is already a list of two. An empty array is an empty
    // list and adds nothing.
    if (items->is_array() && !items->as_array().empty() && items->as_array()[0].is_number()) {
      list.push_back(*items);
    } else if (items->is_array()) {
      list = items->as_array();
    } else {
      list.push_back(*items);
    }
    for (const auto& i : list) {
      auto item = ItemFrom(i, c.owner, c.command);
      if (!item) return item.error();
      // Holds keeps the tree free of cycles, including a submenu added to itself. With a cycle,
      // the recursion in Find, Holds and BuildShell would not end. A top-level Menu is never
      // accepted as an item.
      if ((*item)->kind == Kind::kMenu || (*item)->Holds(&n))
        return Error("a menu cannot hold " + std::string(KindName((*item)->kind)) + " " +
                     (*item)->id + " there");
      add.push_back(*item);
    }
    // A range insert keeps the given order, also when prepending: A, B put before C gives A, B, C.
    n.items.insert(n.items.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
    return Changed();
  }

  Result<json::value> Remove(const Call& c) {
    MenuNode& n = *c.node;
    if (!n.container()) return InvalidArgs("kind", c.command);
    const json::value* item = Arg(c.args, "item");
    if (!item || !item->is_array() || item->as_array().empty())
      return InvalidArgs("item", c.command);
    // Only the rid is passed on, so a kind in the page's reference is not compared here.
    json::object ref{{"rid", item->as_array()[0]}};
    auto target = Node(ref, c.command, c.owner);
    if (!target) return target.error();
    // Looks at direct children only, by node identity. If the same node was added twice, its first
    // place is the one removed.
    auto it = std::find(n.items.begin(), n.items.end(), *target);
    if (it == n.items.end()) return Error("the item is not in the menu");
    n.items.erase(it);
    return Changed();
  }

  // Unlike Insert, a position past the end is not clamped: it removes nothing and answers null.
  Result<json::value> RemoveAt(const Call& c) {
    MenuNode& n = *c.node;
    if (!n.container()) return InvalidArgs("kind", c.command);
    auto pos = WholeArg(c.args, "position");
    if (!pos) return InvalidArgs("position", c.command);
    if (*pos >= n.items.size()) return json::value(nullptr);
    // Holds the node through the erase, since the list may have had the last reference and the
    // answer still reads it.
    auto removed = n.items[*pos];
    n.items.erase(n.items.begin() + static_cast<std::ptrdiff_t>(*pos));
    // Not Changed, because the answer is the removed item and not null.
    Refresh();
    return Triple(*removed);
  }

  Result<json::value> Items(const Call& c) {
    if (!c.node->container()) return InvalidArgs("kind", c.command);
    json::array out;
    for (const auto& i : c.node->items) out.push_back(Triple(*i));
    return json::value(std::move(out));
  }

  // Searches submenus too, depth first: an item is tested, then everything below it, then its next
  // sibling. Ids are not checked for duplicates, so the first match in that order is the answer.
  Result<json::value> Get(const Call& c) {
    if (!c.node->container()) return InvalidArgs("kind", c.command);
    const MenuNode* found = c.node->Find(StringArg(c.args, "id"));
    return found ? Triple(*found) : json::value(nullptr);
  }

  Result<json::value> PopupCommand(const Call& c) {
    if (!c.node->container()) return InvalidArgs("kind", c.command);
    std::string window = StringArg(c.args, "window");
    // Without a window argument the popup opens in the window that made the call.
    if (window.empty()) window = c.inv.caller().window_label;
    return Popup(c.node, window, ObjectArg(c.args, "at"));
  }

  // No application menu bar here: the menu goes into every window.
  Result<json::value> SetAsAppMenu(const Call& c) {
    if (c.node->kind != Kind::kMenu) return InvalidArgs("kind", c.command);
    // Read before it is overwritten, because the answer is the menu that was set before.
    std::shared_ptr<MenuNode> previous = app_menu_;
    app_menu_ = c.node;
    for (const auto& label : app_.WindowLabels()) {
      // Stops at the first window that fails; windows handled before it keep the new menu.
      if (auto s = Attach(label, c.node); !s) return s.error();
    }
    return previous ? Pair(*previous) : json::value(nullptr);
  }

  Result<json::value> SetAsWindowMenu(const Call& c) {
    if (c.node->kind != Kind::kMenu) return InvalidArgs("kind", c.command);
    std::shared_ptr<MenuNode> previous;
    std::string window = StringArg(c.args, "window");
    if (window.empty()) window = c.inv.caller().window_label;
    // Has to come before Attach, which overwrites the menu stored for the window.
    if (auto it = window_menus_.find(window); it != window_menus_.end()) previous = it->second.menu;
    if (auto s = Attach(window, c.node); !s) return s.error();
    return previous ? Pair(*previous) : json::value(nullptr);
  }

  Result<json::value> Text(const Call& c) { return json::value(c.node->text); }

  Result<json::value> SetText(const Call& c) {
    const auto* t = Arg(c.args, "text");
    if (!t || !t->is_string()) return InvalidArgs("text", c.command);
    c.node->text = std::string(t->as_string());
    return Changed();
  }

  Result<json::value> IsEnabled(const Call& c) { return json::value(c.node->enabled); }

  Result<json::value> SetEnabled(const Call& c) {
    auto e = BoolArg(c.args, "enabled");
    if (!e) return InvalidArgs("enabled", c.command);
    c.node->enabled = *e;
    return Changed();
  }

  // An empty text removes the shortcut. Any other text must parse before it is stored, so a
  // refused one leaves the old shortcut in place.
  Result<json::value> SetAccelerator(const Call& c) {
    std::string acc = StringArg(c.args, "accelerator");
    if (!acc.empty()) {
      if (auto p = ParseAccelerator(acc); !p) return p.error();
    }
    c.node->accelerator = acc;
    return Changed();
  }

  Result<json::value> IsChecked(const Call& c) {
    if (c.node->kind != Kind::kCheck) return InvalidArgs("kind", c.command);
    return json::value(c.node->checked);
  }

  // The rebuilt check item takes its state from the model. This sends no menu event to the page,
  // unlike a click.
  Result<json::value> SetChecked(const Call& c) {
    if (c.node->kind != Kind::kCheck) return InvalidArgs("kind", c.command);
    auto checked = BoolArg(c.args, "checked");
    if (!checked) return InvalidArgs("checked", c.command);
    c.node->checked = *checked;
    return Changed();
  }

  Result<json::value> SetIcon(const Call& c) {
    if (c.node->kind != Kind::kIcon) return InvalidArgs("kind", c.command);
    auto icon = ImageFrom(Arg(c.args, "icon"), c.owner, scope_.get());
    if (!icon) return icon.error();
    // Replaced only after the new image was read, so a failure keeps the old icon.
    c.node->icon = *icon;
    return Changed();
  }

  std::string NewId() { return "zx-menu-" + std::to_string(next_id_++); }

  // Builds and validates a node from page options, and with ItemFrom its whole subtree, since each
  // nested item may be made here in turn. The node enters the resource table as the last step, so
  // an error on the way leaves no rid for it.
  Result<std::shared_ptr<MenuNode>> Make(Kind kind, const json::object& o, const std::string& owner,
                                         std::string_view command) {
    auto n = std::make_shared<MenuNode>();
    n->kind = kind;
    n->owner = owner;
    n->id = StringArg(o, "id");
    // Ids are never empty: without one from the page the node gets the next number, such as
    // "zx-menu-1".
    if (n->id.empty()) n->id = NewId();
    n->text = StringArg(o, "text");
    if (auto e = BoolArg(o, "enabled")) n->enabled = *e;
    if (auto c = BoolArg(o, "checked")) n->checked = *c;
    if (auto h = WholeArg(o, "handler")) n->handler = *h;
    n->accelerator = StringArg(o, "accelerator");
    if (!n->accelerator.empty()) {
      if (auto p = ParseAccelerator(n->accelerator); !p) return p.error();
    }
    if (kind == Kind::kIcon) {
      auto icon = ImageFrom(Arg(o, "icon"), owner, scope_.get());
      if (!icon) return icon.error();
      n->icon = *icon;
    }
    if (kind == Kind::kPredefined) {
      // "item": "Copy", or {"About": {...}}.
      const json::value* item = Arg(o, "item");
      std::string name;
      if (item && item->is_string()) {
        name = std::string(item->as_string());
      } else if (item && item->is_object() && item->as_object().size() == 1) {
        // An object with more or fewer than one key leaves the name empty, so the lookup below
        // decides about it.
        name = std::string(item->as_object().begin()->key());
        if (const auto& m = item->as_object().begin()->value(); m.is_object())
          n->about = m.as_object();
      }
      const Predefined* p = FindPredefined(name);
      if (!p) return InvalidArgs("item", command);
      n->predefined = std::string(p->name);
      // Text and accelerator from the page win; the predefined ones only fill gaps.
      if (n->text.empty()) n->text = std::string(p->text);
      if (n->accelerator.empty()) n->accelerator = std::string(p->accelerator);
    }
    if (n->container()) {
      if (const auto* items = Arg(o, "items")) {
        if (!items->is_array()) return InvalidArgs("items", command);
        for (const auto& i : items->as_array()) {
          auto item = ItemFrom(i, owner, command);
          if (!item) return item.error();
          // No cycle check is needed here, unlike in AddItems: the node is new, so no existing
          // item can hold it.
          if ((*item)->kind == Kind::kMenu) return InvalidArgs("items", command);
          n->items.push_back(*item);
        }
      }
    }
    n->rid = ResourceTable::Shared().Add(owner, n);
    return n;
  }

  // An item argument: [rid, kind] of an existing item, or the options of a new one.
  Result<std::shared_ptr<MenuNode>> ItemFrom(const json::value& v, const std::string& owner,
                                             std::string_view command) {
    if (v.is_array()) {
      const auto& arr = v.as_array();
      // In this form the kind is required, and Node compares it with the node's own kind.
      if (arr.size() < 2 || !arr[1].is_string()) return InvalidArgs("items", command);
      json::object ref{{"rid", arr[0]}, {"kind", arr[1]}};
      return Node(ref, command, owner);
    }
    if (!v.is_object()) return InvalidArgs("items", command);
    const auto& o = v.as_object();
    // The kind follows from which keys are present, and the first match wins: {"checked": true,
    // "icon": …} becomes a check item, and {"items": []} an empty submenu. The values play no part
    // in the choice.
    Kind k = o.contains("item")      ? Kind::kPredefined
             : o.contains("items")   ? Kind::kSubmenu
             : o.contains("checked") ? Kind::kCheck
             : o.contains("icon")    ? Kind::kIcon
                                     : Kind::kMenuItem;
    return Make(k, o, owner, command);
  }

  // Results of Make are dereferenced unchecked, so the names used here must be known to
  // FindPredefined. Each call makes a node of its own: the two CloseWindow items have different
  // rids and ids.
  std::shared_ptr<MenuNode> MakeDefault(const std::string& owner) {
    auto pre = [&](std::string_view name) {
      return *Make(Kind::kPredefined, json::object{{"item", json::string(name)}}, owner, "new");
    };
    auto sub = [&](std::string_view text, std::vector<std::shared_ptr<MenuNode>> items) {
      auto s = *Make(Kind::kSubmenu, json::object{{"text", json::string(text)}}, owner, "new");
      s->items = std::move(items);
      return s;
    };
    auto menu = *Make(Kind::kMenu, json::object{}, owner, "new");
    menu->items = {
        sub("File", {pre("CloseWindow"), pre("Quit")}),
        sub("Edit", {pre("Undo"), pre("Redo"), pre("Separator"), pre("Cut"), pre("Copy"),
                     pre("Paste"), pre("Separator"), pre("SelectAll")}),
        sub("View", {pre("Fullscreen")}),
        sub("Window", {pre("Minimize"), pre("Maximize"), pre("Separator"), pre("CloseWindow")}),
        sub("Help", {pre("About")}),
    };
    return menu;
  }

  // ---- GTK

  static bool HaveDisplay() { return gdk_display_get_default() != nullptr; }

  // Recurses with BuildItem over the whole tree. Callers set building_ around it so that
  // activations during the build are ignored. `accel` is null for popups, whose shortcuts are then
  // shown but not active.
  GtkWidget* BuildShell(const std::shared_ptr<MenuNode>& menu, bool bar, GtkAccelGroup* accel,
                        const std::string& window) {
    GtkWidget* shell = bar ? gtk_menu_bar_new() : gtk_menu_new();
    if (!bar && accel) gtk_menu_set_accel_group(GTK_MENU(shell), accel);
    for (const auto& item : menu->items) {
      // Null stands for a predefined item that is not shown here; it is left out without a gap.
      if (GtkWidget* w = BuildItem(item, accel, window))
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
    }
    return shell;
  }

  GtkWidget* BuildItem(const std::shared_ptr<MenuNode>& n, GtkAccelGroup* accel,
                       const std::string& window) {
    GtkWidget* w = nullptr;
    GtkWidget* label_owner = nullptr;  // the widget whose child is the accel label
    switch (n->kind) {
      case Kind::kPredefined: {
        const Predefined* p = FindPredefined(n->predefined);
        if (!p || !p->shown) return nullptr;
        // Returns early: a separator needs no sensitivity, shortcut or activation link.
        if (n->predefined == "Separator") return gtk_separator_menu_item_new();
        w = label_owner = gtk_menu_item_new_with_label(n->text.c_str());
        break;
      }
      case Kind::kMenu:
      case Kind::kSubmenu:
        w = gtk_menu_item_new_with_label(n->text.c_str());
        // The same accelerator group goes down the tree, so shortcuts of nested items work in the
        // window as well.
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), BuildShell(n, false, accel, window));
        break;
      case Kind::kCheck:
        w = label_owner = gtk_check_menu_item_new_with_label(n->text.c_str());
        // GTK emits "activate" when this changes the state. OnActivate is connected further down,
        // so it does not see this one.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), n->checked);
        break;
      case Kind::kIcon: {
        // The child is a box and not an accel label, so label_owner stays null and a popup shows
        // no shortcut for icon items.
        w = gtk_menu_item_new();
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        if (n->icon) {
          auto pb = ToPixbuf(*n->icon, 16);
          // The image takes its own reference, so the pixbuf handle may end with this block.
          gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(pb.get()));
        }
        gtk_container_add(GTK_CONTAINER(box), gtk_label_new(n->text.c_str()));
        gtk_container_add(GTK_CONTAINER(w), box);
        break;
      }
      case Kind::kMenuItem:
        w = label_owner = gtk_menu_item_new_with_label(n->text.c_str());
        break;
    }
    gtk_widget_set_sensitive(w, n->enabled);
    if (!n->accelerator.empty()) {
      if (auto acc = ParseAccelerator(n->accelerator)) {
        // With a group, the key is bound for the window and GTK shows it in the label. Without
        // one, only the label is set, so a popup does not bind the key a second time.
        if (accel) {
          gtk_widget_add_accelerator(w, "activate", accel, acc->key, acc->mods, GTK_ACCEL_VISIBLE);
        } else if (label_owner) {
          if (GtkWidget* l = gtk_bin_get_child(GTK_BIN(label_owner)); l && GTK_IS_ACCEL_LABEL(l))
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(l), acc->key, acc->mods);
        }
      }
    }
    // Containers get no link: activating them just opens their submenu.
    if (!n->container()) {
      // Owned by the signal connection: the closure's destroy function deletes it when the widget
      // goes or the handler is disconnected.
      auto* link = new ItemLink{this, n, window, app_};
      g_signal_connect_data(
          w, "activate", G_CALLBACK(&MenuPlugin::OnActivate), link,
          [](gpointer p, GClosure*) { delete static_cast<ItemLink*>(p); }, GConnectFlags(0));
    }
    return w;
  }

  // Runs from the GTK main loop, or inside a plugin call that already holds the lock, which is why
  // the mutex is recursive.
  static void OnActivate(GtkMenuItem* item, gpointer data) {
    auto* link = static_cast<ItemLink*>(data);
    MenuPlugin* self = link->plugin;
    std::lock_guard lock(self->mu_);
    if (self->building_) return;  // set_active while building the widgets
    auto node = link->node.lock();
    if (!node) return;
    if (node->kind == Kind::kCheck) {
      // GTK has already toggled the widget when this handler runs, so the model takes over the new
      // state instead of flipping its own.
      node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
    }
    if (node->kind == Kind::kPredefined) {
      // Predefined items act on their own and send no event, even when they have a handler.
      self->RunPredefined(*node, link->window, link->app);
      return;
    }
    if (!node->handler) return;
    PageEventSink sink = self->sink_ ? self->sink_ : DefaultSink(link->app);
    sink(node->owner, "menu://event/" + std::to_string(*node->handler), json::value(node->id));
  }

  // Without a window the editing and window actions do nothing, while Quit and About still work.
  // Names that match no branch are ignored.
  void RunPredefined(const MenuNode& n, const std::string& label, const zx::app::AppHandle& app) {
    zx::app::Window* window = app.GetWindow(label);
    auto* native = window ? static_cast<GtkWindow*>(window->native_window()) : nullptr;
    const std::string& p = n.predefined;
    if (p == "Copy" || p == "Cut" || p == "Paste" || p == "SelectAll" || p == "Undo" ||
        p == "Redo") {
      if (window) window->view().RunEditingCommand(p);
    } else if (p == "Minimize") {
      if (native) gtk_window_iconify(native);
    } else if (p == "Maximize") {
      if (native) {
        if (gtk_window_is_maximized(native)) {
          gtk_window_unmaximize(native);
        } else {
          gtk_window_maximize(native);
        }
      }
    } else if (p == "Fullscreen") {
      if (native) {
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(native));
        // A widget that is not realized has no GdkWindow; it counts as not fullscreen.
        if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN)) {
          gtk_window_unfullscreen(native);
        } else {
          gtk_window_fullscreen(native);
        }
      }
    } else if (p == "CloseWindow") {
      if (window) window->Close();
    } else if (p == "Quit") {
      app.Exit(0);
    } else if (p == "About") {
      GtkWidget* dialog = gtk_about_dialog_new();
      // Fields that are missing or empty are skipped, so the dialog keeps its defaults for them.
      auto set = [&](const char* key, void (*fn)(GtkAboutDialog*, const gchar*)) {
        std::string v = StringArg(n.about, key);
        if (!v.empty()) fn(GTK_ABOUT_DIALOG(dialog), v.c_str());
      };
      set("name", gtk_about_dialog_set_program_name);
      set("version", gtk_about_dialog_set_version);
      set("comments", gtk_about_dialog_set_comments);
      set("copyright", gtk_about_dialog_set_copyright);
      set("website", gtk_about_dialog_set_website);
      if (native) gtk_window_set_transient_for(GTK_WINDOW(dialog), native);
      // The dialog is shown without waiting, and any response, such as closing it, destroys it.
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(dialog);
    }
  }

  // Opens the menu and returns at once; the user's choice arrives later through OnActivate.
  Result<json::value> Popup(const std::shared_ptr<MenuNode>& menu, const std::string& label,
                            const json::object* at) {
    zx::app::Window* window = app_.GetWindow(label);
    auto* native = window ? static_cast<GtkWindow*>(window->native_window()) : nullptr;
    if (!native) return Error("window not found");
    building_ = true;
    GtkWidget* shell = BuildShell(menu, false, nullptr, label);
    building_ = false;
    // The menu has to live on after this call, so the plugin takes over its floating reference.
    // The popup before it is released here, which means one popup is kept at a time.
    popup_.reset(GTK_WIDGET(g_object_ref_sink(shell)));
    gtk_menu_attach_to_widget(GTK_MENU(shell), GTK_WIDGET(native), nullptr);
    gtk_widget_show_all(shell);
    // {x, y}, or {Logical: {x, y}} / {Physical: {x, y}}, from the top-left of the content.
    const json::object* pos = at;
    double scale = 1;
    if (pos) {
      if (const auto* l = ObjectArg(*pos, "Logical")) {
        pos = l;
      } else if (const auto* p = ObjectArg(*pos, "Physical")) {
        pos = p;
        // GTK works in logical pixels, so physical ones are divided: at scale 2, {x: 200, y: 100}
        // becomes 100, 50.
        scale = gtk_widget_get_scale_factor(GTK_WIDGET(native));
      }
    }
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(native));
    if (pos && gw) {
      auto num = [&](const char* k) {
        const auto* v = Arg(*pos, k);
        // A coordinate that is missing or not a number counts as 0.
        return v && v->is_number() ? v->to_number<double>() / scale : 0.0;
      };
      // The cast drops fractions: physical x 101 at scale 2 gives 50.5, so 50. The 1×1 rectangle
      // is an anchor, and the two north-west gravities put the menu's top-left corner on it.
      GdkRectangle rect{static_cast<int>(num("x")), static_cast<int>(num("y")), 1, 1};
      gtk_menu_popup_at_rect(GTK_MENU(shell), gw, &rect, GDK_GRAVITY_NORTH_WEST,
                             GDK_GRAVITY_NORTH_WEST, nullptr);
    } else {
      gtk_menu_popup_at_pointer(GTK_MENU(shell), nullptr);
    }
    return json::value(nullptr);
  }

  // What a window carries now; the accelerator group is kept because the next Attach must take it
  // off the window.
  struct Attached {
    std::shared_ptr<MenuNode> menu;
    GRef<GtkAccelGroup> accel;
  };

  // Builds a new bar for a window and swaps it in, both for a first menu and for a rebuild of the
  // same one.
  Status Attach(const std::string& label, const std::shared_ptr<MenuNode>& menu) {
    zx::app::Window* window = app_.GetWindow(label);
    auto* native = window ? static_cast<GtkWindow*>(window->native_window()) : nullptr;
    if (!native) return Error("window not found");
    // Taken after the window check, so an unknown label leaves no empty entry in the map.
    auto& slot = window_menus_[label];
    // A new group for each build: the old shortcuts can then be dropped as a whole, without
    // tracking single keys.
    GRef<GtkAccelGroup> accel(gtk_accel_group_new());
    building_ = true;
    GtkWidget* bar = BuildShell(menu, true, accel.get(), label);
    building_ = false;
    gtk_window_add_accel_group(native, accel.get());
    // The bar before is gone once replaced; only then its shortcuts may go.
    window->SetNativeMenuBar(bar);
    if (slot.accel) gtk_window_remove_accel_group(native, slot.accel.get());
    slot.menu = menu;
    slot.accel = std::move(accel);
    return Ok();
  }

  // Rebuilds the menu bars after a change of the model.
  void Refresh() {
    // GTK may be used only on the main thread and with a display. In other cases the edit stays in
    // the model and shows when the bars are next rebuilt. Popups and tray menus are not rebuilt
    // here.
    if (!HaveDisplay() || !app_ || !app_.IsMainThread()) return;
    // A copy, because the loop below erases entries of the map while it runs.
    std::vector<std::pair<std::string, std::shared_ptr<MenuNode>>> attached;
    for (const auto& [label, a] : window_menus_) attached.emplace_back(label, a.menu);
    for (const auto& [label, menu] : attached) {
      if (!app_.GetWindow(label)) {
        // Entries of closed windows are dropped here, which also releases their menus.
        window_menus_.erase(label);
        continue;
      }
      (void)Attach(label, menu);
    }
  }

  std::shared_ptr<PathScope> scope_;
  PageEventSink sink_;
  std::recursive_mutex mu_;  // guards everything below; GTK callbacks take it again
  zx::app::AppHandle app_;
  std::uint64_t next_id_ = 1;
  // True only while widgets are built; OnActivate then returns without touching the model or the
  // page.
  bool building_ = false;
  // Kept so that the next set_as_app_menu can answer with the menu before it.
  std::shared_ptr<MenuNode> app_menu_;
  // By window label; entries are made by Attach and dropped by Refresh.
  std::map<std::string, Attached> window_menus_;
  // The last popup, kept alive while it may be on screen.
  GRef<GtkWidget> popup_;

 public:
  // For the tray: the menu of a [rid, kind] argument.
  Result<std::shared_ptr<MenuNode>> MenuRef(const json::value* v, const std::string& owner,
                                            std::string_view command) {
    std::lock_guard lock(mu_);
    // A missing menu is a success with an empty pointer, so callers have to test the pointer as
    // well as the result.
    if (!v || v->is_null()) return std::shared_ptr<MenuNode>();
    if (!v->is_array() || v->as_array().size() < 2) return InvalidArgs("menu", command);
    json::object ref{{"rid", v->as_array()[0]}, {"kind", v->as_array()[1]}};
    auto node = Node(ref, command, owner);
    if (!node) return node.error();
    // A Submenu serves as well as a Menu; single items are refused.
    if (!(*node)->container()) return InvalidArgs("menu", command);
    return node;
  }
  // The new widget comes back with GTK's floating reference, so the caller has to take ownership.
  // Later edits of the model do not reach it; the caller builds again to show them.
  GtkWidget* BuildPopup(const std::shared_ptr<MenuNode>& menu, const zx::app::AppHandle& app) {
    std::lock_guard lock(mu_);
    // Set before the build, since the links of the items copy it.
    app_ = app;
    building_ = true;
    GtkWidget* shell = BuildShell(menu, false, nullptr, "");
    building_ = false;
    return shell;
  }
};

// on_node must be true for each method that reads c.node. The macOS-only commands have it too, so
// a bad rid is an error for them as well.
const std::array<MenuPlugin::Entry, 22> MenuPlugin::kCommands = {{
    {"new", false, &MenuPlugin::New},
    {"create_default", false, &MenuPlugin::CreateDefault},
    {"append", true, &MenuPlugin::Append},
    {"prepend", true, &MenuPlugin::Prepend},
    {"insert", true, &MenuPlugin::Insert},
    {"remove", true, &MenuPlugin::Remove},
    {"remove_at", true, &MenuPlugin::RemoveAt},
    {"items", true, &MenuPlugin::Items},
    {"get", true, &MenuPlugin::Get},
    {"popup", true, &MenuPlugin::PopupCommand},
    {"set_as_app_menu", true, &MenuPlugin::SetAsAppMenu},
    {"set_as_window_menu", true, &MenuPlugin::SetAsWindowMenu},
    {"text", true, &MenuPlugin::Text},
    {"set_text", true, &MenuPlugin::SetText},
    {"is_enabled", true, &MenuPlugin::IsEnabled},
    {"set_enabled", true, &MenuPlugin::SetEnabled},
    {"set_accelerator", true, &MenuPlugin::SetAccelerator},
    {"set_as_windows_menu_for_nsapp", true, &MenuPlugin::MacOnly},
    {"set_as_help_menu_for_nsapp", true, &MenuPlugin::MacOnly},
    {"is_checked", true, &MenuPlugin::IsChecked},
    {"set_checked", true, &MenuPlugin::SetChecked},
    {"set_icon", true, &MenuPlugin::SetIcon},
}};

namespace {
// The menu plugin that the tray plugin of the same scope shares (tray menus are menu resources).
std::mutex shared_menus_mu;
// Weak, so the map does not keep a plugin alive once its users have let it go.
std::map<const PathScope*, std::weak_ptr<MenuPlugin>> shared_menus;  // guarded by shared_menus_mu
}  // namespace

// The first call for a scope decides the sink: while that plugin lives, later calls get it back
// and their own sink is dropped. An expired entry is filled again with a new plugin.
std::shared_ptr<MenuPlugin> MenusFor(const std::shared_ptr<PathScope>& scope, PageEventSink sink) {
  std::lock_guard lock(shared_menus_mu);
  auto& slot = shared_menus[scope.get()];
  if (auto m = slot.lock()) return m;
  auto m = std::make_shared<MenuPlugin>(scope, std::move(sink));
  slot = m;
  return m;
}

// A free function because the header only declares MenuPlugin, so the tray side cannot call its
// methods directly.
Result<std::shared_ptr<MenuNode>> MenuRef(MenuPlugin& menus, const json::value* v,
                                          const std::string& owner, std::string_view command) {
  return menus.MenuRef(v, owner, command);
}

GtkWidget* BuildPopup(MenuPlugin& menus, const std::shared_ptr<MenuNode>& menu,
                      const zx::app::AppHandle& app) {
  return menus.BuildPopup(menu, app);
}

}  // namespace internal

// Goes through MenusFor, so this is the same object that the tray gets for the scope, whichever
// asks first.
std::shared_ptr<Plugin> MakeMenuPlugin(std::shared_ptr<PathScope> scope, PageEventSink sink) {
  return internal::MenusFor(scope, std::move(sink));
}

}  // namespace zx::desktop
