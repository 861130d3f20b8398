// The tray plugin ("plugin:tray|…"): tray icons as resources of the page, with a menu from the
// menu plugin.
#include <array>
#include <map>
#include <mutex>

#include <boost/json.hpp>

#include "core_support.h"
#include "menu_plugin.h"

namespace zx::desktop {
namespace {

namespace json = boost::json;
using namespace internal;

// The GTK status icon (an XEmbed tray icon) exists on X11 displays only.
bool TrayAvailable() {
  // The type is compared by name, so no X11 backend header is needed. A Wayland display
  // ("GdkWaylandDisplay") and a missing display both give false.
  GdkDisplay* d = gdk_display_get_default();
  return d && std::string_view(G_OBJECT_TYPE_NAME(d)) == "GdkX11Display";
}
constexpr std::string_view kNoTray = "the system tray is not available on this display";

// GtkStatusIcon is deprecated in GTK 3, so its warnings stay off up to the matching END macro
// below the command table.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class TrayIcon : public Resource {
 public:
  std::string id;
  std::string owner;
  // Number given by the page that ends the click event's name. Without one, clicks still open the
  // menu but send no event.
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
  // Null also means closed: Sync, Find and SetVisible test it before they rely on the icon.
  GtkStatusIcon* native = nullptr;  // main thread only
  // Holds the menu shown last, which has to outlive Clicked because GTK keeps it on screen after
  // the call returns.
  GRef<GtkWidget> popup;

  // Clears native before handing over the widget, so a second Close returns early. The posted task
  // captures only the widget pointer and the reference it owns, so it doesn't need this object to
  // be alive.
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
    // Pushes every setting again instead of only the changed one, which lets the setters just
    // store a value and leave the GTK work to Dispatch.
    if (!native) return;
    if (icon) {
      auto pb = ToPixbuf(*icon);
      gtk_status_icon_set_from_pixbuf(native, pb.get());
    } else {
      // With no image set, a themed icon gives the user something to see and click.
      gtk_status_icon_set_from_icon_name(native, "application-x-executable");
    }
    // A null text removes the tooltip in GTK, so an empty setting is passed as null.
    gtk_status_icon_set_tooltip_text(native, tooltip.empty() ? nullptr : tooltip.c_str());
    gtk_status_icon_set_title(native, title.c_str());
    gtk_status_icon_set_visible(native, visible);
  }
};

class TrayPlugin : public Plugin {
 public:
  TrayPlugin(std::shared_ptr<PathScope> scope, std::shared_ptr<MenuPlugin> menus,
             PageEventSink sink)
      : scope_(std::move(scope)), menus_(std::move(menus)), sink_(std::move(sink)) {}
  std::string_view name() const override { return "tray"; }

