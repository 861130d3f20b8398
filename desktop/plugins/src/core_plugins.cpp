// The framework's own plugins: resources, images, menus, tray icons, web views, and the window
// queries. Menus and tray icons are GTK widgets made from a model that the page edits by rid.
#include "zx/desktop/plugins/core_plugins.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <boost/json.hpp>

#include "zx/app/log.h"
#include "zx/base/atomic_file.h"

namespace zx::desktop {
namespace {

namespace json = boost::json;

// 16u << 20 is 16,777,216 pixels, so a 4096 by 4096 image just fits and one more row does not.
// Both the "new" command and DecodeImage hold to this limit.
constexpr std::size_t kMaxImagePixels = 16u << 20;  // 64 MiB of RGBA

// Holds one strong reference to a GObject.
struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GRef = std::unique_ptr<T, Unref>;

Error InvalidArgs(std::string_view key, std::string_view command) {
  return Error("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
               "`");
}

// Tells "not given, or not a boolean" (nullopt) from a given false, so that Make can keep a
// default while the setters refuse the call.
std::optional<bool> BoolArg(const json::object& a, std::string_view key) {
  const auto* v = Arg(a, key);
  if (v && v->is_bool()) return v->as_bool();
  return std::nullopt;
}

const json::object* ObjectArg(const json::object& a, std::string_view key) {
  const auto* v = Arg(a, key);
  return v && v->is_object() ? &v->as_object() : nullptr;
}

// Settles the invocation exactly once, with the value or with the error's text as a JSON string.
// Used by the handlers that compute a Result first.
void Answer(zx::app::Invocation& inv, Result<json::value> r) {
  if (r) {
    inv.Resolve(std::move(*r));
  } else {
    inv.Reject(json::value(r.error().what()));
  }
}

// Every resource lookup here is made under the calling view's label, which is what keeps one page
// from using another page's rids. The reference points into the invocation, so work that runs
// later must copy the string.
const std::string& Owner(zx::app::Invocation& inv) { return inv.caller().view_label; }

// Keeps its own copy of the application handle, so the sink can be called after the invocation
// that supplied the handle has ended.
PageEventSink DefaultSink(zx::app::AppHandle app) {
  return [app](const std::string& view, const std::string& event, const json::value& payload) {
    app.EmitTo(view, event, payload);
  };
}

// Runs `fn` on the main thread: now when already there (or without an application), else later.
void OnMain(const zx::app::AppHandle& app, std::function<void()> fn) {
  if (!app || app.IsMainThread()) {
    fn();
  } else {
    app.PostToMain(std::move(fn));
  }
}

// ---- images

GRef<GdkPixbuf> ToPixbuf(const ImageResource& image, int size = 0) {
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the ImageResource staying
  // alive. The pixbuf takes its own reference to the bytes, which is why ours is dropped right
  // after.
  GBytes* bytes = g_bytes_new(image.rgba().data(), image.rgba().size());
  // The row length is width * 4 with no padding, which holds because ImageResource keeps its rows
  // packed.
  GRef<GdkPixbuf> pb(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width(),
                                               image.height(), image.width() * 4));
  g_bytes_unref(bytes);
  if (size > 0 && pb && (image.width() != size || image.height() != size))
    pb.reset(gdk_pixbuf_scale_simple(pb.get(), size, size, GDK_INTERP_BILINEAR));
  return pb;
}

// The image an argument names: null gives none; a number is an image resource of the page; a
// text is the path of an image file (in the file-system scope); a list of bytes or base64 text
// in an object {bytes} is an image file's content.
Result<std::shared_ptr<ImageResource>> ImageFrom(const json::value* v, const std::string& owner,
                                                 const PathScope* scope) {
  // A null pointer inside a successful Result means "no image". Callers that store the result use
  // it to clear an icon, so they must test the pointer before drawing.
  if (!v || v->is_null()) return std::shared_ptr<ImageResource>();
  if (v->is_number()) {
    // WholeArg reads from an object by key, so the bare number is wrapped in one to get the same
    // whole, non-negative check as any other rid. A value such as 1.5 or -1 then ends as "resource
    // not found".
    json::object o{{"rid", *v}};
    auto rid = WholeArg(o, "rid");
    auto image = rid ? ResourceTable::Shared().Get<ImageResource>(owner, *rid) : nullptr;
    if (!image) return Error("resource not found");
    return image;
  }
  if (v->is_string()) {
    // Without a scope no path can be permitted, so each path is refused. With one, the file is
    // read under the path that Check returned, not under the text the page sent.
    if (!scope) return Error("forbidden path: " + std::string(v->as_string()));
    auto path = scope->Check(v->as_string());
    if (!path) return path.error();
    auto data = zx::ReadFile(*path);
    if (!data) return Error("failed to read the image " + *path + ": " + data.error().what());
    return DecodeImage(*data);
  }
  if (v->is_array()) {
    auto bytes = BytesArg(v);
    if (!bytes) return bytes.error();
    return DecodeImage(*bytes);
  }
  return Error("the image is neither an image resource, a path nor bytes");
}

// Closes a resource of whatever kind by its rid. It needs no knowledge of menus, images or trays:
// the table removes the entry and calls the resource's own Close.
class ResourcesPlugin : public Plugin {
 public:
  std::string_view name() const override { return "resources"; }
  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    if (command != "close") return false;
    auto rid = WholeArg(inv.args(), "rid");
    if (!rid) {
      inv.Reject(json::value(InvalidArgs("rid", command).what()));
    } else if (!ResourceTable::Shared().Close(Owner(inv), *rid)) {
      inv.Reject(json::value("resource not found"));
    } else {
      inv.Resolve(nullptr);
    }
    return true;
  }
};

// Makes images and reads them back. Each image becomes an entry of the shared ResourceTable under
// the calling view, and its rid can then be given wherever ImageFrom is used, such as menu and
// tray icons.
class ImagePlugin : public Plugin {
 public:
  explicit ImagePlugin(std::shared_ptr<PathScope> scope) : scope_(std::move(scope)) {}
  std::string_view name() const override { return "image"; }

  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    const json::object& a = inv.args();
    const std::string owner = Owner(inv);
    // Registers a made image and turns it into its rid; an error passes through unchanged, so the
    // commands can hand over a decode result without testing it first.
    auto add = [&](Result<std::shared_ptr<ImageResource>> image) -> Result<json::value> {
      if (!image) return image.error();
      return json::value(ResourceTable::Shared().Add(owner, std::move(*image)));
    };
    if (command == "new") {
      auto width = WholeArg(a, "width"), height = WholeArg(a, "height");
      // The bound of 65535 on each side keeps the products below from overflowing 64 bits and the
      // casts to int exact: 65535 * 65535 is 4,294,836,225, and four times that still fits.
      if (!width || *width == 0 || *width > 65535)
        return Reject(inv, InvalidArgs("width", command));
      if (!height || *height == 0 || *height > 65535)
        return Reject(inv, InvalidArgs("height", command));
      auto rgba = BytesArg(Arg(a, "rgba"));
      if (!rgba) return Reject(inv, InvalidArgs("rgba", command));
      if (*width * *height > kMaxImagePixels) return Reject(inv, Error("the image is too large"));
      // Later code reads width * height * 4 bytes from this buffer without looking at its length,
      // so the size must match exactly. A 2 by 3 image needs 24 bytes.
      if (rgba->size() != *width * *height * 4)
        return Reject(inv, Error("the image's pixels do not match its size"));
      Answer(inv, add(std::make_shared<ImageResource>(
                      static_cast<int>(*width), static_cast<int>(*height), std::move(*rgba))));
    } else if (command == "from_bytes") {
      auto bytes = BytesArg(Arg(a, "bytes"));
      if (!bytes) return Reject(inv, InvalidArgs("bytes", command));
      Answer(inv, add(DecodeImage(*bytes)));
    } else if (command == "from_path") {
      const json::value* path = Arg(a, "path");
      if (!path || !path->is_string()) return Reject(inv, InvalidArgs("path", command));
      // The work may run on a worker after this call has returned, so the lambda takes copies of
      // the path, the owner and the scope pointer instead of references into the invocation.
      json::value p = *path;
      auto scope = scope_;
      AnswerLater(inv, [p, owner, scope]() -> Result<json::value> {
        auto image = ImageFrom(&p, owner, scope.get());
        if (!image) return image.error();
        return json::value(ResourceTable::Shared().Add(owner, std::move(*image)));
      });
    } else if (command == "rgba" || command == "size") {
      auto rid = WholeArg(a, "rid");
      if (!rid) return Reject(inv, InvalidArgs("rid", command));
      auto image = ResourceTable::Shared().Get<ImageResource>(owner, *rid);
      if (!image) return Reject(inv, Error("resource not found"));
      if (command == "rgba") {
        inv.Resolve(json::value(Base64(image->rgba())));
      } else {
        inv.Resolve(json::value{{"width", image->width()}, {"height", image->height()}});
      }
    } else {
      return false;
    }
    return true;
  }

 private:
  // Answers the invocation with the error and returns true, so that `return Reject(...)` in Handle
  // means "handled, with an error" and not "unknown command".
  static bool Reject(zx::app::Invocation& inv, const Error& e) {
    inv.Reject(json::value(e.what()));
    return true;
  }
  std::shared_ptr<PathScope> scope_;
};

