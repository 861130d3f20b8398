// The hand-over and the browser pane commands against an in-memory application: windows
// and web views that record what was asked of them, on a "main thread" that is the test's.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "browser/browser_commands.h"
#include "config.h"
#include "initialization.h"
#include "log_file.h"
#include "logging.h"
#include "zx/app/handle.h"

namespace app_lib {
namespace {

namespace json = boost::json;
using zx::app::AppHandle;

// Only LoadUrl, Eval, SetBounds, Focus, Close and the two handler setters leave a trace. The
// history, reload, zoom and visibility calls do nothing, so a command that used them instead of a
// script would show up as a missing entry in scripts.
struct FakeView : zx::app::WebView {
  FakeView(std::string label, std::string window, bool child, bool own, zx::app::Rect b)
      : label_(std::move(label)),
        window_(std::move(window)),
        child_(child),
        own_(own),
        bounds_(b) {}
  const std::string& label() const override { return label_; }
  const std::string& window_label() const override { return window_; }
  bool own_page() const override { return own_; }
  bool is_child() const override { return child_; }
  // Keeps both the latest address and the whole list, so a test can tell a refused navigation from
  // a repeated one. It does not fire on_load: page-load events come when a test calls the handler
  // itself.
  void LoadUrl(std::string_view url) override {
    url_ = url;
    loads.emplace_back(url);
  }
  std::string Url() const override { return url_; }
  void GoBack() override {}
  void GoForward() override {}
  void Reload() override {}
  void Eval(std::string_view script) override { scripts.emplace_back(script); }
  void EvalWithResult(std::string_view, EvalCallback) override {}
  void SetZoom(double) override {}
  double zoom() const override { return 1; }
  void SetBounds(const zx::app::Rect& b) override { bounds_ = b; }
  zx::app::Rect bounds() const override { return bounds_; }
  void Show() override {}
  void Hide() override {}
  bool IsVisible() const override { return true; }
  void Focus() override { ++focused; }
  // Only sets a flag. The object stays in FakeCore's map, so a test may still read a pane through
  // its reference after closing it; the look-ups in FakeCore are what make it seem gone.
  void Close() override { closed = true; }
  void SetPageLoadHandler(zx::app::PageLoadHandler h) override { on_load = std::move(h); }
  void SetNavigationHandler(zx::app::NavigationHandler h) override { on_nav = std::move(h); }

  std::string label_, window_;
  bool child_, own_;
  zx::app::Rect bounds_;
  std::string url_;
  std::vector<std::string> loads, scripts;
  int focused = 0;
  bool closed = false;
  zx::app::PageLoadHandler on_load;
  zx::app::NavigationHandler on_nav;
};

// The window and its built-in view share one label, and that view is marked as the application's
// own page and not as a child, unlike the panes that AddChildWebView makes.
struct FakeWindow : zx::app::Window {
  explicit FakeWindow(std::string label) : label_(label), view_(label, label, false, true, {}) {}
  const std::string& label() const override { return label_; }
  zx::app::WebView& view() override { return view_; }
  // A count and not a flag, so a test can tell a second hand-over from the first. Hide does not
  // lower it, so IsVisible stays true once the window has been shown.
  void Show() override { ++shown; }
  void Hide() override {}
  bool IsVisible() const override { return shown > 0; }
  void Focus() override { ++focused; }
  void SetTitle(std::string_view) override {}
  void Close() override { closed = true; }
  std::string label_;
  FakeView view_;
  int shown = 0, focused = 0;
  bool closed = false;
};

// Everything runs on the calling thread, which counts as the main thread.
struct FakeCore : zx::app::detail::AppCore {
  bool IsMainThread() const override { return true; }
  // The task runs to its end before this returns, so the tests can check a command's effects
  // straight after the call without waiting.
  bool PostToMain(std::function<void()> task) override {
    task();
    return true;
  }
  zx::app::Runtime& runtime() override { return runtime_; }
  zx::app::StateStore& states() override { return states_; }
  const std::string& identifier() const override { return id_; }
  // Events are kept in order as [name, payload] pairs, which lets a test compare the whole
  // sequence as one JSON text. The last argument is ignored, so nothing here checks which window
  // an event was meant for.
  void Emit(std::string_view event, const json::value& payload, const std::string*) override {
    events.push_back(json::array{json::string(event), payload});
  }
  // A closed window is reported as null, just like one that never existed, though its object is
  // still in the map for the test to inspect.
  zx::app::Window* GetWindow(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() || it->second->closed ? nullptr : it->second.get();
  }
  // Windows are searched before panes, so a window's label yields its own page. Code that wants a
  // pane must not pass a bare window label here.
  zx::app::WebView* GetWebView(std::string_view label) override {
    if (auto* w = GetWindow(label)) return &w->view();
    auto it = views.find(std::string(label));
    return it == views.end() || it->second->closed ? nullptr : it->second.get();
  }
  std::vector<std::string> WindowLabels() override { return {}; }
  zx::Result<zx::app::WebView*> AddChildWebView(std::string_view window,
                                                zx::app::WebViewConfig c) override {
    // The check covers open windows as well as open panes. The label of a closed pane is free
    // again, and reusing it destroys the old FakeView, so references to that one must not be used
    // afterwards.
    if (GetWebView(c.label)) return zx::Error("label in use: " + c.label);
    auto v = std::make_unique<FakeView>(c.label, std::string(window), true, c.own_page, c.bounds);
    v->on_load = c.on_page_load;
    v->on_nav = c.on_navigation;
    v->LoadUrl(c.url);
    // The move has to follow the last use of c: the handlers are copied and the address loaded
    // above, and reading them from c afterwards would see moved-from values.
    last_config = std::move(c);
    // Taken before ownership passes to the map, because v is null after the move and the label is
    // still needed as the key.
    auto* raw = v.get();
    views[raw->label()] = std::move(v);
    return static_cast<zx::app::WebView*>(raw);
  }
  void Exit(int) override {}

