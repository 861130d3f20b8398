#pragma once

// The desktop web-view framework: an event loop on the main thread that owns every window and
// web view, the application's own scheme, the page API and command bridge, events to pages, a
// state store, an asynchronous runtime and log targets. Nothing here names the backend.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zx/app/assets.h"
#include "zx/app/drag_drop.h"
#include "zx/app/handle.h"
#include "zx/app/invoke.h"
#include "zx/app/log.h"
#include "zx/app/origin.h"
#include "zx/app/runtime.h"
#include "zx/app/state.h"
#include "zx/app/webview.h"
#include "zx/base/result.h"

namespace zx::app {

// A window of the built-in configuration, opened by Run before the setup hook.
struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // the window's own page, normally under kAppOrigin; empty: nothing
  int width = 800;
  int height = 600;
  // The least size the user can shrink the window to; 0: the toolkit's.
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool center = false;
  bool visible = true;
  bool focus = true;
  // Own pages get the page API, the bridge and the initialisation scripts (see WebViewConfig).
  bool own_page = true;
  // File drags over the window's page are reported (see drag_drop.h).
  bool drag_drop = true;
  // The colour the window shows before its page paints, for the window, its web view and its
  // native surface (a CSS colour such as "#1b2233"); empty keeps the toolkit's.
  std::string background_color;
  // A visible window with a page first appears once that page has loaded, or kShowAfterLoadLimit
  // after it was opened when the load takes longer, so that it never shows an empty frame.
  // Window::Show before then shows it at once.
  bool show_after_load = false;
  PageLoadHandler on_page_load;
  NavigationHandler on_navigation;
};

// The longest a window with show_after_load waits for its page.
inline constexpr std::chrono::milliseconds kShowAfterLoadLimit{3000};

// An image of RGBA pixels: rows top to bottom, 4 bytes a pixel (width * height * 4 bytes).
struct Icon {
  int width = 0;
  int height = 0;
  std::string rgba;
};

enum class WindowEvent { kCloseRequested, kFocused, kUnfocused, kDestroyed };
enum class RunEvent { kReady, kExit };

// Called once on the main thread after the configured windows exist, before RunEvent::kReady.
// An error is fatal: Run returns it.
using SetupHook = std::function<Status(AppHandle&)>;
// Called on the main thread for every event of every window. On kDestroyed the window is still
// valid for the call; after it, the application quits if no window is left.
using WindowEventHandler = std::function<void(Window&, WindowEvent)>;
// Called on the main thread: kReady once after the setup hook; kExit once when the event loop is
// about to end (all windows are gone); blocking clean-up may run there.
using RunEventHandler = std::function<void(AppHandle&, RunEvent)>;

class App;

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  AppBuilder& SetIdentifier(std::string identifier);
  // Name and version reported to automation clients (browserName, browserVersion "a.b.c").
  AppBuilder& SetName(std::string name);
  AppBuilder& SetVersion(int major, int minor, int micro);
  AppBuilder& AddWindow(WindowConfig window);
  // The files served under kAppOrigin.
  AppBuilder& SetAssets(AssetTable assets);
  // Replaces the default answers of the app scheme (ServeAsset over the table above); the
  // headers below are still added to its 200 answers.
  AppBuilder& SetAssetServer(AssetServer server);
  // Headers added to every response of the app scheme (for example Content-Security-Policy).
  AppBuilder& AddSchemeHeader(std::string name, std::string value);
  // A page initialisation script: runs at document start in the main frame of own pages of
  // kAppOrigin, after the page API is installed, in the order added.
  AppBuilder& AddInitScript(std::string source);
  AppBuilder& SetInvokeHandler(InvokeHandler handler);
  AppBuilder& SetSetup(SetupHook hook);
  AppBuilder& OnWindowEvent(WindowEventHandler handler);
  AppBuilder& SetRuntimeThreads(std::size_t threads);
  // The icon of every window that sets none of its own. Build fails when the pixels do not
  // match the size.
  AppBuilder& SetWindowIcon(Icon icon);
  // Reports file drags over windows whose config has drag_drop (see drag_drop.h).
  AppBuilder& OnDragDrop(DragDropHandler handler);
  // Lets WebView::ToggleDevTools open the web inspector of own pages (off by default).
  AppBuilder& EnableDevTools(bool enabled);

  // Initialises the backend on the calling thread, which becomes the main thread. Fails when no
  // display is available or the configuration is invalid (duplicate or empty labels).
  Result<std::unique_ptr<App>> Build();

  struct Config;

 private:
  std::unique_ptr<Config> config_;
};

class App {
 public:
  virtual ~App() = default;
  virtual AppHandle handle() const = 0;
  // Opens the configured windows, calls the setup hook, sends kReady and runs the event loop
  // until the last window is gone (or Exit); then sends kExit, stops the main queue and the
  // runtime, and returns the exit code. The setup hook's error is returned as an error.
  // Called once, on the thread that built the application.
  virtual Result<int> Run(RunEventHandler on_run_event) = 0;
};

}  // namespace zx::app