// ---- menus

enum class Kind { kMenu, kMenuItem, kPredefined, kCheck, kIcon, kSubmenu };

// These names are what pages send as `kind` and get back in [rid, id, kind], so changing one
// changes the protocol.
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kMenu:
      return "Menu";
    case Kind::kMenuItem:
      return "MenuItem";
    case Kind::kPredefined:
      return "Predefined";
    case Kind::kCheck:
      return "Check";
    case Kind::kIcon:
      return "Icon";
    case Kind::kSubmenu:
      return "Submenu";
  }
  return "";
}

// The inverse of KindName, found by trying each kind in the list. A kind added to the enum must be
// added to this list too, or pages could not name it.
std::optional<Kind> KindFrom(std::string_view s) {
  for (Kind k : {Kind::kMenu, Kind::kMenuItem, Kind::kPredefined, Kind::kCheck, Kind::kIcon,
                 Kind::kSubmenu}) {
    if (KindName(k) == s) return k;
  }
  return std::nullopt;
}

// The predefined items: their text and shortcut. The macOS-only ones are kept in the model but
// not shown in GTK menus.
struct Predefined {
  std::string_view name;
  std::string_view text;
  std::string_view accelerator;
  bool shown;
};
constexpr Predefined kPredefined[] = {
    {"Separator", "", "", true},
    {"Copy", "Copy", "CmdOrCtrl+C", true},
    {"Cut", "Cut", "CmdOrCtrl+X", true},
    {"Paste", "Paste", "CmdOrCtrl+V", true},
    {"SelectAll", "Select All", "CmdOrCtrl+A", true},
    {"Undo", "Undo", "CmdOrCtrl+Z", true},
    {"Redo", "Redo", "CmdOrCtrl+Shift+Z", true},
    {"Minimize", "Minimize", "", true},
    {"Maximize", "Maximize", "", true},
    {"Fullscreen", "Toggle Full Screen", "F11", true},
    {"CloseWindow", "Close Window", "CmdOrCtrl+W", true},
    {"Quit", "Quit", "CmdOrCtrl+Q", true},
    {"About", "About", "", true},
    {"Hide", "Hide", "", false},
    {"HideOthers", "Hide Others", "", false},
    {"ShowAll", "Show All", "", false},
    {"Services", "Services", "", false},
    {"BringAllToFront", "Bring All to Front", "", false},
};

// Matches the exact, case-sensitive name. The pointer goes into the constant table, so it stays
// valid for the life of the process.
const Predefined* FindPredefined(std::string_view name) {
  for (const auto& p : kPredefined) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

struct Accelerator {
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
};

// "CmdOrCtrl+Shift+K", "Alt+F4", "Ctrl+Plus": modifiers, then one key.
Result<Accelerator> ParseAccelerator(std::string_view text) {
  auto bad = [&] { return Error("invalid accelerator: " + std::string(text)); };
  std::vector<std::string> parts;
  std::string_view rest = text;
  while (true) {
    auto plus = rest.find('+');
    // A trailing "+" after a "+" is the key itself ("Ctrl++").
    if (plus == 0 && rest.size() == 1) {
      parts.emplace_back("+");
      break;
    }
    parts.emplace_back(rest.substr(0, plus));
    if (plus == std::string_view::npos) break;
    rest = rest.substr(plus + 1);
  }
  if (parts.empty() || parts.back().empty()) return bad();
  Accelerator acc;
  unsigned mods = 0;
  // Runs over everything but the last part. With a lone key such as "F11" the loop does nothing
  // and the accelerator has no modifiers.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = parts[i];
    for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control") {
      mods |= GDK_CONTROL_MASK;
    } else if (m == "cmd" || m == "command" || m == "super" || m == "meta") {
      mods |= GDK_SUPER_MASK;
    } else if (m == "shift") {
      mods |= GDK_SHIFT_MASK;
    } else if (m == "alt" || m == "option") {
      mods |= GDK_MOD1_MASK;
    } else {
      return bad();
    }
  }
  std::string key = parts.back();
  // Maps lower-case spellings to GDK key names, whose case matters to gdk_keyval_from_name.
  // Punctuation has both a word and its own character, since "Ctrl+Plus" and "Ctrl++" mean the
  // same key.
  static const std::map<std::string, std::string, std::less<>> kNamed = {
      {"plus", "plus"},
      {"+", "plus"},
      {"minus", "minus"},
      {"-", "minus"},
      {"equal", "equal"},
      {"=", "equal"},
      {"comma", "comma"},
      {",", "comma"},
      {"period", "period"},
      {".", "period"},
      {"space", "space"},
      {"tab", "Tab"},
      {"enter", "Return"},
      {"return", "Return"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"arrowup", "Up"},
      {"arrowdown", "Down"},
      {"arrowleft", "Left"},
      {"arrowright", "Right"},
  };
  std::string lower = key;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto it = kNamed.find(lower); it != kNamed.end()) {
    acc.key = gdk_keyval_from_name(it->second.c_str());
  } else if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
    // The letter is lowered so that "Ctrl+K" and "Ctrl+k" give one keyval; shift counts only when
    // it is named as a modifier.
    acc.key = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(key[0])));
  } else if ((lower[0] == 'f') && lower.size() <= 3 && lower.size() >= 2 &&
             std::all_of(lower.begin() + 1, lower.end(), ::isdigit)) {
    int n = std::stoi(lower.substr(1));
    if (n < 1 || n > 24) return bad();
    // Relies on the F keyvals being consecutive: "F5" gives GDK_KEY_F1 + 4.
    acc.key = GDK_KEY_F1 + static_cast<guint>(n - 1);
  }
  // Zero means that no case above matched; GDK_KEY_VoidSymbol is what GDK answers for a key name
  // it does not know.
  if (acc.key == 0 || acc.key == GDK_KEY_VoidSymbol) return bad();
  acc.mods = GdkModifierType(mods);
  return acc;
}

// One menu or item of the model, from which the GTK widgets are built anew whenever they are
// needed. A node is shared by the resource table, by each menu that lists it and by the windows or
// tray icons that use it, so closing its rid does not take it out of a menu. The nodes must form
// no cycle, because Holds, Find and the widget building recurse through `items`.
class MenuNode : public Resource {
 public:
  Kind kind = Kind::kMenuItem;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::shared_ptr<ImageResource> icon;
  std::string predefined;  // Predefined: its name
  json::object about;      // Predefined "About": {name, version, comments, copyright, website}
  std::vector<std::shared_ptr<MenuNode>> items;  // Menu and Submenu
  std::uint64_t rid = 0;
  std::string owner;
  // The number that goes into the event name when the item is activated. Without one, an
  // activation changes the model at most and no event is sent.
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
  // Searches depth first below this node, not the node itself. With duplicate ids, a match nested
  // in an earlier submenu wins over a later one at the top level. The pointer is borrowed from the
  // tree, so use it before the tree changes.
  const MenuNode* Find(std::string_view want) const {
    for (const auto& i : items) {
      if (i->id == want) return i.get();
      if (const MenuNode* f = i->Find(want)) return f;
    }
    return nullptr;
  }
};