  zx::app::Runtime runtime_{1};
  zx::app::StateStore states_;
  std::string id_ = "test";
  std::map<std::string, std::unique_ptr<FakeWindow>> windows;
  std::map<std::string, std::unique_ptr<FakeView>> views;
  json::array events;
  zx::app::WebViewConfig last_config;
};

class ShellAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_shared<FakeCore>();
    app_ = AppHandle(core_);
    core_->windows["main"] = std::make_unique<FakeWindow>("main");
    core_->windows["splashscreen"] = std::make_unique<FakeWindow>("splashscreen");
    // Each line is stored as "target|message", with "|warn" added for warnings alone; other levels
    // look alike. The callback holds this, so it must not outlive the fixture.
    SetLogForwarder([this](Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(target) + "|" + std::string(message) +
                       (level == Level::kWarn ? "|warn" : ""));
    });
  }
  // Removes the forwarder before mu_ and lines_ are destroyed; a later log line would otherwise
  // reach a dead fixture.
  void TearDown() override { SetLogForwarder(nullptr); }
  // Drains the list, so each call returns just what was logged since the one before. A bare call
  // discards lines a test does not care about.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    auto out = lines_;
    lines_.clear();
    return out;
  }

  std::shared_ptr<FakeCore> core_;
  AppHandle app_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

TEST_F(ShellAppTest, HandOverClosesSplashAndShowsMainOnce) {
  InitializationState state;
  auto r = complete_initialization(app_, state);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(core_->windows["splashscreen"]->closed);
  EXPECT_EQ(core_->windows["main"]->shown, 1);
  EXPECT_EQ(core_->windows["main"]->focused, 1);
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"app_lib|Completing initialization...",
                                      "app_lib|Splashscreen window closed",
                                      "app_lib|Main window shown", "app_lib|Main window focused",
                                      "app_lib|Application initialization complete"}));
  // The second call uses the same state and still succeeds. The splash now looks up as null, so
  // its line is missing from the log, while the main window is shown again and its count becomes
  // 2.
  ASSERT_TRUE(complete_initialization(app_, state).ok());
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"app_lib|Completing initialization...",
                                      "app_lib|Main window shown", "app_lib|Main window focused",
                                      "app_lib|Application initialization complete"}));
  // After the hand-over, the splash going away changes nothing.
  HandOverAfterSplashClosed(app_, state);
  EXPECT_EQ(core_->windows["main"]->shown, 2);

  core_->windows.erase("main");
  auto missing = complete_initialization(app_, state);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().what(), "Main window not found");
}

// Here the state is fresh, so the first call must do the hand-over itself. The second finds it
// done and leaves the count at 1.
TEST_F(ShellAppTest, SplashClosedEarlyHandsOverAtOnce) {
  InitializationState state;
  HandOverAfterSplashClosed(app_, state);
  EXPECT_EQ(core_->windows["main"]->shown, 1);
  EXPECT_EQ(core_->windows["main"]->focused, 1);
  HandOverAfterSplashClosed(app_, state);
  EXPECT_EQ(core_->windows["main"]->shown, 1);
}

