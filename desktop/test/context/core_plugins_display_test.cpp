// The framework's own plugins and window support in a real application on a private Xvfb:
// the default window icon, a native window menu whose item reaches the page, a tray icon's
// resource, the window and web-view queries, and a real file drag from another window onto the
// page (the events, the page's own HTML drop event, and the file-system scope widened for exactly
// the dropped file). Pointer input comes from the X test extension.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <boost/json.hpp>

#include "test_support.h"
#include "zx/app/app.h"
#include "zx/base/atomic_file.h"
#include "zx/desktop/context.h"
#include "zx/desktop/plugins/resources.h"

// Last: the X headers define macros such as Status and None.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#undef Status
#undef None
#undef Bool

namespace zx::desktop {
namespace {

namespace json = boost::json;

// A private X server; the display number comes back through -displayfd.
class Xvfb {
 public:
  // Starts the server in a child process and reads the display number it writes into the pipe. If
  // the pipe, the fork or the start fails, display_ stays empty, and the test takes that as a
  // reason to skip.
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // The descriptor is passed by number. It stays open across exec because pipe() sets no
      // close-on-exec flag.
      std::string fd = std::to_string(fds[1]);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
               "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    pollfd p{fds[0], POLLIN, 0};
    // Each wait for output lasts at most 15 seconds. The parent has closed its own write end, so a
    // child that ends without writing, such as by the exit with 127, gives a read of 0 and ends
    // the loop at once.
    while (out.find('\n') == std::string::npos && ::poll(&p, 1, 15000) > 0) {
      char buf[32];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // The number counts only once its newline has arrived: "99" and a newline become ":99", while
    // a cut-off number leaves display_ empty.
    if (auto nl = out.find('\n'); nl != std::string::npos) display_ = ":" + out.substr(0, nl);
  }
  ~Xvfb() {
    // The check matters because kill() with -1 would signal every process this user may signal.
    // The wait afterwards reaps the child, so no zombie is left.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  // In the form ":N"; empty means that no server came up.
  std::string display_;
};

// The page passes what it sees to the test through the "report" command. It reports only the first
// drag-over, since these repeat while the pointer moves. It must cancel "dragover", or the browser
// would not fire "drop". The calls() helper awaits its commands one by one and stores {ok} or
// {error} for each, so a result has the same index as its command. "ready" is sent last, after the
// listeners have been asked for.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><body style="margin:0;width:100vw;height:100vh">drop here<script>
const report = (what, value) => __ZX__.core.invoke('report', {what, value});
let sawOver = false;
for (const n of ['zx://drag-enter', 'zx://drag-over', 'zx://drag-drop', 'zx://drag-leave',
                 'menu://event/7']) {
  __ZX__.event.listen(n, (e) => {
    if (n === 'zx://drag-over') { if (sawOver) return; sawOver = true; }
    report(n, e.payload);
  });
}
document.addEventListener('dragover', (e) => e.preventDefault());
document.addEventListener('drop', (e) => {
  e.preventDefault();
  report('html-drop', e.dataTransfer.files.length);
});
window.calls = async (name, list) => {
  const out = [];
  for (const [cmd, args] of list) {
    try { out.push({ok: await __ZX__.core.invoke(cmd, args)}); }
    catch (err) { out.push({error: String(err)}); }
  }
  report(name, out);
};
report('ready', null);
</script></body></html>)HTML";

// Main-thread steps, each polled every 20 ms until it is done, within one time limit.
struct Steps {
  // Each entry is a name for the failure message and a function that returns true once the step is
  // done. A function that returns false is called again on the next tick, so it must bear being
  // repeated.
  std::vector<std::pair<std::string, std::function<bool()>>> list;
  // Index of the step in progress; equal to the list's size when all are done.
  std::size_t at = 0;
  std::chrono::steady_clock::time_point deadline;
  // Name of the step that was in progress when time ran out, or empty if the list was finished.
  std::string failed;
};

// Everything happens in one application run. The test prepares the environment and the files,
// builds the app, and lets a timer work through the steps inside the main loop. The steps only
// start actions and collect results in local variables; nearly all checks come after Run has
// returned. Later steps rely on earlier ones, so their order matters.
TEST(CtxCorePluginsDisplay, MenusTrayIconQueriesAndDroppedFiles) {
  Xvfb x;
  // The environment below must be set before the app is built, because GTK reads it when it opens
  // the display. Without WAYLAND_DISPLAY and with the x11 backend, the windows land on the private
  // server, where the fake pointer works.
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  test::TempDir outside;  // not in the grant's scope
  const std::string dropped = outside.path() + "/dropped.yaml";
  ASSERT_TRUE(zx::WriteFileAtomic(dropped, "a: 1\n").ok());
  // A neighbour of the dropped file. It shows at the end that the drop opened up the file and not
  // its folder.
  ASSERT_TRUE(zx::WriteFileAtomic(outside.path() + "/sibling.yaml", "b: 2\n").ok());
  const std::string notes = home.path() + "/notes.txt";
  ASSERT_TRUE(zx::WriteFileAtomic(notes, "n\n").ok());

  auto ctx = BuildBuiltInContext();
  ASSERT_TRUE(ctx.ok()) << ctx.error().what();
  // The same scope object goes to the drop handler below, so a change made by the drop can be seen
  // here after the run.
  auto scope = (*ctx)->path_scope;
  // The starting point: without this check, the last check on the file could pass with no drop at
  // all.
  EXPECT_FALSE(scope->Check(dropped).ok());

  // Values by report name, in order of arrival.
  std::map<std::string, std::vector<json::value>> reports;  // main thread only
  std::vector<zx::app::DragDropEvent> drags;
  // Takes only the page's "report" command. Returning false for others leaves them to the plugins
  // behind MakeInvokeHandler.
  auto report = [&reports](zx::app::Invocation& inv) {
    if (inv.command() != "report") return false;
    const auto* v = inv.args().if_contains("value");
    // A report without a value is stored as null, so got() still sees that it came.
    reports[std::string(StringArg(inv.args(), "what"))].push_back(v ? *v : json::value(nullptr));
    inv.Resolve(nullptr);
    return true;
  };
  auto allowances = MakeDropAllowances(scope);

  zx::app::AppBuilder b;
  auto icon = DefaultWindowIcon();
  ASSERT_TRUE(icon.ok());
  b.SetIdentifier("dev.zephranox.display-test")
      .SetAssetServer([](std::string_view, std::string_view) {
        return zx::app::AssetResponse{200, "text/html; charset=utf-8", kPage, {}};
      })
      .AddWindow({.label = "main",
                  .title = "Display test",
                  .url = "zxapp://localhost/",
                  .width = 400,
                  .height = 300,
                  .on_page_load = ReleaseResourcesOnPageLoad()})
      .SetWindowIcon(*icon)
      .SetInvokeHandler(MakeInvokeHandler(*ctx, report))
      .OnDragDrop([&](zx::app::Window& w, const zx::app::DragDropEvent& e) {
        // Every event is kept in order, so that the first and the last can be checked, and then
        // passed on to the handler that widens the scope.
        drags.push_back(e);
        allowances(w, e);
      });
  auto app = b.Build();
  ASSERT_TRUE(app.ok()) << app.error().what();
  zx::app::AppHandle h = (*app)->handle();

  // Both are filled in by the "windows placed" step, as they need the running toolkit.
  GtkWidget* source = nullptr;
  Display* xd = nullptr;
  auto main_window = [&]() -> GtkWindow* {
    zx::app::Window* w = h.GetWindow("main");
    return w ? static_cast<GtkWindow*>(w->native_window()) : nullptr;
  };
  auto eval = [&](const std::string& js) { h.GetWindow("main")->view().Eval(js); };
  auto got = [&](const std::string& what) { return reports.count(what) > 0; };
  // Throws if nothing was reported under that name, so a step has to ask got() first.
  auto first = [&](const std::string& what) { return reports.at(what).front(); };
  int icon_w = 0, icon_h = 0;
  // Both start at the value that fails the checks at the end, so neither check can pass unless its
  // step has really run.
  bool rid_held = false, rid_after_reload = true;
  auto pointer_to = [&](int px, int py) {
    // Screen -1 means the one the pointer is on, and the last argument asks for no delay. The
    // flush is needed because Xlib would otherwise keep the request in its buffer.
    XTestFakeMotionEvent(xd, -1, px, py, 0);
    XFlush(xd);
    return true;
  };
  // One counter serves all pauses, and a pause ends when the count reaches a multiple of its
  // turns. The five pauses of 3 take it to 15, so pause(5) runs through 16, 17, 18, 19 and 20. The
  // first turn falls in the same tick as the step before, so 3 turns last about 40 ms. Moving or
  // adding a pause changes where the later ones start.
  int waited = 0;
  auto pause = [&waited](int turns) {  // lets the toolkit handle the input between moves
    return [&waited, turns] { return ++waited % turns == 0; };
  };

  // The steps capture local variables by reference, so all of those must live until Run returns.
  Steps steps;
  steps.list = {
      {"page ready", [&] { return got("ready"); }},
      {"windows placed",
       [&] {
         xd = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
         // Leaves the left edge free: the source covers x 0 to 100 and the page starts at 150, so
         // the two do not overlap and the pointer has to cross from one to the other.
         gtk_window_move(main_window(), 150, 0);
         // The drag source: another window offering one local file.
         source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
         gtk_window_set_default_size(GTK_WINDOW(source), 100, 100);
         gtk_window_move(GTK_WINDOW(source), 0, 0);
         static GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
         gtk_drag_source_set(source, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
         // Static, because the callback below captures nothing and still has to read it. It
         // captures nothing so that the plus sign can turn it into a plain function pointer for
         // G_CALLBACK.
         static std::string uri;
         uri = "file://" + dropped;
         auto give =
             +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
               // GTK expects the list to end with a null pointer.
               gchar* uris[] = {const_cast<gchar*>(uri.c_str()), nullptr};
               gtk_selection_data_set_uris(data, uris);
             };
         g_signal_connect(source, "drag-data-get", G_CALLBACK(give), nullptr);
         gtk_widget_show(source);
         return true;
       }},
      {"icon on the window",
       [&] {
         GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(main_window()));
         // There is no GDK window until the widget is realized, so the step tries again on the
         // next tick.
         if (!gw) return false;
         GdkAtom type;
         gint format = 0, length = 0;
         guchar* data = nullptr;
         // The property begins with the icon's width and height as two 32-bit values, so its first
         // 8 bytes are enough and the pixels are not fetched.
         if (gdk_property_get(gw, gdk_atom_intern("_NET_WM_ICON", FALSE),
                              gdk_atom_intern("CARDINAL", FALSE), 0, 8, FALSE, &type, &format,
                              &length, &data) &&
             data) {
           // 32-bit items arrive as longs.
           icon_w = static_cast<int>(reinterpret_cast<long*>(data)[0]);
           icon_h = static_cast<int>(reinterpret_cast<long*>(data)[1]);
           g_free(data);
         }
         // Stays false while the property is missing, which makes the step wait for the icon.
         return icon_w > 0;
       }},
      {"menu made and set",
       [&] {
         eval(R"JS((async () => {
           const [rid] = await __ZX__.core.invoke('plugin:menu|new', {kind: 'Menu', options: {items: [
             {text: 'File', items: [{id: 'hello', text: 'Hello', accelerator: 'CmdOrCtrl+H', handler: 7}]}]}});
           calls('menu', [['plugin:menu|set_as_window_menu', {rid, window: 'main'}],
                          ['plugin:menu|set_as_window_menu', {rid, window: 'main'}]]);
         })())JS");
         return true;
       }},
      {"menu answered", [&] { return got("menu"); }},
      {"menu item activated",
       [&] {
         // Once the menu is set, the window's child is a box with the menu bar as its first child.
         // The walk goes from the bar to "File", its submenu and "Hello", and tries again later if
         // any part is not there yet.
         GtkWidget* box = gtk_bin_get_child(GTK_BIN(main_window()));
         if (!GTK_IS_BOX(box)) return false;
         GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
         GtkWidget* bar = kids ? GTK_WIDGET(kids->data) : nullptr;
         // Frees only the list; the widgets still belong to their container.
         g_list_free(kids);
         if (!GTK_IS_MENU_BAR(bar)) return false;
         GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
         GtkWidget* file = tops ? GTK_WIDGET(tops->data) : nullptr;
         g_list_free(tops);
         GtkWidget* sub = file ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(file)) : nullptr;
         GList* items = sub ? gtk_container_get_children(GTK_CONTAINER(sub)) : nullptr;
         GtkWidget* hello = items ? GTK_WIDGET(items->data) : nullptr;
         g_list_free(items);
         if (!hello) return false;
         // Activates the item directly, so no menu has to be opened on screen.
         gtk_menu_item_activate(GTK_MENU_ITEM(hello));
         return true;
       }},
      {"menu event on the page", [&] { return got("menu://event/7"); }},
      {"tray, queries",
       [&] {
         // The checks after the run find these results by position, so a new command belongs at
         // the end and changes the expected count. If the tray cannot be made, the error is
         // reported under the same name, and the waiting step ends instead of using up the time
         // limit.
         eval(R"JS((async () => {
           const [rid, id] = await __ZX__.core.invoke('plugin:tray|new', {options: {id: 't1', tooltip: 'Z'}, handler: 3});
           calls('tray', [['plugin:tray|get_by_id', {id}], ['plugin:tray|set_title', {rid, title: 'T'}],
                          ['plugin:resources|close', {rid}], ['plugin:tray|get_by_id', {id}],
                          ['plugin:window|inner_size', {label: 'main'}],
                          ['plugin:window|title', {label: 'main'}],
                          ['plugin:window|scale_factor', {label: 'main'}],
                          ['plugin:window|primary_monitor', {label: 'main'}],
                          ['plugin:webview|get_all_webviews', {}],
                          ['plugin:webview|webview_size', {label: 'main'}],
                          ['plugin:webview|internal_toggle_devtools', {}],
                          ['plugin:event|listen', {event: 'x', handler: 1}],
                          ['plugin:window|is_minimized', {label: 'main'}],
                          ['plugin:window|is_fullscreen', {label: 'main'}]]);
         })().catch((e) => report('tray', String(e))))JS");
         return true;
       }},
      {"tray answered", [&] { return got("tray"); }},
      {"file opened",
       [&] {
         // Serializing the path gives a quoted and escaped string that can stand in the script.
         // Success and failure are both reported as "rid", and only a number counts as success.
         eval(
             "__ZX__.core.invoke('plugin:fs|open', {path: " + json::serialize(json::string(notes)) +
             ", options: {read: true}}).then((rid) => report('rid', rid), (e) => report('rid', "
             "String(e)))");
         return true;
       }},
      {"file held, page reloaded",
       [&] {
         if (!got("rid")) return false;
         // Asks the table directly, under the label "main", whether the file is held before the
         // page goes away.
         rid_held = first("rid").is_number() &&
                    ResourceTable::Shared().Get<Resource>(
                        "main", first("rid").to_number<std::uint64_t>()) != nullptr;
         // Must come before the reload: with the old report gone, a new "ready" can only come from
         // the page loaded again.
         reports.erase("ready");
         eval("location.reload()");
         return true;
       }},
      {"page back",
       [&] {
         if (!got("ready")) return false;
         // The same lookup with the same id, now that the new page has reported.
         rid_after_reload = ResourceTable::Shared().Get<Resource>(
                                "main", first("rid").to_number<std::uint64_t>()) != nullptr;
         return true;
       }},
      {"pointer on the source", [&] { return pointer_to(50, 50); }},
      {"pause", pause(3)},
      {"press",
       [&] {
         // Pressed at (50, 50), inside the source. The moves then go by stages to x 70, still on
         // the source, 120, between the windows, and 250, on the page. GTK begins a drag only
         // after the pointer has moved some way with the button down.
         XTestFakeButtonEvent(xd, 1, True, 0);
         XFlush(xd);
         return true;
       }},
      {"pause", pause(3)},
      {"move 1", [&] { return pointer_to(70, 60); }},
      {"pause", pause(3)},
      {"move 2", [&] { return pointer_to(120, 80); }},
      {"pause", pause(3)},
      {"move 3", [&] { return pointer_to(250, 120); }},
      {"pause", pause(3)},
      {"move 4", [&] { return pointer_to(300, 150); }},
      {"entered", [&] { return got("zx://drag-enter"); }},
      {"move 5", [&] { return pointer_to(310, 160); }},
      {"pause", pause(5)},
      {"release",
       [&] {
         // Comes only after the page has reported the drag entering, followed by one more move and
         // a pause, so the drop falls on a target that already knows of the drag.
         XTestFakeButtonEvent(xd, 1, False, 0);
         XFlush(xd);
         return true;
       }},
      {"dropped", [&] { return got("zx://drag-drop") && got("html-drop"); }},
  };
  // One limit for all steps together, not for each.
  steps.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  // Captures nothing so that it can serve as a GLib callback, and gets its state through the data
  // pointer. A tick runs steps until one is not done, so several quick steps can finish in the
  // same tick.
  auto tick = [](gpointer data) -> gboolean {
    auto* s = static_cast<std::pair<Steps*, zx::app::AppHandle*>*>(data);
    Steps& st = *s->first;
    while (st.at < st.list.size() && st.list[st.at].second()) ++st.at;
    if (st.at == st.list.size() || std::chrono::steady_clock::now() > st.deadline) {
      // Only an unfinished list counts as a failure; steps that finish late in the last tick still
      // pass.
      if (st.at < st.list.size()) st.failed = st.list[st.at].first;
      s->second->Exit(0);
      // Takes the timer away, so it cannot run again with the local data behind its pointer.
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  };
  std::pair<Steps*, zx::app::AppHandle*> tick_data{&steps, &h};
  auto run = (*app)->Run([&](zx::app::AppHandle&, zx::app::RunEvent e) {
    // The timer starts only when the app is ready, so the first step already runs inside the main
    // loop.
    if (e == zx::app::RunEvent::kReady) g_timeout_add(20, tick, &tick_data);
  });
  // Done before the assertions, since a failed ASSERT leaves the test at once. The pointer is null
  // if the step that makes the window was never reached.
  if (source) gtk_widget_destroy(source);
  ASSERT_TRUE(run.ok());
  // Must come before the checks below: they read reports through first(), which throws for one
  // that never arrived.
  ASSERT_EQ(steps.failed, "") << "step timed out";

  EXPECT_EQ(icon_w, 128);
  EXPECT_EQ(icon_h, 128);

  // The first set gives no previous menu, the second the menu itself; the item's id arrives.
  auto menu = first("menu").as_array();
  EXPECT_TRUE(menu[0].as_object().at("ok").is_null());
  // The previous menu comes back as an array, like the answer of "new".
  EXPECT_TRUE(menu[1].as_object().at("ok").is_array());
  EXPECT_EQ(first("menu://event/7"), json::value("hello"));

  auto tray = first("tray").as_array();
  // One result for each command in the tray step. Asserted, because the lines below index up to
  // 13.
  ASSERT_EQ(tray.size(), 14u) << json::serialize(first("tray"));
  EXPECT_TRUE(tray[0].as_object().at("ok").is_number());  // get_by_id: the rid
  EXPECT_TRUE(tray[2].as_object().at("ok").is_null());    // closed
  // Closing the resource took the tray icon itself away, so its id finds nothing any more.
  EXPECT_TRUE(tray[3].as_object().at("ok").is_null());    // gone
  EXPECT_EQ(tray[4].as_object().at("ok"), (json::value{{"width", 400}, {"height", 300}}));
  EXPECT_EQ(tray[5].as_object().at("ok"), json::value("Display test"));
  EXPECT_EQ(tray[6].as_object().at("ok").to_number<double>(), 1.0);
  // The size given to Xvfb on its command line.
  EXPECT_EQ(tray[7].as_object().at("ok").as_object().at("size"),
            (json::value{{"width", 1280}, {"height", 800}}));
  EXPECT_EQ(tray[8].as_object().at("ok"),
            (json::value(json::array{json::object{{"label", "main"}, {"windowLabel", "main"}}})));
  // The page is below the menu bar: its height is the window's less the bar's.
  EXPECT_EQ(tray[9].as_object().at("ok").as_object().at("width"), json::value(400));
  const auto page_height = tray[9].as_object().at("ok").as_object().at("height").to_number<int>();
  // The window is 300 high, so less than 300 proves that the bar takes room, and more than 200
  // that it takes only a strip.
  EXPECT_GT(page_height, 200);
  EXPECT_LT(page_height, 300);
  EXPECT_TRUE(tray[10].as_object().contains("error"));  // no developer tools in this build
  EXPECT_TRUE(tray[11].as_object().at("ok").is_number());
  EXPECT_EQ(tray[12].as_object().at("ok"), json::value(false));
  EXPECT_EQ(tray[13].as_object().at("ok"), json::value(false));

  // An open file belongs to the page that opened it: a reload closes it.
  EXPECT_TRUE(rid_held) << json::serialize(first("rid"));
  EXPECT_FALSE(rid_after_reload);

  // The drag: reported to the handler and the page with the dropped path; the page's own HTML
  // drop still happens; and the scope now allows exactly that file.
  ASSERT_GE(drags.size(), 2u);
  // The drag begins with an enter and ends with the drop, so no other event follows the drop.
  EXPECT_EQ(drags.front().kind, zx::app::DragDropKind::kEnter);
  EXPECT_EQ(drags.back().kind, zx::app::DragDropKind::kDrop);
  EXPECT_EQ(drags.back().paths, std::vector<std::string>{dropped});
  EXPECT_EQ(first("zx://drag-enter").as_object().at("paths"),
            (json::value(json::array{json::string(dropped)})));
  EXPECT_EQ(first("zx://drag-drop").as_object().at("paths"),
            (json::value(json::array{json::string(dropped)})));
  EXPECT_TRUE(first("zx://drag-drop").as_object().at("position").is_object());
  EXPECT_TRUE(got("zx://drag-over"));
  EXPECT_FALSE(got("zx://drag-leave"));  // a drop is no leave
  EXPECT_TRUE(got("html-drop"));         // the page's own drop handler ran
  EXPECT_TRUE(scope->Check(dropped).ok());
  EXPECT_FALSE(scope->Check(outside.path() + "/sibling.yaml").ok());
}

}  // namespace
}  // namespace zx::desktop