json::value Pair(const MenuNode& n) { return json::array{n.rid, json::string(n.id)}; }
json::value Triple(const MenuNode& n) {
  return json::array{n.rid, json::string(n.id), json::string(KindName(n.kind))};
}

class MenuPlugin;

// What an activated GTK item needs to find its node again.
struct ItemLink {
  MenuPlugin* plugin;
  std::weak_ptr<MenuNode> node;
  std::string window;
  zx::app::AppHandle app;
};

// Keeps the menu model and mirrors it in GTK. Commands edit the nodes, then Refresh rebuilds the
// bar of each window with a menu through Attach, BuildShell and BuildItem. In the other direction,
// a widget's activation reaches OnActivate, which finds the node through its ItemLink and either
// runs a predefined action or sends the page an event.
class MenuPlugin : public Plugin {
 public:
  MenuPlugin(std::shared_ptr<PathScope> scope, PageEventSink sink)
      : scope_(std::move(scope)), sink_(std::move(sink)) {}
  std::string_view name() const override { return "menu"; }

  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    static const std::set<std::string_view> known = {"new",
                                                     "append",
                                                     "prepend",
                                                     "insert",
                                                     "remove",
                                                     "remove_at",
                                                     "items",
                                                     "get",
                                                     "popup",
                                                     "create_default",
                                                     "set_as_app_menu",
                                                     "set_as_window_menu",
                                                     "text",
                                                     "set_text",
                                                     "is_enabled",
                                                     "set_enabled",
                                                     "set_accelerator",
                                                     "set_as_windows_menu_for_nsapp",
                                                     "set_as_help_menu_for_nsapp",
                                                     "is_checked",
                                                     "set_checked",
                                                     "set_icon"};
    // Tested before taking the lock or reading arguments, so that a command of another name is
    // left unanswered for the caller to deal with.
    if (!known.count(command)) return false;
    std::lock_guard lock(mu_);
    Result<json::value> r = Run(command, inv);
    Answer(inv, std::move(r));
    return true;
  }

  // Looks up a menu or item of the page by rid (and kind, when given).
  Result<std::shared_ptr<MenuNode>> Node(const json::object& a, std::string_view command,
                                         const std::string& owner, std::string_view key = "rid") {
    auto rid = WholeArg(a, key);
    if (!rid) return InvalidArgs(key, command);
    auto node = ResourceTable::Shared().Get<MenuNode>(owner, *rid);
    if (!node) return Error("resource not found");
    // The kind is optional, but when given it must be the node's real one. An unknown kind name
    // gives nullopt, which never equals a kind, and is refused the same way.
    if (const auto* k = Arg(a, "kind"); k && key == "rid") {
      if (!k->is_string() || KindFrom(k->as_string()) != node->kind)
        return InvalidArgs("kind", command);
    }
    return node;
  }

 private:
  Result<json::value> Run(std::string_view command, zx::app::Invocation& inv) {
    const json::object& a = inv.args();
    const std::string& owner = Owner(inv);
    // Remembered for the helpers that get no invocation: Attach, Popup, Refresh and the links made
    // in BuildItem all use this handle.
    app_ = inv.app();
    if (command == "new") {
      auto kind = KindFrom(StringArg(a, "kind"));
      if (!kind) return InvalidArgs("kind", command);
      json::object options;
      if (const auto* o = ObjectArg(a, "options")) options = *o;
      // The handler may stand beside `options` or inside it; the one inside wins. Make then has
      // only one place to look.
      if (!options.contains("handler") && Arg(a, "handler"))
        options["handler"] = *Arg(a, "handler");
      auto node = Make(*kind, options, owner, command);
      if (!node) return node.error();
      return Pair(**node);
    }
    if (command == "create_default") {
      auto menu = MakeDefault(owner);
      return Pair(*menu);
    }
    if (command == "set_as_windows_menu_for_nsapp" || command == "set_as_help_menu_for_nsapp") {
      auto node = Node(a, command, owner);  // macOS application menus only
      if (!node) return node.error();
      return json::value(nullptr);
    }
    auto node = Node(a, command, owner);
    if (!node) return node.error();
    MenuNode& n = **node;
    // The common end of the commands that edit the model: rebuild the bars on screen, then answer
    // null.
    auto changed = [&]() -> Result<json::value> {
      Refresh();
      return json::value(nullptr);
    };
    if (command == "append" || command == "prepend" || command == "insert") {
      if (!n.container()) return InvalidArgs("kind", command);
      // "append" starts at the end and "prepend" at 0. For "insert" the position is limited to the
      // length, so position 9 in a menu of 3 items adds at the end instead of failing.
      std::size_t at = command == "append" ? n.items.size() : 0;
      if (command == "insert") {
        auto pos = WholeArg(a, "position");
        if (!pos) return InvalidArgs("position", command);
        at = std::min<std::size_t>(*pos, n.items.size());
      }
      std::vector<std::shared_ptr<MenuNode>> add;
      const json::value* items = Arg(a, "items");
      if (!items) return InvalidArgs("items", command);
      // One item ([rid, kind] or options) or a list of them.
      json::array list;
      // A single reference such as [7, "Check"] is itself an array, and its leading number tells
      // it from a list like [[7, "Check"], {"text": "Open"}], whose elements are arrays or
      // objects. An empty list adds nothing.
      if (items->is_array() && !items->as_array().empty() && items->as_array()[0].is_number()) {
        list.push_back(*items);
      } else if (items->is_array()) {
        list = items->as_array();
      } else {
        list.push_back(*items);
      }
      // All the items are resolved and checked before the menu is touched, so an error in the
      // third leaves the menu as it was.
      for (const auto& i : list) {
        auto item = ItemFrom(i, owner, command);
        if (!item) return item.error();
        if ((*item)->kind == Kind::kMenu || (*item)->Holds(&n))
          return Error("a menu cannot hold " + std::string(KindName((*item)->kind)) + " " +
                       (*item)->id + " there");
        add.push_back(*item);
      }
      // One range insertion keeps the given order for all three commands: prepending [a, b] to [c]
      // gives [a, b, c].
      n.items.insert(n.items.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
      return changed();
    }
    if (command == "remove") {
      if (!n.container()) return InvalidArgs("kind", command);
      const json::value* item = Arg(a, "item");
      if (!item || !item->is_array() || item->as_array().empty())
        return InvalidArgs("item", command);
      // Only the rid is passed on, so the kind check in Node does not apply to the item being
      // removed.
      json::object ref{{"rid", item->as_array()[0]}};
      auto target = Node(ref, command, owner);
      if (!target) return target.error();
      // Compares node identity among the direct children only; an item inside a submenu must be
      // removed from that submenu. The item's resource stays open, so the page can add it again
      // elsewhere.
      auto it = std::find(n.items.begin(), n.items.end(), *target);
      if (it == n.items.end()) return Error("the item is not in the menu");
      n.items.erase(it);
      return changed();
    }
    if (command == "remove_at") {
      if (!n.container()) return InvalidArgs("kind", command);
      auto pos = WholeArg(a, "position");
      if (!pos) return InvalidArgs("position", command);
      // A position past the end is not an error: the answer is null, which tells the page that
      // nothing was removed.
      if (*pos >= n.items.size()) return json::value(nullptr);
      // This copy of the shared pointer keeps the node alive after the erase, for the Triple
      // below.
      auto removed = n.items[*pos];
      n.items.erase(n.items.begin() + static_cast<std::ptrdiff_t>(*pos));
      Refresh();
      return Triple(*removed);
    }
    if (command == "items") {
      if (!n.container()) return InvalidArgs("kind", command);
      json::array out;
      for (const auto& i : n.items) out.push_back(Triple(*i));
      return json::value(std::move(out));
    }
    if (command == "get") {
      if (!n.container()) return InvalidArgs("kind", command);
      const MenuNode* found = n.Find(StringArg(a, "id"));
      return found ? Triple(*found) : json::value(nullptr);
    }
    if (command == "popup") {
      if (!n.container()) return InvalidArgs("kind", command);
      std::string window = StringArg(a, "window");
      if (window.empty()) window = inv.caller().window_label;
      return Popup(*node, window, ObjectArg(a, "at"));
    }
    if (command == "set_as_app_menu" || command == "set_as_window_menu") {
      if (n.kind != Kind::kMenu) return InvalidArgs("kind", command);
      std::shared_ptr<MenuNode> previous;
      if (command == "set_as_app_menu") {
        // No application menu bar here: the menu goes into every window.
        previous = app_menu_;
        app_menu_ = *node;
        for (const auto& label : app_.WindowLabels()) {
          if (auto s = Attach(label, *node); !s) return s.error();
        }
      } else {
        std::string window = StringArg(a, "window");
        if (window.empty()) window = inv.caller().window_label;
        // The old menu has to be read before Attach, which overwrites this window's entry. The
        // page gets it back as [rid, id], or null when the window had none.
        if (auto it = window_menus_.find(window); it != window_menus_.end())
          previous = it->second.menu;
        if (auto s = Attach(window, *node); !s) return s.error();
      }
      return previous ? Pair(*previous) : json::value(nullptr);
    }
    if (command == "text") return json::value(n.text);
    if (command == "set_text") {
      const auto* t = Arg(a, "text");
      if (!t || !t->is_string()) return InvalidArgs("text", command);
      n.text = std::string(t->as_string());
      return changed();
    }
    if (command == "is_enabled") return json::value(n.enabled);
    if (command == "set_enabled") {
      auto e = BoolArg(a, "enabled");
      if (!e) return InvalidArgs("enabled", command);
      n.enabled = *e;
      return changed();
    }
    if (command == "set_accelerator") {
      std::string acc = StringArg(a, "accelerator");
      if (!acc.empty()) {
        // Parsed only to refuse bad text before the old accelerator is lost. The text itself is
        // stored and parsed again when the widgets are built. An empty text removes the
        // accelerator.
        if (auto p = ParseAccelerator(acc); !p) return p.error();
      }
      n.accelerator = acc;
      return changed();
    }
    if (command == "is_checked" || command == "set_checked") {
      if (n.kind != Kind::kCheck) return InvalidArgs("kind", command);
      if (command == "is_checked") return json::value(n.checked);
      auto c = BoolArg(a, "checked");
      if (!c) return InvalidArgs("checked", command);
      n.checked = *c;
      return changed();
    }
    if (command == "set_icon") {
      if (n.kind != Kind::kIcon) return InvalidArgs("kind", command);
      auto icon = ImageFrom(Arg(a, "icon"), owner, scope_.get());
      if (!icon) return icon.error();
      // May be null when the page passed null, which leaves the item with its text alone.
      n.icon = *icon;
      return changed();
    }
    // Each name in the set of Handle has its branch above, so this answers only a name that is
    // added there without one here.
    return Error("Command plugin:menu|" + std::string(command) + " not found");
  }

  // Gives "zx-menu-1", "zx-menu-2" and so on. The counter is guarded by mu_, so call it with the
  // lock held.
  std::string NewId() { return "zx-menu-" + std::to_string(next_id_++); }

  // Builds a node from page options, checks them and registers it. For containers it calls itself
  // through ItemFrom for each child. The node is added to the resource table last, so one that
  // fails a check gets no rid of its own.
  Result<std::shared_ptr<MenuNode>> Make(Kind kind, const json::object& o, const std::string& owner,
                                         std::string_view command) {
    auto n = std::make_shared<MenuNode>();
    n->kind = kind;
    n->owner = owner;
    n->id = StringArg(o, "id");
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
        // Both forms lead to a name: "Copy" directly, or the single key of {"About": {...}}, whose
        // object is kept for the dialog. Anything else leaves the name empty, which is not in the
        // table and is refused below.
        name = std::string(item->as_string());
      } else if (item && item->is_object() && item->as_object().size() == 1) {
        name = std::string(item->as_object().begin()->key());
        if (const auto& m = item->as_object().begin()->value(); m.is_object())
          n->about = m.as_object();
      }
      const Predefined* p = FindPredefined(name);
      if (!p) return InvalidArgs("item", command);
      n->predefined = std::string(p->name);
      // The table's text and shortcut fill only what the page left empty, so a translated label or
      // another shortcut is kept.
      if (n->text.empty()) n->text = std::string(p->text);
      if (n->accelerator.empty()) n->accelerator = std::string(p->accelerator);
    }
    if (n->container()) {
      if (const auto* items = Arg(o, "items")) {
        if (!items->is_array()) return InvalidArgs("items", command);
        for (const auto& i : items->as_array()) {
          auto item = ItemFrom(i, owner, command);
          if (!item) return item.error();
          // No cycle check is needed here, unlike in the append commands: the node is new, so no
          // existing item can already hold it.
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
      if (arr.size() < 2 || !arr[1].is_string()) return InvalidArgs("items", command);
      // A reference must carry its kind, and Node compares it with the real one; a rid that now
      // means another sort of item is refused.
      json::object ref{{"rid", arr[0]}, {"kind", arr[1]}};
      return Node(ref, command, owner);
    }
    if (!v.is_object()) return InvalidArgs("items", command);
    const auto& o = v.as_object();
    // The kind of a new item follows from which key is present, and the first match in this order
    // wins. {"text": "Wrap", "checked": false} is a check item, and an object with both "items"
    // and "icon" is a submenu. The value does not matter, only the key.
    Kind k = o.contains("item")      ? Kind::kPredefined
             : o.contains("items")   ? Kind::kSubmenu
             : o.contains("checked") ? Kind::kCheck
             : o.contains("icon")    ? Kind::kIcon
                                     : Kind::kMenuItem;
    return Make(k, o, owner, command);
  }

  // Builds the standard menu through Make, so each part of it is a resource of the page like any
  // other. The results are dereferenced unchecked, which holds as long as each name given to `pre`
  // is in kPredefined and the options carry nothing else that Make could refuse.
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

  // Makes the widget for a menu and, with BuildItem, for everything below it. With an accelerator
  // group the shortcuts really work in the window; with null they are only shown. The widget comes
  // back with a floating reference that the caller must pass to a container or sink.
  GtkWidget* BuildShell(const std::shared_ptr<MenuNode>& menu, bool bar, GtkAccelGroup* accel,
                        const std::string& window) {
    GtkWidget* shell = bar ? gtk_menu_bar_new() : gtk_menu_new();
    if (!bar && accel) gtk_menu_set_accel_group(GTK_MENU(shell), accel);
    for (const auto& item : menu->items) {
      // BuildItem gives null for predefined items that are not shown here, and those leave no gap
      // in the menu.
      if (GtkWidget* w = BuildItem(item, accel, window))
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
    }
    return shell;
  }

  // Turns one node into a widget, or null when it is not to be shown. The type is chosen first,
  // then the steps common to all kinds follow: sensitivity, shortcut and activation. A separator
  // returns early because none of these apply to it.
  GtkWidget* BuildItem(const std::shared_ptr<MenuNode>& n, GtkAccelGroup* accel,
                       const std::string& window) {
    GtkWidget* w = nullptr;
    GtkWidget* label_owner = nullptr;  // the widget whose child is the accel label
    switch (n->kind) {
      case Kind::kPredefined: {
        const Predefined* p = FindPredefined(n->predefined);
        if (!p || !p->shown) return nullptr;
        if (n->predefined == "Separator") return gtk_separator_menu_item_new();
        w = label_owner = gtk_menu_item_new_with_label(n->text.c_str());
        break;
      }
      case Kind::kMenu:
      case Kind::kSubmenu:
        w = gtk_menu_item_new_with_label(n->text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), BuildShell(n, false, accel, window));
        break;
      case Kind::kCheck:
        w = label_owner = gtk_check_menu_item_new_with_label(n->text.c_str());
        // Set before the handler is connected further down, so building an item that is already
        // checked is not reported as a click.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), n->checked);
        break;
      case Kind::kIcon: {
        // Built by hand from a box with an image and a label. It has no accelerator label, so
        // `label_owner` stays null and a popup shows no shortcut for it.
        w = gtk_menu_item_new();
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        if (n->icon) {
          auto pb = ToPixbuf(*n->icon, 16);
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
        // A real accelerator needs the window's group. Without one, in popups and tray menus, the
        // keys are only written on the label that GTK made for the item.
        if (accel) {
          gtk_widget_add_accelerator(w, "activate", accel, acc->key, acc->mods, GTK_ACCEL_VISIBLE);
        } else if (label_owner) {
          if (GtkWidget* l = gtk_bin_get_child(GTK_BIN(label_owner)); l && GTK_IS_ACCEL_LABEL(l))
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(l), acc->key, acc->mods);
        }
      }
    }
    // Containers get no handler, since activating one just opens its submenu. For the rest, the
    // link belongs to the connection, whose destroy function deletes it when the widget goes.
    if (!n->container()) {
      auto* link = new ItemLink{this, n, window, app_};
      g_signal_connect_data(
          w, "activate", G_CALLBACK(&MenuPlugin::OnActivate), link,
          [](gpointer p, GClosure*) { delete static_cast<ItemLink*>(p); }, GConnectFlags(0));
    }
    return w;
  }

  // Runs on the main thread from GTK's signal. The mutex is recursive because GTK can raise this
  // signal while a menu command on the same thread already holds it.
  static void OnActivate(GtkMenuItem* item, gpointer data) {
    auto* link = static_cast<ItemLink*>(data);
    MenuPlugin* self = link->plugin;
    std::lock_guard lock(self->mu_);
    if (self->building_) return;  // set_active while building the widgets
    auto node = link->node.lock();
    // The node is gone though its widget was still on screen; there is nothing left to report.
    if (!node) return;
    if (node->kind == Kind::kCheck) {
      // GTK has already toggled the widget, so the model takes over its state here, before the
      // event goes out; a page asking is_checked in answer to the event sees the new value.
      node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
    }
    if (node->kind == Kind::kPredefined) {
      self->RunPredefined(*node, link->window, link->app);
      return;
    }
    if (!node->handler) return;
    PageEventSink sink = self->sink_ ? self->sink_ : DefaultSink(link->app);
    sink(node->owner, "menu://event/" + std::to_string(*node->handler), json::value(node->id));
  }

  // Carries out a predefined item natively, with no event to the page. `label` is the window the
  // menu was built for. When no such window is found, only "Quit" and "About" still do something.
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
        // The GdkWindow is null until the window is realized; it then counts as not full screen,
        // and the item asks for full screen.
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
      // Copies one text of the page's About object into the dialog. Empty texts are skipped, so
      // GTK's own defaults stay in place.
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
      // The dialog is shown without waiting for an answer, so it destroys itself on whatever
      // response the user gives.
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(dialog);
    }
  }

  // Shows a menu over a window, at a point of its content or at the pointer when no point is
  // given. The widgets are built afresh from the model for each popup, so edits made before it are
  // included.
  Result<json::value> Popup(const std::shared_ptr<MenuNode>& menu, const std::string& label,
                            const json::object* at) {
    zx::app::Window* window = app_.GetWindow(label);
    auto* native = window ? static_cast<GtkWindow*>(window->native_window()) : nullptr;
    if (!native) return Error("window not found");
    building_ = true;
    GtkWidget* shell = BuildShell(menu, false, nullptr, label);
    building_ = false;
    // The new menu is floating; g_object_ref_sink turns that into a reference that popup_ owns.
    // The menu must stay alive after this call returns, while the user chooses, and is held until
    // the next popup replaces it.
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
        // GTK counts in logical pixels, so a physical position is divided by the window's scale: x
        // = 300 at scale 2 opens at 150. A bare {x, y} is taken as logical. A coordinate that is
        // absent or not a number counts as 0.
        pos = p;
        scale = gtk_widget_get_scale_factor(GTK_WIDGET(native));
      }
    }
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(native));
    // A window without a GdkWindow has no origin to measure from, so the menu then opens at the
    // pointer.
    if (pos && gw) {
      auto num = [&](const char* k) {
        const auto* v = Arg(*pos, k);
        return v && v->is_number() ? v->to_number<double>() / scale : 0.0;
      };
      GdkRectangle rect{static_cast<int>(num("x")), static_cast<int>(num("y")), 1, 1};
      gtk_menu_popup_at_rect(GTK_MENU(shell), gw, &rect, GDK_GRAVITY_NORTH_WEST,
                             GDK_GRAVITY_NORTH_WEST, nullptr);
    } else {
      gtk_menu_popup_at_pointer(GTK_MENU(shell), nullptr);
    }
    return json::value(nullptr);
  }

  // What a window now shows: its menu, and the accelerator group that must be taken off the window
  // when another bar replaces it.
  struct Attached {
    std::shared_ptr<MenuNode> menu;
    GRef<GtkAccelGroup> accel;
  };

  // Gives a window a new menu bar built from the model. It serves both the first attachment and
  // each rebuild, and stores the menu under the window's label so that Refresh can find it again.
  Status Attach(const std::string& label, const std::shared_ptr<MenuNode>& menu) {
    zx::app::Window* window = app_.GetWindow(label);
    auto* native = window ? static_cast<GtkWindow*>(window->native_window()) : nullptr;
    if (!native) return Error("window not found");
    // Looked up only after the window was found, so an unknown label leaves no empty entry behind.
    auto& slot = window_menus_[label];
    GRef<GtkAccelGroup> accel(gtk_accel_group_new());
    building_ = true;
    GtkWidget* bar = BuildShell(menu, true, accel.get(), label);
    building_ = false;
    gtk_window_add_accel_group(native, accel.get());
    // The bar before is gone once replaced; only then its shortcuts may go.
    window->SetNativeMenuBar(bar);
    // Null on the first attachment. On a rebuild, leaving the old group in place would keep the
    // previous shortcuts working beside the new ones.
    if (slot.accel) gtk_window_remove_accel_group(native, slot.accel.get());
    slot.menu = menu;
    slot.accel = std::move(accel);
    return Ok();
  }

  // Rebuilds the menu bars after a change of the model.
  void Refresh() {
    // Widgets may be touched only on the main thread with a display. Otherwise the change stays in
    // the model and shows the next time the widgets are built.
    if (!HaveDisplay() || !app_ || !app_.IsMainThread()) return;
    // Works on a copy of the list, because the loop erases entries of window_menus_ and Attach
    // writes to it. Each attached bar is rebuilt, whichever menu was changed.
    std::vector<std::pair<std::string, std::shared_ptr<MenuNode>>> attached;
    for (const auto& [label, a] : window_menus_) attached.emplace_back(label, a.menu);
    for (const auto& [label, menu] : attached) {
      // The window has closed since. Dropping the entry also releases its hold on the menu and the
      // accelerator group.
      if (!app_.GetWindow(label)) {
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
  // True only while widgets are being built under mu_; OnActivate then ignores signals that no
  // user caused.
  bool building_ = false;
  // Held so that the next set_as_app_menu can answer with the menu it replaces.
  std::shared_ptr<MenuNode> app_menu_;
  std::map<std::string, Attached> window_menus_;
  GRef<GtkWidget> popup_;

 public:
  // For the tray: the menu of a [rid, kind] argument.
  Result<std::shared_ptr<MenuNode>> MenuRef(const json::value* v, const std::string& owner,
                                            std::string_view command) {
    std::lock_guard lock(mu_);
    if (!v || v->is_null()) return std::shared_ptr<MenuNode>();
    if (!v->is_array() || v->as_array().size() < 2) return InvalidArgs("menu", command);
    json::object ref{{"rid", v->as_array()[0]}, {"kind", v->as_array()[1]}};
    auto node = Node(ref, command, owner);
    if (!node) return node.error();
    if (!(*node)->container()) return InvalidArgs("menu", command);
    return node;
  }
  // Builds a tray icon's menu. It has no window, so the label is empty and the predefined window
  // actions find nothing to act on. The handle is stored first because BuildItem copies app_ into
  // the links. The caller must sink the returned widget.
  GtkWidget* BuildPopup(const std::shared_ptr<MenuNode>& menu, const zx::app::AppHandle& app) {
    std::lock_guard lock(mu_);
    app_ = app;
    building_ = true;
    GtkWidget* shell = BuildShell(menu, false, nullptr, "");
    building_ = false;
    return shell;
  }
};

// ---- tray

// The GTK status icon (an XEmbed tray icon) exists on X11 displays only.
bool TrayAvailable() {
  GdkDisplay* d = gdk_display_get_default();
  return d && std::string_view(G_OBJECT_TYPE_NAME(d)) == "GdkX11Display";
}
constexpr std::string_view kNoTray = "the system tray is not available on this display";

// GtkStatusIcon is deprecated in GTK, so these warnings are silenced up to the matching end after
// TrayPlugin.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class TrayIcon : public Resource {
 public:
  std::string id;
  std::string owner;
  std::optional<std::uint64_t> handler;
  std::shared_ptr<MenuNode> menu;
  std::shared_ptr<ImageResource> icon;
  std::string tooltip;
  std::string title;
  std::string temp_dir;
  bool visible = true;
  bool menu_on_left = true;
  bool as_template = false;
  zx::app::AppHandle app;
  GtkStatusIcon* native = nullptr;  // main thread only
  GRef<GtkWidget> popup;

  // Clears `native` first, so the icon counts as closed at once, even if the widget is released
  // later on the main thread. The lambda captures the widget alone and not this object, which may
  // be gone by then.
  void Close() override {
    GtkStatusIcon* icon_widget = native;
    native = nullptr;
    if (!icon_widget) return;
    OnMain(app, [icon_widget] {
      gtk_status_icon_set_visible(icon_widget, FALSE);
      g_object_unref(icon_widget);
    });
  }

  // Brings the GTK icon in line with the settings.
  void Sync() {
    if (!native) return;
    if (icon) {
      auto pb = ToPixbuf(*icon);
      gtk_status_icon_set_from_pixbuf(native, pb.get());
    } else {
      // A tray icon needs some picture to be visible, so a themed standard one stands in when the
      // page gave none.
      gtk_status_icon_set_from_icon_name(native, "application-x-executable");
    }
    // GTK takes null as "no tooltip"; an empty text is turned into that.
    gtk_status_icon_set_tooltip_text(native, tooltip.empty() ? nullptr : tooltip.c_str());
    gtk_status_icon_set_title(native, title.c_str());
    gtk_status_icon_set_visible(native, visible);
  }
};

// Makes and changes the tray icons. The resource table owns them, while this class keeps only weak
// pointers by id and their rids. Menus come from the shared MenuPlugin, so a tray menu is an
// ordinary menu resource that the page edits with the menu commands.
class TrayPlugin : public Plugin {
 public:
  TrayPlugin(std::shared_ptr<PathScope> scope, std::shared_ptr<MenuPlugin> menus,
             PageEventSink sink)
      : scope_(std::move(scope)), menus_(std::move(menus)), sink_(std::move(sink)) {}
  std::string_view name() const override { return "tray"; }

  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    static const std::set<std::string_view> known = {"new",
                                                     "get_by_id",
                                                     "remove_by_id",
                                                     "set_icon",
                                                     "set_menu",
                                                     "set_tooltip",
                                                     "set_title",
                                                     "set_visible",
                                                     "set_temp_dir_path",
                                                     "set_icon_as_template",
                                                     "set_show_menu_on_left_click"};
    if (!known.count(command)) return false;
    std::lock_guard lock(mu_);
    Answer(inv, Run(command, inv));
    return true;
  }

 private:
  Result<json::value> Run(std::string_view command, zx::app::Invocation& inv) {
    const json::object& a = inv.args();
    const std::string& owner = Owner(inv);
    if (command == "new") {
      if (!TrayAvailable()) return Error(std::string(kNoTray));
      json::object o;
      if (const auto* p = ObjectArg(a, "options")) o = *p;
      auto t = std::make_shared<TrayIcon>();
      t->owner = owner;
      t->app = inv.app();
      t->id = StringArg(o, "id");
      if (t->id.empty()) t->id = "zx-tray-" + std::to_string(next_id_++);
      // Find looks only at open icons of this page, so the id of a closed one can be used again.
      if (Find(owner, t->id)) return Error("a tray icon with the id " + t->id + " exists");
      if (auto h = WholeArg(a, "handler")) t->handler = *h;
      auto icon = ImageFrom(Arg(o, "icon"), owner, scope_.get());
      if (!icon) return icon.error();
      t->icon = *icon;
      auto menu = menus_->MenuRef(Arg(o, "menu"), owner, command);
      if (!menu) return menu.error();
      t->menu = *menu;
      t->tooltip = StringArg(o, "tooltip");
      t->title = StringArg(o, "title");
      t->temp_dir = StringArg(o, "tempDirPath");
      // Two spellings of the same option are read; when both are given, the second one,
      // menuOnLeftClick, decides.
      if (auto b = BoolArg(o, "showMenuOnLeftClick")) t->menu_on_left = *b;
      if (auto b = BoolArg(o, "menuOnLeftClick")) t->menu_on_left = *b;
      if (auto b = BoolArg(o, "iconAsTemplate")) t->as_template = *b;
      // Made only after each option that can fail was checked, so a refused call leaves no stray
      // icon in the tray.
      t->native = gtk_status_icon_new();
      Connect(t);
      t->Sync();
      std::uint64_t rid = ResourceTable::Shared().Add(owner, t);
      trays_[t->id] = t;
      rids_[t.get()] = rid;
      return json::value(json::array{rid, json::string(t->id)});
    }
    if (command == "get_by_id" || command == "remove_by_id") {
      auto t = Find(owner, StringArg(a, "id"));
      if (command == "remove_by_id") {
        // Closing through the table removes the resource and runs TrayIcon::Close, which hides the
        // widget. An unknown id is also answered with null, so removing twice does no harm.
        if (t) ResourceTable::Shared().Close(owner, RidOf(owner, t));
        return json::value(nullptr);
      }
      if (!t) return json::value(nullptr);
      return json::value(RidOf(owner, t));
    }
    // The remaining commands change one icon given by rid. Each stores its new value only after
    // checking it, and the common Sync at the end brings the widget in line.
    auto rid = WholeArg(a, "rid");
    if (!rid) return InvalidArgs("rid", command);
    auto t = ResourceTable::Shared().Get<TrayIcon>(owner, *rid);
    if (!t) return Error("resource not found");
    if (command == "set_icon") {
      auto icon = ImageFrom(Arg(a, "icon"), owner, scope_.get());
      if (!icon) return icon.error();
      t->icon = *icon;
    } else if (command == "set_menu") {
      auto menu = menus_->MenuRef(Arg(a, "menu"), owner, command);
      if (!menu) return menu.error();
      t->menu = *menu;
    } else if (command == "set_tooltip") {
      t->tooltip = StringArg(a, "tooltip");
    } else if (command == "set_title") {
      t->title = StringArg(a, "title");
    } else if (command == "set_visible") {
      auto v = BoolArg(a, "visible");
      if (!v) return InvalidArgs("visible", command);
      if (*v && !t->native) return Error(std::string(kNoTray));
      t->visible = *v;
    } else if (command == "set_temp_dir_path") {
      t->temp_dir = StringArg(a, "path");
    } else if (command == "set_icon_as_template") {
      auto v = BoolArg(a, "asTemplate");
      if (!v) return InvalidArgs("asTemplate", command);
      t->as_template = *v;  // a macOS rendering hint
    } else if (command == "set_show_menu_on_left_click") {
      auto v = BoolArg(a, "onLeft");
      if (!v) return InvalidArgs("onLeft", command);
      t->menu_on_left = *v;
    }
    t->Sync();
    return json::value(nullptr);
  }

  // The page's tray icon with that id, while its resource is open.
  std::shared_ptr<TrayIcon> Find(const std::string& owner, const std::string& id) {
    auto it = trays_.find(id);
    if (it == trays_.end()) return nullptr;
    auto t = it->second.lock();
    if (!t || !t->native || RidOf(owner, t) == 0) {
      // An entry whose icon is gone or closed is dropped here, which is the only place that cleans
      // trays_. An icon that is open but belongs to another page is kept and just not returned.
      if (!t || !t->native) trays_.erase(it);
      return nullptr;
    }
    return t;
  }
  // Gives 0 for "none", which cannot be a real rid because the table counts from 1. The map is
  // keyed by address, so the table is asked whether that rid still names this very object for this
  // owner before it is believed.
  std::uint64_t RidOf(const std::string& owner, const std::shared_ptr<TrayIcon>& t) {
    auto r = rids_.find(t.get());
    if (r != rids_.end() && ResourceTable::Shared().Get<TrayIcon>(owner, r->second) == t)
      return r->second;
    return 0;
  }

  // Connects the two signals of the GTK icon: "activate" for the left button, which opens the menu
  // only when menu_on_left is set, and "popup-menu" for the right, which opens it in any case.
  // Each connection has its own Link, freed with the connection, and the weak pointer in it makes
  // a late signal do nothing.
  void Connect(const std::shared_ptr<TrayIcon>& t) {
    struct Link {
      TrayPlugin* plugin;
      std::weak_ptr<TrayIcon> tray;
    };
    // The leading + turns the lambda into a plain function pointer, which G_CALLBACK needs for its
    // cast.
    auto on_activate = +[](GtkStatusIcon*, gpointer data) {
      auto* l = static_cast<Link*>(data);
      if (auto t = l->tray.lock()) l->plugin->Clicked(*t, "Left", t->menu_on_left);
    };
    auto on_popup = +[](GtkStatusIcon*, guint, guint, gpointer data) {
      auto* l = static_cast<Link*>(data);
      if (auto t = l->tray.lock()) l->plugin->Clicked(*t, "Right", true);
    };
    auto free_link = +[](gpointer p, GClosure*) { delete static_cast<Link*>(p); };
    g_signal_connect_data(t->native, "activate", G_CALLBACK(on_activate), new Link{this, t},
                          free_link, GConnectFlags(0));
    g_signal_connect_data(t->native, "popup-menu", G_CALLBACK(on_popup), new Link{this, t},
                          free_link, GConnectFlags(0));
  }

  // Opens the menu when asked to, then reports the click to the page if it gave a handler. An icon
  // with both does both on one click.
  void Clicked(TrayIcon& t, const char* button, bool show_menu) {
    if (show_menu && t.menu) {
      // Built from the model at each click, so changes to the menu show the next time it opens
      // with no refresh of the tray. The icon holds the widget until the next click replaces it.
      GtkWidget* shell = menus_->BuildPopup(t.menu, t.app);
      t.popup.reset(GTK_WIDGET(g_object_ref_sink(shell)));
      gtk_widget_show_all(shell);
      gtk_menu_popup_at_pointer(GTK_MENU(shell), nullptr);
    }
    if (!t.handler) return;
    // The pointer's place on the screen; it stays 0, 0 when the display has no seat or pointer.
    // Likewise the rectangle below stays all zero when GTK cannot tell where the icon is.
    int x = 0, y = 0;
    if (GdkDisplay* d = gdk_display_get_default()) {
      if (GdkSeat* seat = gdk_display_get_default_seat(d)) {
        if (GdkDevice* p = gdk_seat_get_pointer(seat)) gdk_device_get_position(p, nullptr, &x, &y);
      }
    }
    GdkRectangle area{0, 0, 0, 0};
    gtk_status_icon_get_geometry(t.native, nullptr, &area, nullptr);
    json::object event{
        {"type", "Click"},
        {"id", t.id},
        {"position", json::object{{"x", x}, {"y", y}}},
        {"rect",
         json::object{{"position", json::object{{"x", area.x}, {"y", area.y}}},
                      {"size", json::object{{"width", area.width}, {"height", area.height}}}}},
        {"button", button},
        {"buttonState", "Up"}};
    PageEventSink sink = sink_ ? sink_ : DefaultSink(t.app);
    sink(t.owner, "tray://event/" + std::to_string(*t.handler), event);
  }

  std::shared_ptr<PathScope> scope_;
  std::shared_ptr<MenuPlugin> menus_;
  PageEventSink sink_;
  std::recursive_mutex mu_;  // guards everything below
  std::uint64_t next_id_ = 1;
  std::map<std::string, std::weak_ptr<TrayIcon>> trays_;  // by id
  std::map<const TrayIcon*, std::uint64_t> rids_;
};