  // False tells the caller that the command isn't in the table. For a known command the lock is
  // held until the answer is given, so commands can't interleave on the maps.
  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    const Entry* entry = FindCommand(kCommands, command);
    if (!entry) return false;
    std::lock_guard lock(mu_);
    Answer(inv, Dispatch(*entry, inv));
    return true;
  }

 private:
  // One call of a command: the invocation, its arguments, the page, and the tray icon that the
  // call names by rid (for the commands on one).
  struct Call {
    std::string_view command;
    zx::app::Invocation& inv;
    const json::object& args;
    const std::string& owner;
    std::shared_ptr<TrayIcon> icon;
  };
  using Run = Result<json::value> (TrayPlugin::*)(const Call&);
  // One row of the command table. Adding a command takes a member function with the Run signature,
  // a row, and a larger array size.
  struct Entry {
    std::string_view name;
    bool on_icon;  // the call names a tray icon by rid, looked up first and synced after
    Run run;
  };
  static const std::array<Entry, 11> kCommands;

  // Runs commands without an icon directly. For the others it resolves the rid under the calling
  // page's owner key first, so the handlers can use call.icon without a null test.
  Result<json::value> Dispatch(const Entry& entry, zx::app::Invocation& inv) {
    Call call{entry.name, inv, inv.args(), Owner(inv), nullptr};
    if (!entry.on_icon) return (this->*entry.run)(call);
    auto rid = WholeArg(call.args, "rid");
    if (!rid) return InvalidArgs("rid", call.command);
    call.icon = ResourceTable::Shared().Get<TrayIcon>(call.owner, *rid);
    if (!call.icon) return Error("resource not found");
    auto r = (this->*entry.run)(call);
    // Sync follows success only. The setters validate before they assign, so after an error the
    // stored settings still match the widget.
    if (r) call.icon->Sync();
    return r;
  }

  // Everything that can be refused is checked before the native icon is made, so an early return
  // leaves no widget behind.
  Result<json::value> New(const Call& c) {
    const json::object& a = c.args;
    const std::string& owner = c.owner;
    if (!TrayAvailable()) return Error(std::string(kNoTray));
    json::object o;
    // Options are copied; when the object is missing, o stays empty and the defaults of TrayIcon
    // apply.
    if (const auto* p = ObjectArg(a, "options")) o = *p;
    auto t = std::make_shared<TrayIcon>();
    t->owner = owner;
    t->app = c.inv.app();
    t->id = StringArg(o, "id");
    // The counter moves only when the page gives no id: the first such icon is "zx-tray-1", the
    // next "zx-tray-2".
    if (t->id.empty()) t->id = "zx-tray-" + std::to_string(next_id_++);
    if (Find(owner, t->id)) return Error("a tray icon with the id " + t->id + " exists");
    if (auto h = WholeArg(a, "handler")) t->handler = *h;
    auto icon = ImageFrom(Arg(o, "icon"), owner, scope_.get());
    if (!icon) return icon.error();
    t->icon = *icon;
    auto menu = MenuRef(*menus_, Arg(o, "menu"), owner, c.command);
    if (!menu) return menu.error();
    t->menu = *menu;
    t->tooltip = StringArg(o, "tooltip");
    t->title = StringArg(o, "title");
    t->temp_dir = StringArg(o, "tempDirPath");
    if (auto b = BoolArg(o, "showMenuOnLeftClick")) t->menu_on_left = *b;
    // Both spellings are accepted and this one wins: showMenuOnLeftClick true with menuOnLeftClick
    // false leaves menu_on_left false.
    if (auto b = BoolArg(o, "menuOnLeftClick")) t->menu_on_left = *b;
    if (auto b = BoolArg(o, "iconAsTemplate")) t->as_template = *b;
    t->native = gtk_status_icon_new();
    // Needs t->native, so it comes after the creation; Sync then fills in the image, texts and
    // visibility.
    Connect(t);
    t->Sync();
    std::uint64_t rid = ResourceTable::Shared().Add(owner, t);
    trays_[t->id] = t;
    rids_[t.get()] = rid;
    // The page gets both values, since it may not know a generated id: rid 7 would come back as
    // [7, "zx-tray-1"].
    return json::value(json::array{rid, json::string(t->id)});
  }

  Result<json::value> GetById(const Call& c) {
    auto t = Find(c.owner, StringArg(c.args, "id"));
    if (!t) return json::value(nullptr);
    return json::value(RidOf(c.owner, t));
  }

  // An unknown id also answers null, so removing twice is no error. The entry in trays_ stays
  // until a later Find sees the icon closed.
  Result<json::value> RemoveById(const Call& c) {
    auto t = Find(c.owner, StringArg(c.args, "id"));
    if (t) ResourceTable::Shared().Close(c.owner, RidOf(c.owner, t));
    return json::value(nullptr);
  }

  Result<json::value> SetIcon(const Call& c) {
    auto icon = ImageFrom(Arg(c.args, "icon"), c.owner, scope_.get());
    if (!icon) return icon.error();
    c.icon->icon = *icon;
    return json::value(nullptr);
  }

  Result<json::value> SetMenu(const Call& c) {
    auto menu = MenuRef(*menus_, Arg(c.args, "menu"), c.owner, c.command);
    if (!menu) return menu.error();
    // Nothing is redrawn now: Clicked builds the popup from this node at the next click.
    c.icon->menu = *menu;
    return json::value(nullptr);
  }

  Result<json::value> SetTooltip(const Call& c) {
    c.icon->tooltip = StringArg(c.args, "tooltip");
    return json::value(nullptr);
  }

  Result<json::value> SetTitle(const Call& c) {
    c.icon->title = StringArg(c.args, "title");
    return json::value(nullptr);
  }

  Result<json::value> SetVisible(const Call& c) {
    auto v = BoolArg(c.args, "visible");
    if (!v) return InvalidArgs("visible", c.command);
    // Showing needs a native icon; hiding without one is accepted and just recorded.
    if (*v && !c.icon->native) return Error(std::string(kNoTray));
    c.icon->visible = *v;
    return json::value(nullptr);
  }

  Result<json::value> SetTempDirPath(const Call& c) {
    c.icon->temp_dir = StringArg(c.args, "path");
    return json::value(nullptr);
  }

  // A macOS rendering hint.
  Result<json::value> SetIconAsTemplate(const Call& c) {
    auto v = BoolArg(c.args, "asTemplate");
    if (!v) return InvalidArgs("asTemplate", c.command);
    c.icon->as_template = *v;
    return json::value(nullptr);
  }

  Result<json::value> SetShowMenuOnLeftClick(const Call& c) {
    auto v = BoolArg(c.args, "onLeft");
    if (!v) return InvalidArgs("onLeft", c.command);
    // Affects the left button only, as the right-click handler passes true regardless.
    c.icon->menu_on_left = *v;
    return json::value(nullptr);
  }

  // The page's tray icon with that id, while its resource is open.
  std::shared_ptr<TrayIcon> Find(const std::string& owner, const std::string& id) {
    auto it = trays_.find(id);
    if (it == trays_.end()) return nullptr;
    auto t = it->second.lock();
    // An expired or closed icon is dropped from the map. One that is open but belongs to another
    // owner is hidden from this caller and kept in the map.
    if (!t || !t->native || RidOf(owner, t) == 0) {
      if (!t || !t->native) trays_.erase(it);
      return nullptr;
    }
    return t;
  }
  // Returns 0 when the owner has no such open resource. Entries in rids_ outlive their icons and
  // an address can be reused, so the stored rid counts only if the table still maps it to this
  // very object.
  std::uint64_t RidOf(const std::string& owner, const std::shared_ptr<TrayIcon>& t) {
    auto r = rids_.find(t.get());
    if (r != rids_.end() && ResourceTable::Shared().Get<TrayIcon>(owner, r->second) == t)
      return r->second;
    return 0;
  }

  // Hooks up the GTK signals. Link holds the icon weakly, so the widget's handlers don't keep a
  // released TrayIcon alive.
  void Connect(const std::shared_ptr<TrayIcon>& t) {
    struct Link {
      TrayPlugin* plugin;
      std::weak_ptr<TrayIcon> tray;
    };
    // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
    auto on_activate = +[](GtkStatusIcon*, gpointer data) {
      auto* l = static_cast<Link*>(data);
      if (auto t = l->tray.lock()) l->plugin->Clicked(*t, "Left", t->menu_on_left);
    };
    auto on_popup = +[](GtkStatusIcon*, guint, guint, gpointer data) {
      auto* l = static_cast<Link*>(data);
      if (auto t = l->tray.lock()) l->plugin->Clicked(*t, "Right", true);
    };
    auto free_link = +[](gpointer p, GClosure*) { delete static_cast<Link*>(p); };
    // GLib calls free_link when a handler goes away, so the two handlers need a Link each; a
    // shared one would be deleted twice.
    g_signal_connect_data(t->native, "activate", G_CALLBACK(on_activate), new Link{this, t},
                          free_link, GConnectFlags(0));
    g_signal_connect_data(t->native, "popup-menu", G_CALLBACK(on_popup), new Link{this, t},
                          free_link, GConnectFlags(0));
  }

  // Opens the menu first, if wanted and set, then reports the click to the page if it gave a
  // handler.
  void Clicked(TrayIcon& t, const char* button, bool show_menu) {
    if (show_menu && t.menu) {
      GtkWidget* shell = BuildPopup(*menus_, t.menu, t.app);
      // A new widget has a floating reference; ref_sink makes it an owned one for popup to hold in
      // place of the previous menu.
      t.popup.reset(GTK_WIDGET(g_object_ref_sink(shell)));
      gtk_widget_show_all(shell);
      gtk_menu_popup_at_pointer(GTK_MENU(shell), nullptr);
    }
    if (!t.handler) return;
    // Stays at 0, 0 when there is no display, seat or pointer to ask.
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
  // Weak, so this map doesn't keep an icon alive once its other holders let go.
  std::map<std::string, std::weak_ptr<TrayIcon>> trays_;  // by id
  std::map<const TrayIcon*, std::uint64_t> rids_;
};

