#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "zx/base/result.h"

namespace zx::app {

class WebView;

// A logical position and size (device-independent pixels) from the top-left of a window's
// content. Positions may be negative or off-screen; sizes are clamped to at least 1.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

enum class LoadStage { kStarted, kFinished };

struct NavigationRequest {
  std::string url;
  bool is_redirect = false;
  bool new_window = false;  // the page asked for a new window (target=_blank, window.open)
  bool user_gesture = false;
};

// Called on the main thread with the address being loaded (kStarted) or loaded (kFinished).
using PageLoadHandler = std::function<void(WebView&, LoadStage, const std::string& url)>;
// Called on the main thread for every navigation, redirects included; true allows it.
// Without a handler every navigation is allowed, except new-window requests, which are refused.
// When a handler allows a new-window request, the address is loaded in the same view.
using NavigationHandler = std::function<bool(WebView&, const NavigationRequest&)>;

// A child web view inside a window, drawn above the window's own page.
struct WebViewConfig {
  std::string label;  // unique across all windows and web views
  std::string url;    // empty: nothing is loaded
  Rect bounds;
  // Own pages get the page API, the command bridge and the initialisation scripts (and only
  // while they show an address of kAppOrigin). Outside pages (browser panes) get none of them.
  bool own_page = false;
  bool visible = true;
  bool focus = false;
  PageLoadHandler on_page_load;
  NavigationHandler on_navigation;
};

// Every method must be called on the main thread; a WebView pointer stays valid until the view
// or its window is closed (within one main-thread task it is always safe to use).
class WebView {
 public:
  virtual ~WebView() = default;

  virtual const std::string& label() const = 0;
  virtual const std::string& window_label() const = 0;
  virtual bool own_page() const = 0;
  // True for a child view; false for a window's own page (whose label is the window's).
  virtual bool is_child() const = 0;

  virtual void LoadUrl(std::string_view url) = 0;
  // The current address ("" before the first load).
  virtual std::string Url() const = 0;
  virtual void GoBack() = 0;
  virtual void GoForward() = 0;
  virtual void Reload() = 0;

  // Runs a script in the page's main world, fire and forget.
  virtual void Eval(std::string_view script) = 0;
  // Runs a script and hands its completion value as JSON (undefined gives null) or the
  // script's error to `done`, on the main thread. A promise result is not awaited.
  using EvalCallback = std::function<void(Result<boost::json::value>)>;
  virtual void EvalWithResult(std::string_view script, EvalCallback done) = 0;

  virtual void SetZoom(double level) = 0;  // 1.0 = 100 %
  virtual double zoom() const = 0;

  // Child views only (no effect on a window's own page).
  virtual void SetBounds(const Rect& bounds) = 0;
  // A child view's bounds; for a window's own page, where it is drawn in the window's content.
  virtual Rect bounds() const = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual bool IsVisible() const = 0;

  virtual void Focus() = 0;
  // Runs an editing command on the page's selection: "Copy", "Cut", "Paste", "SelectAll",
  // "Undo" or "Redo" (others are ignored).
  virtual void RunEditingCommand(std::string_view /*command*/) {}
  // Opens the web inspector of the view, or closes it when it is open. An error when the
  // application did not enable developer tools.
  virtual Status ToggleDevTools() { return Error("developer tools are not available"); }
  // A child view is removed and destroyed; a window's own page closes its window. The object is
  // deleted after the current main-thread task.
  virtual void Close() = 0;

  virtual void SetPageLoadHandler(PageLoadHandler handler) = 0;
  virtual void SetNavigationHandler(NavigationHandler handler) = 0;
};

// A top-level window with its own page. Main thread only, like WebView.
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  virtual WebView& view() = 0;  // the window's own page; its label is the window's label

  virtual void Show() = 0;
  virtual void Hide() = 0;  // a hidden window still counts as open
  virtual bool IsVisible() const = 0;
  virtual void Focus() = 0;
  virtual void SetTitle(std::string_view title) = 0;
  // Destroys the window and its child views. The application quits when its last window is gone.
  virtual void Close() = 0;

  // For platform code beside the framework (menus, tray, window queries): the toolkit's window
  // object (a GtkWindow* on the GTK backend), or nullptr.
  virtual void* native_window() { return nullptr; }
  // Puts the toolkit's menu bar widget (a GtkMenuBar* on the GTK backend) above the window's
  // page, in place of the one before; nullptr removes it. The window holds a reference.
  virtual void SetNativeMenuBar(void* /*menu_bar*/) {}
};

}  // namespace zx::app