G_GNUC_END_IGNORE_DEPRECATIONS

// ---- web views

class WebviewPlugin : public Plugin {
 public:
  std::string_view name() const override { return "webview"; }
  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    auto app = inv.app();
    if (command == "get_all_webviews") {
      json::array out;
      for (const auto& label : app.WebViewLabels()) {
        // A label whose view can no longer be found is left out of the list.
        if (zx::app::WebView* v = app.GetWebView(label))
          out.push_back(json::object{{"label", label}, {"windowLabel", v->window_label()}});
      }
      inv.Resolve(std::move(out));
      return true;
    }
    if (command != "webview_position" && command != "webview_size" &&
        command != "internal_toggle_devtools")
      return false;
    std::string label = StringArg(inv.args(), "label");
    if (label.empty()) label = inv.caller().view_label;
    zx::app::WebView* view = app.GetWebView(label);
    if (!view) {
      inv.Reject(json::value("webview not found"));
      return true;
    }
    if (command == "internal_toggle_devtools") {
      Status s = view->ToggleDevTools();
      if (s) {
        inv.Resolve(nullptr);
      } else {
        inv.Reject(json::value(s.error().what()));
      }
      return true;
    }
    zx::app::Window* window = app.GetWindow(view->window_label());
    auto* native = window ? static_cast<GtkWidget*>(window->native_window()) : nullptr;
    // The view's bounds are multiplied by the window's scale and rounded, so the page gets
    // physical pixels: a width of 400.5 at scale 2 is answered as 801. Without a native window the
    // scale is 1.
    const double scale = native ? gtk_widget_get_scale_factor(native) : 1;
    const zx::app::Rect r = view->bounds();
    if (command == "webview_position") {
      inv.Resolve(json::object{{"x", std::lround(r.x * scale)}, {"y", std::lround(r.y * scale)}});
    } else {
      inv.Resolve(json::object{{"width", std::lround(r.width * scale)},
                               {"height", std::lround(r.height * scale)}});
    }
    return true;
  }
};

