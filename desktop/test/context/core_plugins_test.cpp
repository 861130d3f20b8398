// The framework's own plugins without a display: resources, images, the menu model, the tray's
// refusal, event registrations, the default window icon and the dropped-file allowances.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "test_support.h"
#include "zx/base/atomic_file.h"
#include "zx/desktop/context.h"
#include "zx/desktop/plugins/core_plugins.h"
#include "zx/desktop/plugins/plugins.h"

namespace zx::desktop {
namespace {

namespace json = boost::json;
using test::Call;

// Allows no path at first, and its home folder is one that should not exist. Whatever passes a
// check later was added by the test itself.
std::shared_ptr<PathScope> EmptyScope() {
  return std::make_shared<PathScope>(ScopeValues{}, BaseFolders{"/nonexistent-home", "", "", ""});
}

// Runs a command that should succeed and returns its answer. A failure is recorded but does not
// stop the test, and the error value is returned instead. The view is the page that makes the
// call, which decides what resources it can reach.
json::value CallOk(Plugin& p, const std::string& cmd, json::object args,
                   const std::string& view = "main") {
  auto a = Call(p, cmd, std::move(args), {}, "main", view);
  EXPECT_TRUE(a.ok) << cmd << ": " << json::serialize(a.value);
  return a.value;
}
// The counterpart for commands that should fail. An error that is a string comes back as it is,
// without JSON quotes, so it can be compared directly; other values come back as JSON.
std::string CallError(Plugin& p, const std::string& cmd, json::object args,
                      const std::string& view = "main") {
  auto a = Call(p, cmd, std::move(args), {}, "main", view);
  EXPECT_FALSE(a.ok) << cmd << " passed: " << json::serialize(a.value);
  return a.value.is_string() ? std::string(a.value.as_string()) : json::serialize(a.value);
}

// The path comes from the build as a macro. If the file cannot be read, the failure is recorded
// and the result is empty.
std::string IconFile() {
  auto data = zx::ReadFile(ZX_TEST_ICON_FILE);
  EXPECT_TRUE(data.ok());
  return data ? *data : std::string();
}

// The image plugin makes the resource and the resources plugin closes it. The two are created
// without being handed to each other, so this also shows that they work on the same set of
// resources.
TEST(CtxResources, ClosesOnlyThePagesOwnResources) {
  auto images = MakeImagePlugin(EmptyScope());
  auto resources = MakeResourcesPlugin();
  // One pixel takes four bytes: red, green, blue and alpha.
  auto rid =
      CallOk(*images, "new", {{"rgba", json::array{1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  ASSERT_TRUE(rid.is_number());
  // Another page cannot reach it, neither to read nor to close.
  EXPECT_EQ(CallError(*images, "size", {{"rid", rid}}, "browser-1"), "resource not found");
  // A page gets the same answer for another page's resource as for one that does not exist, so it
  // cannot tell the two apart. The close right after this shows that the refused one left the
  // resource alone.
  EXPECT_EQ(CallError(*resources, "close", {{"rid", rid}}, "browser-1"), "resource not found");
  EXPECT_TRUE(CallOk(*resources, "close", {{"rid", rid}}).is_null());
  // An id works for one close only. After that the image plugin cannot find it either.
  EXPECT_EQ(CallError(*resources, "close", {{"rid", rid}}), "resource not found");
  EXPECT_EQ(CallError(*images, "size", {{"rid", rid}}), "resource not found");
  // A string or a negative number is refused as an argument, before any lookup, and so gives a
  // different message from an unknown id.
  EXPECT_EQ(CallError(*resources, "close", {{"rid", "1"}}),
            "invalid args `rid` for command `close`");
  EXPECT_EQ(CallError(*resources, "close", {{"rid", -1}}),
            "invalid args `rid` for command `close`");
}

TEST(CtxImage, PixelsFilesAndPaths) {
  auto scope = EmptyScope();
  auto images = MakeImagePlugin(scope);
  // Pixels in, the same pixels out (base64), and the size.
  auto rid =
      CallOk(*images, "new",
             {{"rgba", json::array{1, 2, 3, 4, 250, 251, 252, 253}}, {"width", 2}, {"height", 1}});
  EXPECT_EQ(CallOk(*images, "size", {{"rid", rid}}), (json::value{{"width", 2}, {"height", 1}}));
  // The values 250 to 253 are fa to fd in hex. Bytes above 127 are included to show that they pass
  // unchanged.
  EXPECT_EQ(CallOk(*images, "rgba", {{"rid", rid}}),
            json::value(Base64("\x01\x02\x03\x04\xfa\xfb\xfc\xfd")));

  struct Bad {
    json::object args;
    std::string error;
  };
  // In turn: three bytes where 1 x 1 x 4 asks for four, a width of zero, and 300, which does not
  // fit in a byte.
  for (const Bad& c : std::vector<Bad>{
           {{{"rgba", json::array{1, 2, 3}}, {"width", 1}, {"height", 1}},
            "the image's pixels do not match its size"},
           {{{"rgba", json::array{1, 2, 3, 4}}, {"width", 0}, {"height", 1}},
            "invalid args `width` for command `new`"},
           {{{"rgba", json::array{1, 2, 300, 4}}, {"width", 1}, {"height", 1}},
            "invalid args `rgba` for command `new`"},
       }) {
    EXPECT_EQ(CallError(*images, "new", c.args), c.error);
  }

  // An image file's bytes, as a list of bytes or as base64.
  const std::string png = IconFile();
  json::array bytes;
  // Read as unsigned, because a plain char may be signed, and the first byte of a PNG file, 0x89,
  // would then go in as a negative number.
  for (unsigned char c : png) bytes.push_back(c);
  for (const json::value& b : {json::value(bytes), json::value(Base64(png))}) {
    auto r = CallOk(*images, "from_bytes", {{"bytes", b}});
    EXPECT_EQ(CallOk(*images, "size", {{"rid", r}}), (json::value{{"width", 16}, {"height", 16}}));
  }
  // Only the start is compared, as the rest of the message depends on the decoder.
  EXPECT_TRUE(CallError(*images, "from_bytes", {{"bytes", Base64("not an image")}})
                  .starts_with("failed to decode the image: "));

  // A path must be in the file-system scope.
  test::TempDir dir;
  const std::string file = dir.path() + "/icon.png";
  ASSERT_TRUE(zx::WriteFileAtomic(file, png).ok());
  // The file exists and is a good image, so the scope alone causes the refusal. The plugin holds
  // the same scope object, so AllowFile takes effect on the next call without a new plugin.
  EXPECT_EQ(CallError(*images, "from_path", {{"path", file}}), "forbidden path: " + file);
  scope->AllowFile(file);
  auto r = CallOk(*images, "from_path", {{"path", file}});
  EXPECT_EQ(CallOk(*images, "size", {{"rid", r}}), (json::value{{"width", 16}, {"height", 16}}));
}

// The form in which the menu commands describe an item: resource id, item id and kind.
json::value Triple(std::uint64_t rid, std::string_view id, std::string_view kind) {
  return json::array{rid, json::string(id), json::string(kind)};
}

// Menus are kept as a model that needs no display, so they can be built, changed and read here.
// Only the commands that show a menu need a window.
TEST(CtxMenu, TheModelThroughItsCommands) {
  auto menus = MakeMenuPlugin(EmptyScope());
  // The items name no kind; it follows from their fields. Text alone makes a MenuItem, "item" a
  // Predefined, "items" a Submenu and "checked" a Check.
  auto made = CallOk(
      *menus, "new",
      {{"kind", "Menu"},
       {"options",
        {{"items", json::array{
                       json::object{{"id", "a"}, {"text", "A"}},
                       json::object{{"item", "Separator"}},
                       json::object{{"text", "Sub"},
                                    {"items", json::array{json::object{
                                                  {"id", "c"}, {"text", "C"}, {"checked", true}}}}},
                   }}}}});
  ASSERT_TRUE(made.is_array());
  const json::value menu_rid = made.as_array()[0];
  const json::object menu{{"rid", menu_rid}, {"kind", "Menu"}};
  // Gives a copy of the menu's own arguments with the extra ones added, so the shared object stays
  // as it is for the next call.
  auto with = [&](json::object extra) {
    json::object o = menu;
    for (auto& [k, v] : extra) o[k] = v;
    return o;
  };
  auto items = CallOk(*menus, "items", menu).as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].as_array()[1], json::value("a"));
  EXPECT_EQ(items[0].as_array()[2], json::value("MenuItem"));
  EXPECT_EQ(items[1].as_array()[2], json::value("Predefined"));
  EXPECT_EQ(items[2].as_array()[2], json::value("Submenu"));
  // get finds nested items too.
  auto c = CallOk(*menus, "get", with({{"id", "c"}}));
  ASSERT_TRUE(c.is_array());
  EXPECT_EQ(c.as_array()[2], json::value("Check"));
  EXPECT_TRUE(CallOk(*menus, "get", with({{"id", "missing"}})).is_null());
  // Comes from the nested lookup, since the check item inside the submenu is not in the top-level
  // list.
  const json::object check{{"rid", c.as_array()[0]}, {"kind", "Check"}};

  // A new item, added at the front and at the end, then removed again.
  auto x = CallOk(*menus, "new", {{"kind", "MenuItem"}, {"options", {{"id", "x"}, {"text", "X"}}}});
  const std::uint64_t x_rid = x.as_array()[0].to_number<std::uint64_t>();
  CallOk(*menus, "insert",
         with({{"items", json::array{json::array{x_rid, "MenuItem"}}}, {"position", 0}}));
  // The pair is given bare here and inside a list in the insert above; the command takes either
  // form.
  CallOk(*menus, "append", with({{"items", json::array{x_rid, "MenuItem"}}}));
  items = CallOk(*menus, "items", menu).as_array();
  // Three items and two more: the same item may stand in a menu twice, under one resource id.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items.front(), Triple(x_rid, "x", "MenuItem"));
  EXPECT_EQ(items.back(), Triple(x_rid, "x", "MenuItem"));
  EXPECT_EQ(CallOk(*menus, "remove_at", with({{"position", 0}})), Triple(x_rid, "x", "MenuItem"));
  // A position past the end removes nothing and answers null; it is not an error.
  EXPECT_TRUE(CallOk(*menus, "remove_at", with({{"position", 99}})).is_null());
  // The copy at the front is already gone, so this takes the one at the end and the menu is back
  // to three. Another removal then fails, unlike remove_at with a bad position.
  CallOk(*menus, "remove", with({{"item", json::array{x_rid, "MenuItem"}}}));
  EXPECT_EQ(CallOk(*menus, "items", menu).as_array().size(), 3u);
  EXPECT_EQ(CallError(*menus, "remove", with({{"item", json::array{x_rid, "MenuItem"}}})),
            "the item is not in the menu");

  // Item state.
  const json::object xi{{"rid", x_rid}, {"kind", "MenuItem"}};
  EXPECT_EQ(CallOk(*menus, "text", xi), json::value("X"));
  CallOk(*menus, "set_text", {{"rid", x_rid}, {"kind", "MenuItem"}, {"text", "Y"}});
  EXPECT_EQ(CallOk(*menus, "text", xi), json::value("Y"));
  CallOk(*menus, "set_enabled", {{"rid", x_rid}, {"kind", "MenuItem"}, {"enabled", false}});
  EXPECT_EQ(CallOk(*menus, "is_enabled", xi), json::value(false));
  EXPECT_EQ(CallOk(*menus, "is_checked", check), json::value(true));
  CallOk(*menus, "set_checked", {{"rid", check.at("rid")}, {"kind", "Check"}, {"checked", false}});
  EXPECT_EQ(CallOk(*menus, "is_checked", check), json::value(false));
  // These two calls only have to be accepted. They cover two modifiers with a letter, and a
  // function key.
  CallOk(*menus, "set_accelerator",
         {{"rid", x_rid}, {"kind", "MenuItem"}, {"accelerator", "CmdOrCtrl+Shift+K"}});
  CallOk(*menus, "set_accelerator",
         {{"rid", x_rid}, {"kind", "MenuItem"}, {"accelerator", "Alt+F4"}});

  struct Bad {
    std::string command;
    json::object args;
    std::string error;
  };
  // Read again, because the list from before still holds the added items. The submenu is third
  // once more.
  items = CallOk(*menus, "items", menu).as_array();
  json::value sub = items[2].as_array()[0];
  // The kind in the arguments must suit the command and also match what the resource really is:
  // "text" fails for a MenuItem that is called a Check. A bad accelerator is quoted back whole,
  // whether the key or the modifier is unknown.
  for (const Bad& b : std::vector<Bad>{
           {"is_checked", xi, "invalid args `kind` for command `is_checked`"},
           {"text", {{"rid", x_rid}, {"kind", "Check"}}, "invalid args `kind` for command `text`"},
           {"items", xi, "invalid args `kind` for command `items`"},
           {"set_accelerator",
            {{"rid", x_rid}, {"accelerator", "Ctrl+Nope"}},
            "invalid accelerator: Ctrl+Nope"},
           {"set_accelerator",
            {{"rid", x_rid}, {"accelerator", "Hyper+K"}},
            "invalid accelerator: Hyper+K"},
           {"new",
            {{"kind", "Predefined"}, {"options", {{"item", "Teleport"}}}},
            "invalid args `item` for command `new`"},
           {"new", {{"kind", "Window"}}, "invalid args `kind` for command `new`"},
           // A submenu cannot go into itself, a menu into nothing.
           {"append",
            {{"rid", sub}, {"kind", "Submenu"}, {"items", json::array{sub, "Submenu"}}},
            "a menu cannot hold Submenu " + std::string(items[2].as_array()[1].as_string()) +
                " there"},
           {"append", with({{"items", json::array{menu_rid, "Menu"}}}),
            "a menu cannot hold Menu " + std::string(made.as_array()[1].as_string()) + " there"},
           // Without a display there is no window to show it in.
           {"popup", menu, "window not found"},
           {"set_as_window_menu", menu, "window not found"},
       }) {
    EXPECT_EQ(CallError(*menus, b.command, b.args), b.error) << b.command;
  }
  // Another page cannot reach the menu.
  EXPECT_EQ(CallError(*menus, "items", menu, "browser-1"), "resource not found");
  // macOS application menus: accepted, nothing to do here.
  EXPECT_TRUE(CallOk(*menus, "set_as_help_menu_for_nsapp", {{"rid", sub}}).is_null());

  // The default menu has five entries at the top, each a submenu; the second of them holds eight
  // items.
  auto def = CallOk(*menus, "create_default", {});
  auto top = CallOk(*menus, "items", {{"rid", def.as_array()[0]}, {"kind", "Menu"}}).as_array();
  ASSERT_EQ(top.size(), 5u);
  for (const auto& t : top) EXPECT_EQ(t.as_array()[2], json::value("Submenu"));
  auto edit =
      CallOk(*menus, "items", {{"rid", top[1].as_array()[0]}, {"kind", "Submenu"}}).as_array();
  EXPECT_EQ(edit.size(), 8u);
}

// Making a tray icon fails with a readable message when there is no display for it. Looking up or
// removing an unknown id is no error and gives null, while a command on an unknown resource id
// fails as it does in the other plugins.
TEST(CtxTray, RefusedClearlyWithoutATray) {
  auto tray = MakeTrayPlugin(EmptyScope());
  EXPECT_EQ(CallError(*tray, "new", {{"options", {{"id", "main"}, {"tooltip", "Zephranox"}}}}),
            "the system tray is not available on this display");
  EXPECT_TRUE(CallOk(*tray, "get_by_id", {{"id", "main"}}).is_null());
  EXPECT_TRUE(CallOk(*tray, "remove_by_id", {{"id", "main"}}).is_null());
  EXPECT_EQ(CallError(*tray, "set_tooltip", {{"rid", 999999}, {"tooltip", "x"}}),
            "resource not found");
}

// Two listeners for the same event on the same page get different ids, so one can be removed by
// its id without naming the other.
TEST(CtxEvent, ListenNamesEachRegistration) {
  auto events = MakeEventPlugin();
  auto a = CallOk(*events, "listen", {{"event", "zx://drag-drop"}, {"handler", 1}});
  auto b = CallOk(*events, "listen", {{"event", "zx://drag-drop"}, {"handler", 2}});
  ASSERT_TRUE(a.is_number() && b.is_number());
  EXPECT_NE(a, b);
  EXPECT_TRUE(CallOk(*events, "unlisten", {{"event", "zx://drag-drop"}, {"eventId", a}}).is_null());
}

TEST(CtxWindowIcon, TheAppIconAtItsWindowSize) {
  auto icon = DefaultWindowIcon();
  ASSERT_TRUE(icon.ok()) << icon.error().what();
  EXPECT_EQ(icon->width, 128);
  EXPECT_EQ(icon->height, 128);
  // Four bytes for each pixel, 65536 in all. Asserted, because the lines below index into the
  // data.
  ASSERT_EQ(icon->rgba.size(), 128u * 128u * 4u);
  // Byte 3 is the alpha of the top left pixel, and 0 is fully transparent.
  EXPECT_EQ(static_cast<unsigned char>(icon->rgba[3]), 0);  // the rounded corner
  // The alpha of the pixel at row 64, column 64: (64 * 128 + 64) * 4 + 3 is 33027. A value of 255
  // is fully opaque.
  EXPECT_EQ(static_cast<unsigned char>(icon->rgba[(64 * 128 + 64) * 4 + 3]), 255);
}

// A window with nothing but a label, enough for a handler that tells windows apart by it. Asking
// for the web view aborts the test program, so a handler that began to use the page would show up
// at once.
class FakeWindow : public zx::app::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  zx::app::WebView& view() override { std::abort(); }
  void Show() override {}
  void Hide() override {}
  bool IsVisible() const override { return true; }
  void Focus() override {}
  void SetTitle(std::string_view) override {}
  void Close() override {}

 private:
  std::string label_;
};

TEST(CtxDropAllowances, OnlyWhatIsDroppedOntoMain) {
  test::TempDir dir;
  const std::string file = dir.path() + "/dropped.yaml";
  const std::string folder = dir.path() + "/folder";
  // Only the folders are made. The file "deep/x.yaml" checked below never exists, so the checks
  // also cover a path that has yet to be created.
  std::filesystem::create_directories(folder + "/deep");
  ASSERT_TRUE(zx::WriteFileAtomic(file, "a: 1\n").ok());
  ASSERT_TRUE(zx::WriteFileAtomic(dir.path() + "/sibling.yaml", "b: 2\n").ok());
  auto scope = EmptyScope();
  auto handler = MakeDropAllowances(scope);
  FakeWindow main("main"), splash("splashscreen");
  // The file and the folder travel in every event, so the kind and the window alone decide what
  // happens.
  auto event = [&](zx::app::DragDropKind kind) {
    zx::app::DragDropEvent e;
    e.kind = kind;
    e.paths = {file, folder};
    return e;
  };
  // Hovering allows nothing, nor does a drop onto another window.
  handler(main, event(zx::app::DragDropKind::kEnter));
  // The right kind of event on the wrong window; the one before was the right window with the
  // wrong kind.
  handler(splash, event(zx::app::DragDropKind::kDrop));
  EXPECT_FALSE(scope->Check(file).ok());
  EXPECT_FALSE(scope->Check(folder + "/deep/x.yaml").ok());

  handler(main, event(zx::app::DragDropKind::kDrop));
  EXPECT_TRUE(scope->Check(file).ok());
  // A dropped folder allows what lies below it at any depth, here two levels down.
  EXPECT_TRUE(scope->Check(folder + "/deep/x.yaml").ok());
  // Exactly those: not the file beside the dropped one, no way out through "..".
  EXPECT_EQ(scope->Check(dir.path() + "/sibling.yaml").error().what(),
            "forbidden path: " + dir.path() + "/sibling.yaml");
  // The path begins with the allowed folder but leads to the sibling, so comparing the beginnings
  // of the paths would not be enough.
  EXPECT_FALSE(scope->Check(folder + "/../sibling.yaml").ok());
  // A dropped file allows that one path and nothing below it, unlike a folder.
  EXPECT_FALSE(scope->Check(file + "/x").ok());
}

}  // namespace
}  // namespace zx::desktop