TEST_F(ShellAppTest, PaneIsAnOutsidePageWithClampedBoundsAndEventsByItsSessionId) {
  browser::BrowserManager manager;
  auto r = browser::create_browser_webview(
      app_, manager, "s1", std::string("http://localhost:8080"), {10.5, -3, 1e300, -20});
  ASSERT_TRUE(r.ok()) << r.error().what();
  EXPECT_EQ(
      json::serialize(*r),
      R"({"id":"s1","label":"browser-s1","current_url":"http://localhost:8080","title":"","is_loading":true})");
  const auto& c = core_->last_config;
  EXPECT_EQ(c.label, "browser-s1");
  // The two addresses differ on purpose: the returned record keeps the text as given, while the
  // view gets the parsed form with its trailing slash.
  EXPECT_EQ(c.url, "http://localhost:8080/");
  EXPECT_FALSE(c.own_page);
  // A fraction within range passes unchanged. The huge width 1e300 comes down to 32767 and the
  // negative height -20 goes up to 0.
  EXPECT_EQ(c.bounds.x, 10.5);
  EXPECT_EQ(c.bounds.width, 32767);
  EXPECT_EQ(c.bounds.height, 0);
  EXPECT_EQ(manager.size(), 1u);
  auto lines = Lines();
  // The log shows the bounds as they were asked for, before clamping.
  EXPECT_EQ(lines.front(),
            "app_lib::browser|Creating EMBEDDED browser webview: s1 at (10.5, -3) size 1e+300x-20");
  EXPECT_EQ(lines.back(), "app_lib::browser|Embedded browser webview created: browser-s1");

  FakeView& pane = *core_->views["browser-s1"];
  // The test plays the engine's part here. The start gives one loading event; the finish gives the
  // new address first and then the end of loading.
  pane.on_load(pane, zx::app::LoadStage::kStarted, "http://localhost:8080/");
  pane.on_load(pane, zx::app::LoadStage::kFinished, "http://localhost:8080/?code=secret");
  EXPECT_EQ(
      json::serialize(core_->events),
      R"([["browser-loading",{"session_id":"s1","is_loading":true}],)"
      R"(["browser-url-changed",{"session_id":"s1","url":"http://localhost:8080/?code=secret"}],)"
      R"(["browser-loading",{"session_id":"s1","is_loading":false}]])");
  lines = Lines();
  // The query is left out of the log, although the event above carries the address in full.
  EXPECT_EQ(lines.back(), "app_lib::browser|Browser s1 finished loading: http://localhost:8080/");

  for (const char* refused :
       {"zxapp://localhost/index.html", "file:///etc/passwd", "javascript:alert(1)"}) {
    EXPECT_FALSE(pane.on_nav(pane, {refused})) << refused;
  }
  EXPECT_TRUE(pane.on_nav(pane, {"https://example.com/next", true}));

  // The same session id again keeps the open pane and its record.
  auto again =
      browser::create_browser_webview(app_, manager, "s1", std::string("http://a/"), {0, 0, 1, 1});
  ASSERT_FALSE(again.ok());
  // The command puts its own prefix before the error that AddChildWebView returned.
  EXPECT_EQ(again.error().what(), "Failed to create embedded webview: label in use: browser-s1");
}

TEST_F(ShellAppTest, CreateRefusesBeforeTouchingTheWindow) {
  browser::BrowserManager manager;
  struct Case {
    std::optional<std::string> url;
    std::string error;
  };
  // A missing and an empty address share one message. Port 70000 is above 65535, the largest there
  // is, so the parser rejects it.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "No URL provided"},
           {std::string(""), "No URL provided"},
           {std::string("docs/index.html"), "Invalid URL: relative URL without a base"},
           {std::string("http://h:70000/"), "Invalid URL: invalid port number"}}) {
    auto r = browser::create_browser_webview(app_, manager, "s", c.url, {0, 0, 1, 1});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().what(), c.error);
  }
  EXPECT_TRUE(core_->views.empty());
  // The address is valid this time, so the look-up of the main window is what fails. The size
  // check below then covers all five attempts: none left a record.
  core_->windows.erase("main");
  auto r =
      browser::create_browser_webview(app_, manager, "s", std::string("http://a/"), {0, 0, 1, 1});
  EXPECT_EQ(r.error().what(), "Main window not found");
  EXPECT_EQ(manager.size(), 0u);
}