// The rows must number exactly 11: with fewer, the rest would be entries with an empty name and a
// null run pointer.
const std::array<TrayPlugin::Entry, 11> TrayPlugin::kCommands = {{
    {"new", false, &TrayPlugin::New},
    {"get_by_id", false, &TrayPlugin::GetById},
    {"remove_by_id", false, &TrayPlugin::RemoveById},
    {"set_icon", true, &TrayPlugin::SetIcon},
    {"set_menu", true, &TrayPlugin::SetMenu},
    {"set_tooltip", true, &TrayPlugin::SetTooltip},
    {"set_title", true, &TrayPlugin::SetTitle},
    {"set_visible", true, &TrayPlugin::SetVisible},
    {"set_temp_dir_path", true, &TrayPlugin::SetTempDirPath},
    {"set_icon_as_template", true, &TrayPlugin::SetIconAsTemplate},
    {"set_show_menu_on_left_click", true, &TrayPlugin::SetShowMenuOnLeftClick},
}};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::shared_ptr<Plugin> MakeTrayPlugin(std::shared_ptr<PathScope> scope, PageEventSink sink) {
  // Has to come before the moves on the next line, which leave scope and sink empty.
  auto menus = MenusFor(scope, sink);
  return std::make_shared<TrayPlugin>(std::move(scope), std::move(menus), std::move(sink));
}

}  // namespace zx::desktop