// Describes a monitor with its full area and its work area, or gives null for no monitor. Sizes
// are multiplied by the monitor's own scale: 1920 by 1080 at scale 2 is reported as 3840 by 2160.
json::value MonitorJson(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle g, w;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  const int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  auto rect = [s](const GdkRectangle& r) {
    return json::object{{"position", json::object{{"x", r.x * s}, {"y", r.y * s}}},
                        {"size", json::object{{"width", r.width * s}, {"height", r.height * s}}}};
  };
  json::object out = rect(g);
  out["name"] = model ? json::value(model) : json::value(nullptr);
  out["workArea"] = rect(w);
  out["scaleFactor"] = s;
  return out;
}

}  // namespace

// Feeds the whole content to a GdkPixbufLoader, which finds the format itself, then brings the
// result to tightly packed 8-bit RGBA. It uses no shared state of this module, and from_path runs
// it on a worker thread.
Result<std::shared_ptr<ImageResource>> DecodeImage(std::string_view bytes) {
  if (bytes.empty()) return Error("failed to decode the image: no bytes");
  GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                                    bytes.size(), &err);
  if (ok) {
    ok = gdk_pixbuf_loader_close(loader.get(), &err);
  } else {
    // A loader must be closed before its last reference goes, also after a failed write. The close
    // error is not asked for, so `err` keeps the reason of the write that failed.
    gdk_pixbuf_loader_close(loader.get(), nullptr);
  }
  if (!ok) {
    std::string why = err && err->message ? err->message : "unknown format";
    if (err) g_error_free(err);
    return Error("failed to decode the image: " + why);
  }
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!pb) return Error("failed to decode the image: unknown format");
  // Both branches give a reference of our own: an extra one on the loader's pixbuf, or a new
  // pixbuf with an opaque alpha channel added. From here on only the four-channel form has to be
  // handled.
  GRef<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb))
                                                    : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_n_channels(rgba.get()) != 4 ||
      gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8)
    return Error("failed to decode the image: unsupported pixel format");
  const int w = gdk_pixbuf_get_width(rgba.get()), h = gdk_pixbuf_get_height(rgba.get());
  if (static_cast<std::size_t>(w) * static_cast<std::size_t>(h) > kMaxImagePixels)
    return Error("the image is too large");
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* px = gdk_pixbuf_read_pixels(rgba.get());
  std::string out;
  out.reserve(static_cast<std::size_t>(w) * h * 4);
  // Copied row by row, because a pixbuf's rows may be padded to a longer stride. For a width of 3,
  // each row gives exactly 12 bytes whatever the stride is.
  for (int y = 0; y < h; ++y)
    out.append(reinterpret_cast<const char*>(px + static_cast<std::ptrdiff_t>(y) * stride),
               static_cast<std::size_t>(w) * 4);
  return std::make_shared<ImageResource>(w, h, std::move(out));
}

