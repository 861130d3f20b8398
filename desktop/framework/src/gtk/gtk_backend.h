#pragma once

// The GTK 3 + WebKitGTK backend. Everything here runs on the main thread unless noted.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zx/app/app.h"

namespace zx::app {

struct AppBuilder::Config {
  std::string identifier;
  std::string name = "zxapp";
  int version[3] = {0, 0, 0};
  std::vector<WindowConfig> windows;
  AssetTable assets;
  AssetServer asset_server;
  std::vector<std::pair<std::string, std::string>> scheme_headers;
  std::vector<std::string> init_scripts;
  InvokeHandler invoke;
  SetupHook setup;
  WindowEventHandler window_event;
  std::size_t runtime_threads = 0;
  std::optional<Icon> icon;
  DragDropHandler drag_drop;
  bool devtools = false;
};

namespace gtk {

// Holds one strong reference to a GObject.
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

class GtkCore;
class GtkAppWindow;

// One page lives for the whole run: memory-pressure settings for its processes, with the limit
// `limit_mib`. Above the conservative share of the limit WebKit drops what it can rebuild
// (decoded images, the page cache, JIT code), above the strict share it does so at once; it
// never kills the process, which would lose the page. Looked at every 5 s. The caller frees
// the settings.
inline constexpr double kConservativeShare = 0.5;
inline constexpr double kStrictShare = 0.75;
WebKitMemoryPressureSettings* PressureSettings(double limit_mib);

class GtkWebView final : public WebView {
 public:
  GtkWebView(GtkCore& core, std::string label, std::string window_label, bool own_page, bool child,
             PageLoadHandler on_load, NavigationHandler on_navigation);
  ~GtkWebView() override;

  GtkWidget* widget() const { return GTK_WIDGET(view_.get()); }
  WebKitWebView* webkit() const { return view_.get(); }
  void MarkClosed() { closed_ = true; }
  bool closed() const { return closed_; }
  // Own page at an address of the app origin: it may use the bridge and receive events.
  bool ShowsAppPage() const;

  const std::string& label() const override { return label_; }
  const std::string& window_label() const override { return window_label_; }
  bool own_page() const override { return own_; }
  bool is_child() const override { return child_; }
  void LoadUrl(std::string_view url) override;
  std::string Url() const override;
  void GoBack() override;
  void GoForward() override;
  void Reload() override;
  void Eval(std::string_view script) override;
  void EvalWithResult(std::string_view script, EvalCallback done) override;
  void SetZoom(double level) override;
  double zoom() const override;
  void SetBounds(const Rect& bounds) override;
  Rect bounds() const override;
  void Show() override;
  void Hide() override;
  bool IsVisible() const override;
  void Focus() override;
  Status ToggleDevTools() override;
  void RunEditingCommand(std::string_view command) override;
  void Close() override;
  void SetPageLoadHandler(PageLoadHandler handler) override { on_load_ = std::move(handler); }
  void SetNavigationHandler(NavigationHandler handler) override { on_nav_ = std::move(handler); }

 private:
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                 gpointer self);
  static gboolean OnBridgeMessage(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                  gpointer self);
  static void OnClose(WebKitWebView*, gpointer self);
  static void OnProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  void HandleBridgeMessage(JSCValue* message, WebKitScriptMessageReply* reply);

  GtkCore& core_;
  std::string label_;
  std::string window_label_;
  bool own_;
  bool child_;
  bool closed_ = false;
  Rect bounds_;
  PageLoadHandler on_load_;
  NavigationHandler on_nav_;
  GPtr<WebKitUserContentManager> ucm_;
  GPtr<WebKitWebView> view_;
  std::vector<std::pair<gpointer, gulong>> signals_;  // disconnected in the destructor
};

class GtkAppWindow final : public Window {
 public:
  GtkAppWindow(GtkCore& core, const WindowConfig& config);
  ~GtkAppWindow() override;

  GtkOverlay* overlay() const { return GTK_OVERLAY(overlay_.get()); }
  GtkWebView& own_view() { return *view_; }
  void MarkClosed() { closed_ = true; }

  const std::string& label() const override { return label_; }
  WebView& view() override { return *view_; }
  void Show() override;
  void Hide() override;
  bool IsVisible() const override;
  void Focus() override;
  void SetTitle(std::string_view title) override;
  void Close() override;
  void* native_window() override { return closed_ ? nullptr : window_.get(); }
  void SetNativeMenuBar(void* menu_bar) override;