TEST_F(ShellAppTest, PaneCommands) {
  browser::BrowserManager manager;
  ASSERT_TRUE(browser::create_browser_webview(app_, manager, "s", std::string("http://a/"),
                                              {1, 2, 300, 200})
                  .ok());
  FakeView& pane = *core_->views["browser-s"];
  // Drops the lines logged while creating the pane.
  Lines();

  EXPECT_TRUE(browser::browser_go_back(app_, "s").ok());
  EXPECT_TRUE(browser::browser_go_forward(app_, "s").ok());
  EXPECT_TRUE(browser::browser_reload(app_, "s").ok());
  EXPECT_TRUE(browser::browser_set_zoom(app_, "s", 1.25).ok());
  EXPECT_TRUE(browser::browser_open_devtools(app_, "s").ok());
  EXPECT_EQ(pane.scripts,
            (std::vector<std::string>{
                "window.history.back()", "window.history.forward()", "window.location.reload()",
                "document.body.style.zoom = '1.25';",
                "console.log('DevTools: Use F12 or right-click -> Inspect to open developer "
                "tools')"}));
  auto lines = Lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "app_lib::browser|Browser s setting zoom to: 125%"),
      lines.end());
  EXPECT_EQ(lines.back(),
            "app_lib::browser|DevTools for embedded webviews should be accessed via F12 or "
            "right-click -> Inspect|warn");

  // Hiding moves the pane away and keeps its size; showing only focuses it.
  EXPECT_TRUE(browser::hide_browser_webview(app_, "s").ok());
  EXPECT_TRUE(browser::show_browser_webview(app_, "s").ok());
  // Read after both calls, so this also proves that showing does not bring the pane back; it takes
  // new bounds, as set below.
  EXPECT_EQ(pane.bounds_.x, -10000);
  EXPECT_EQ(pane.bounds_.y, -10000);
  EXPECT_EQ(pane.bounds_.width, 300);
  EXPECT_EQ(pane.focused, 1);
  EXPECT_TRUE(browser::update_browser_bounds(app_, "s", {5, 6, 70, 80}).ok());
  EXPECT_EQ(pane.bounds_.x, 5);
  EXPECT_EQ(pane.bounds_.height, 80);

  auto bad = browser::browser_navigate(app_, "s", "docs/index.html");
  EXPECT_EQ(bad.error().what(), "Invalid URL: relative URL without a base");
  // The one load is from creation; the refused address never reached the view.
  EXPECT_EQ(pane.loads.size(), 1u);
  EXPECT_TRUE(browser::browser_navigate(app_, "s", "HTTP://B").ok());
  // Scheme and host are lowercased and the empty path becomes a slash.
  EXPECT_EQ(pane.loads.back(), "http://b/");
  EXPECT_EQ(*browser::get_browser_url(app_, "s"), json::value("http://b/"));

  // An unknown session: the look-up error names the label, even before the address is checked.
  for (auto r : {browser::browser_go_back(app_, "x"),
                 browser::browser_navigate(app_, "x", "docs/index.html"),
                 browser::get_browser_url(app_, "x"), browser::hide_browser_webview(app_, "x")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().what(), "Browser browser-x not found");
  }
  // A window's own page is never taken for a pane.
  EXPECT_EQ(browser::browser_go_back(app_, "").error().what(), "Browser browser- not found");

  EXPECT_TRUE(browser::close_browser_webview(app_, manager, "s").ok());
  EXPECT_TRUE(pane.closed);
  EXPECT_EQ(manager.size(), 0u);
  // Closing a pane that is already gone succeeds, whereas other commands on it report an error.
  EXPECT_TRUE(browser::close_browser_webview(app_, manager, "s").ok());
  EXPECT_EQ(browser::browser_reload(app_, "s").error().what(), "Browser browser-s not found");
}

TEST(LogFileTest, LargeFileIsBegunAfreshSmallOneAppendedTo) {
  namespace fs = std::filesystem;
  // The process id keeps parallel runs apart, and the removal clears what an earlier run with the
  // same id may have left.
  fs::path dir = fs::temp_directory_path() / ("zx-logfile-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  struct Case {
    size_t before;
    bool kept;
  };
  // The sizes lie on either side of kReplaceLogAbove: 50000 bytes are replaced, 30000 are kept.
  // Zero stands for no file and no logs folder, both of which Open must then create.
  for (const auto& c : {Case{50000, false}, Case{30000, true}, Case{0, true}}) {
    fs::path file = dir / "logs" / "zephranox.log";
    if (c.before) {
      fs::create_directories(file.parent_path());
      // The temporary stream closes at the end of this statement, so the bytes are on disk before
      // Open looks at the size.
      std::ofstream(file) << std::string(c.before, 'x');
    }
    auto target = FileLogTarget::Open(file.string(), kReplaceLogAbove);
    ASSERT_TRUE(target.ok()) << target.error().what();
    (*target)->Write({}, "[2025-01-31][09:15:02][app_lib][INFO] App is ready!");
    // Destroys the target before the file is read, so the check does not depend on when the text
    // is written out.
    target->reset();
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    std::string expected = (c.kept ? std::string(c.before, 'x') : "") +
                           "[2025-01-31][09:15:02][app_lib][INFO] App is ready!\n";
    EXPECT_EQ(text.str(), expected) << c.before;
    // Holds for the 50000 and 0 cases. The kept file was created by the test itself, so its
    // permissions say nothing about Open.
    if (!c.kept || c.before == 0) {  // a file begun here is the user's alone
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
    // Lets the next case start without a folder, which the zero case relies on.
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace app_lib