std::shared_ptr<Plugin> MakeResourcesPlugin() { return std::make_shared<ResourcesPlugin>(); }
std::shared_ptr<Plugin> MakeImagePlugin(std::shared_ptr<PathScope> scope) {
  return std::make_shared<ImagePlugin>(std::move(scope));
}

namespace {
// The menu plugin that the tray plugin of the same scope shares (tray menus are menu resources).
std::mutex shared_menus_mu;
// Holds weak pointers, so the map does not keep a menu plugin alive after the menu and tray
// plugins that use it are gone.
std::map<const PathScope*, std::weak_ptr<MenuPlugin>> shared_menus;  // guarded by shared_menus_mu

// Finds or makes the menu plugin of a scope, in either order of the two factories below. When one
// is alive already, it keeps the sink it was made with and the `sink` given here is not used.
std::shared_ptr<MenuPlugin> MenusFor(const std::shared_ptr<PathScope>& scope, PageEventSink sink) {
  std::lock_guard lock(shared_menus_mu);
  auto& slot = shared_menus[scope.get()];
  if (auto m = slot.lock()) return m;
  auto m = std::make_shared<MenuPlugin>(scope, std::move(sink));
  slot = m;
  return m;
}
}  // namespace

std::shared_ptr<Plugin> MakeMenuPlugin(std::shared_ptr<PathScope> scope, PageEventSink sink) {
  return MenusFor(scope, std::move(sink));
}
std::shared_ptr<Plugin> MakeTrayPlugin(std::shared_ptr<PathScope> scope, PageEventSink sink) {
  // Runs before the moves in the next line, since it still needs both the scope and the sink.
  auto menus = MenusFor(scope, sink);
  return std::make_shared<TrayPlugin>(std::move(scope), std::move(menus), std::move(sink));
}
std::shared_ptr<Plugin> MakeWebviewPlugin() { return std::make_shared<WebviewPlugin>(); }