 private:
  static void OnDestroy(GtkWidget*, gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnFocusIn(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnFocusOut(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnChildPosition(GtkOverlay*, GtkWidget*, GdkRectangle*, gpointer self);
  static void OnRealize(GtkWidget*, gpointer self);
  static void OnHeldPageLoad(WebKitWebView*, WebKitLoadEvent, gpointer self);
  // Shows a window held back by show_after_load; false when none is held.
  bool ShowHeld();
  void ForgetHeld();
  static gboolean OnDragMotion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self);
  static void OnDragLeave(GtkWidget*, GdkDragContext*, guint, gpointer self);
  static gboolean OnDragDrop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self);
  static void OnDragDataReceived(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*,
                                 guint, guint, gpointer self);
  // Reports one drag step to the application's handler, then to the window's page.
  void ReportDrag(DragDropKind kind, double x, double y);
  void EndDrag();

  GtkCore& core_;
  std::string label_;
  bool closed_ = false;
  // The file drag over the page: its paths once known, whether the enter was reported, and the
  // leave that waits for one main-loop turn (GTK sends a leave just before every drop).
  std::vector<std::string> drag_paths_;
  bool drag_entered_ = false;
  bool drop_pending_ = false;
  double drag_x_ = 0;
  double drag_y_ = 0;
  guint drag_leave_source_ = 0;
  // The colour before the page paints, when the config gives one.
  std::optional<GdkRGBA> background_;
  // A window held back until its page has loaded: whether it is, whether it takes the focus
  // then, and the time limit of the wait.
  bool held_ = false;
  bool focus_when_shown_ = false;
  guint held_limit_source_ = 0;
  GPtr<GtkWidget> window_;
  GPtr<GtkWidget> overlay_;
  GPtr<GtkWidget> menu_box_;  // menu bar above the overlay, once a menu bar was set
  GPtr<GtkWidget> menu_bar_;
  std::unique_ptr<GtkWebView> view_;
  std::vector<std::pair<gpointer, gulong>> signals_;
};

class GtkCore final : public detail::AppCore, public std::enable_shared_from_this<GtkCore> {
 public:
  explicit GtkCore(std::unique_ptr<AppBuilder::Config> config);
  ~GtkCore() override;

  // Backend setup on the main thread; fails without a display.
  Status Init();
  Result<int> Run(RunEventHandler on_run_event);

  const AppBuilder::Config& config() const { return *config_; }
  WebKitWebContext* context() const { return context_; }
  // True for the one view that automation sessions drive: the page of the window "main", or of
  // the first window when there is none. Only that view is created controlled by automation.
  bool IsAutomationView(const std::string& label, bool child) const {
    return automation_ && !child && label == automation_window_;
  }
  AppHandle handle() { return AppHandle(shared_from_this()); }
  WebKitHardwareAccelerationPolicy hardware_acceleration() const { return hardware_acceleration_; }

  // Called by windows and views.
  void OnWindowEvent(GtkAppWindow& window, WindowEvent event);
  void OnWindowDestroyed(GtkAppWindow& window);
  void CloseChild(GtkWebView& view);
  GtkWebView* FindChildByWidget(GtkWidget* widget, const std::string& window_label);
  void Dispatch(GtkWebView& view, Invocation& invocation);

  // detail::AppCore
  bool IsMainThread() const override { return std::this_thread::get_id() == main_thread_; }
  bool PostToMain(std::function<void()> task) override;
  Runtime& runtime() override { return *runtime_; }
  StateStore& states() override { return states_; }
  const std::string& identifier() const override { return config_->identifier; }
  void Emit(std::string_view event, const boost::json::value& payload,
            const std::string* view_label) override;
  Window* GetWindow(std::string_view label) override;
  WebView* GetWebView(std::string_view label) override;
  std::vector<std::string> WindowLabels() override;
  std::vector<std::string> WebViewLabels() override;
  Result<WebView*> AddChildWebView(std::string_view window_label, WebViewConfig config) override;
  void Exit(int code) override;

 private:
  static gboolean DrainMain(gpointer self);
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer self);
  static WebKitWebView* OnAutomationCreateView(WebKitAutomationSession*, gpointer self);
  void RequireMain(const char* what) const;
  void Bury(std::unique_ptr<WebView> view);
  void Bury(std::unique_ptr<Window> window);
  void QuitLoop();

  std::unique_ptr<AppBuilder::Config> config_;
  std::thread::id main_thread_;
  bool automation_ = false;
  std::string automation_window_;
  WebKitWebContext* context_ = nullptr;  // the application's own, kept for the whole run
  WebKitHardwareAccelerationPolicy hardware_acceleration_ =
      WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  std::string hardware_acceleration_reason_;  // logged once logging is attached
  std::unique_ptr<Runtime> runtime_;
  StateStore states_;

  std::vector<std::unique_ptr<GtkAppWindow>> windows_;  // in opening order
  std::vector<std::unique_ptr<GtkWebView>> children_;
  std::vector<std::unique_ptr<WebView>> dead_views_;  // deleted after the current main task
  std::vector<std::unique_ptr<Window>> dead_windows_;
  bool burying_scheduled_ = false;
  bool loop_running_ = false;
  bool quit_requested_ = false;
  int exit_code_ = 0;

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;  // guarded by queue_mutex_
  bool drain_scheduled_ = false;             // guarded by queue_mutex_
  bool queue_closed_ = false;                // guarded by queue_mutex_
};

}  // namespace gtk
}  // namespace zx::app