bool HandleWindowQuery(std::string_view command, zx::app::Invocation& inv,
                       const std::string& label) {
  static const std::set<std::string_view> known = {"scale_factor",
                                                   "inner_position",
                                                   "outer_position",
                                                   "inner_size",
                                                   "outer_size",
                                                   "is_focused",
                                                   "is_decorated",
                                                   "is_resizable",
                                                   "is_maximizable",
                                                   "is_minimizable",
                                                   "is_closable",
                                                   "is_enabled",
                                                   "title",
                                                   "current_monitor",
                                                   "primary_monitor",
                                                   "monitor_from_point",
                                                   "available_monitors",
                                                   "cursor_position",
                                                   "theme",
                                                   "is_always_on_top",
                                                   "is_minimized",
                                                   "is_fullscreen"};
  // Returns false without answering, so the caller can still try the command elsewhere. After this
  // point each path answers the invocation and returns true.
  if (!known.count(command)) return false;
  auto app = inv.app();
  zx::app::Window* window = app.GetWindow(label);
  auto* native = window ? static_cast<GtkWindow*>(window->native_window()) : nullptr;
  if (!native) {
    inv.Reject(json::value("window not found"));
    return true;
  }
  GtkWidget* widget = GTK_WIDGET(native);
  // Null while the window is not realized. Then the state flags read as unset, positions as 0, 0,
  // and the outer size falls back to the widget's own size.
  GdkWindow* gw = gtk_widget_get_window(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  // GTK measures in logical pixels and pages get physical ones, so positions and sizes are
  // multiplied by this: 800 by 600 at scale 2 is answered as 1600 by 1200.
  const int scale = gtk_widget_get_scale_factor(widget);
  auto point = [](std::int64_t x, std::int64_t y) { return json::object{{"x", x}, {"y", y}}; };
  auto size = [](std::int64_t w, std::int64_t h) {
    return json::object{{"width", w}, {"height", h}};
  };
  const GdkWindowState state = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  if (command == "scale_factor") {
    inv.Resolve(json::value(double(scale)));
  } else if (command == "inner_position" || command == "outer_position") {
    int x = 0, y = 0;
    if (gw && command == "inner_position") {
      gdk_window_get_origin(gw, &x, &y);
    } else if (gw) {
      GdkRectangle frame;
      // The frame extents include the window manager's borders and title bar, which is the
      // difference between the outer and the inner queries.
      gdk_window_get_frame_extents(gw, &frame);
      x = frame.x;
      y = frame.y;
    }
    inv.Resolve(point(x * scale, y * scale));
  } else if (command == "inner_size" || command == "outer_size") {
    int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
    if (gw && command == "outer_size") {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gw, &frame);
      w = frame.width;
      h = frame.height;
    }
    inv.Resolve(size(w * scale, h * scale));
  } else if (command == "is_focused") {
    inv.Resolve(json::value(static_cast<bool>(gtk_window_is_active(native))));
  } else if (command == "is_decorated") {
    inv.Resolve(json::value(static_cast<bool>(gtk_window_get_decorated(native))));
  } else if (command == "is_resizable" || command == "is_maximizable") {
    inv.Resolve(json::value(static_cast<bool>(gtk_window_get_resizable(native))));
  } else if (command == "is_minimizable") {
    inv.Resolve(json::value(true));
  } else if (command == "is_closable") {
    inv.Resolve(json::value(static_cast<bool>(gtk_window_get_deletable(native))));
  } else if (command == "is_enabled") {
    inv.Resolve(json::value(static_cast<bool>(gtk_widget_is_sensitive(widget))));
  } else if (command == "is_always_on_top") {
    inv.Resolve(json::value((state & GDK_WINDOW_STATE_ABOVE) != 0));
  } else if (command == "is_minimized") {
    inv.Resolve(json::value((state & GDK_WINDOW_STATE_ICONIFIED) != 0));
  } else if (command == "is_fullscreen") {
    inv.Resolve(json::value((state & GDK_WINDOW_STATE_FULLSCREEN) != 0));
  } else if (command == "title") {
    const char* t = gtk_window_get_title(native);
    inv.Resolve(json::value(t ? t : ""));
  } else if (command == "current_monitor") {
    inv.Resolve(MonitorJson(gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr));
  } else if (command == "primary_monitor") {
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // Some displays, such as those of Wayland, name no primary monitor; the first one is then
    // given. Null is left for a display with no monitors.
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    inv.Resolve(MonitorJson(m));
  } else if (command == "monitor_from_point") {
    const auto& a = inv.args();
    auto num = [&](const char* k) {
      const auto* v = Arg(a, k);
      return v && v->is_number() ? v->to_number<double>() : 0.0;
    };
    // The point comes in physical pixels and is divided by this window's scale to match GTK's
    // geometry: x = 3000 at scale 2 is looked up as 1500.
    int x = static_cast<int>(num("x") / scale), y = static_cast<int>(num("y") / scale);
    GdkMonitor* found = nullptr;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      // The right and bottom edges are excluded, so neighbouring monitors do not both match: with
      // a first monitor of width 1920, x = 1919 is on it and 1920 on the next. For mirrored
      // monitors, the last match is the one given.
      if (x >= g.x && x < g.x + g.width && y >= g.y && y < g.y + g.height) found = m;
    }
    inv.Resolve(MonitorJson(found));
  } else if (command == "available_monitors") {
    json::array out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      out.push_back(MonitorJson(gdk_display_get_monitor(display, i)));
    inv.Resolve(std::move(out));
  } else if (command == "cursor_position") {
    int x = 0, y = 0;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
      if (GdkDevice* p = gdk_seat_get_pointer(seat)) gdk_device_get_position(p, nullptr, &x, &y);
    }
    inv.Resolve(point(x * scale, y * scale));
  } else if (command == "theme") {
    gboolean dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                 "gtk-theme-name", &theme, nullptr);
    // Dark when the application prefers a dark theme or the theme's name says so, as
    // "Adwaita-dark" does. The name is tested before g_free, which accepts the null left when no
    // name is set.
    bool is_dark = dark ||
                   (theme && std::string_view(theme).find("dark") != std::string_view::npos) ||
                   (theme && std::string_view(theme).find("Dark") != std::string_view::npos);
    g_free(theme);
    inv.Resolve(json::value(is_dark ? "dark" : "light"));
  }
  return true;
}

}  // namespace zx::desktop
