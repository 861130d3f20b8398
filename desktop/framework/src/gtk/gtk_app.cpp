#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "gtk/gtk_backend.h"
#include "gtk/screen_visuals.h"
#include "page_api.h"
#include "zx/base/utf8.h"

namespace zx::app {

// ---- builder

AppBuilder::AppBuilder() : config_(std::make_unique<Config>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::SetIdentifier(std::string identifier) {
  config_->identifier = std::move(identifier);
  return *this;
}
AppBuilder& AppBuilder::SetName(std::string name) {
  config_->name = std::move(name);
  return *this;
}
AppBuilder& AppBuilder::SetVersion(int major, int minor, int micro) {
  config_->version[0] = major;
  config_->version[1] = minor;
  config_->version[2] = micro;
  return *this;
}
AppBuilder& AppBuilder::AddWindow(WindowConfig window) {
  config_->windows.push_back(std::move(window));
  return *this;
}
AppBuilder& AppBuilder::SetAssets(AssetTable assets) {
  config_->assets = assets;
  return *this;
}
AppBuilder& AppBuilder::SetAssetServer(AssetServer server) {
  config_->asset_server = std::move(server);
  return *this;
}
AppBuilder& AppBuilder::AddSchemeHeader(std::string name, std::string value) {
  config_->scheme_headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
AppBuilder& AppBuilder::AddInitScript(std::string source) {
  config_->init_scripts.push_back(std::move(source));
  return *this;
}
AppBuilder& AppBuilder::SetInvokeHandler(InvokeHandler handler) {
  config_->invoke = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::SetSetup(SetupHook hook) {
  config_->setup = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::OnWindowEvent(WindowEventHandler handler) {
  config_->window_event = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::SetRuntimeThreads(std::size_t threads) {
  config_->runtime_threads = threads;
  return *this;
}
AppBuilder& AppBuilder::SetWindowIcon(Icon icon) {
  config_->icon = std::move(icon);
  return *this;
}
AppBuilder& AppBuilder::OnDragDrop(DragDropHandler handler) {
  config_->drag_drop = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::EnableDevTools(bool enabled) {
  config_->devtools = enabled;
  return *this;
}

namespace {

class GtkApp final : public App {
 public:
  explicit GtkApp(std::shared_ptr<gtk::GtkCore> core) : core_(std::move(core)) {}
  AppHandle handle() const override { return core_->handle(); }
  Result<int> Run(RunEventHandler on_run_event) override {
    return core_->Run(std::move(on_run_event));
  }

 private:
  std::shared_ptr<gtk::GtkCore> core_;
};

}  // namespace

Result<std::unique_ptr<App>> AppBuilder::Build() {
  if (!config_) return Error("the builder was already used");
  std::set<std::string> labels;
  for (const auto& w : config_->windows) {
    if (w.label.empty()) return Error("a window needs a label");
    if (!labels.insert(w.label).second) return Error("window label " + w.label + " is used twice");
  }
  if (const auto& icon = config_->icon) {
    if (icon->width <= 0 || icon->height <= 0 || icon->width > 4096 || icon->height > 4096 ||
        icon->rgba.size() != static_cast<std::size_t>(icon->width) * icon->height * 4)
      return Error("the window icon's pixels do not match its size");
  }
  auto core = std::make_shared<gtk::GtkCore>(std::move(config_));
  if (auto s = core->Init(); !s) return s.error();
  return std::unique_ptr<App>(std::make_unique<GtkApp>(std::move(core)));
}

namespace gtk {

namespace {

bool HasGpuRenderNode() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// The policy of kHardwareAccelerationEnv, with the reason for the log.
std::pair<WebKitHardwareAccelerationPolicy, std::string> ChooseHardwareAcceleration(
    bool automation) {
  const char* env = std::getenv(std::string(kHardwareAccelerationEnv).c_str());
  const std::string_view asked = env ? env : "";
  if (asked == "always") return {WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS, "always (asked for)"};
  if (asked == "never") return {WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "never (asked for)"};
  if (HasGpuRenderNode()) return {WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS, "always (a GPU)"};
  if (automation) return {WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS, "always (automation)"};
  return {WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "never (no GPU)"};
}

// Sets an environment variable for the life of the holder, then puts back what was there. Only
// for the start, while no other thread of ours reads the environment.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value, bool active) : name_(name) {
    if (!active) return;
    active_ = true;
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (!active_) return;
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool active_ = false;
  std::optional<std::string> old_;
};

}  // namespace

// ---- core

GtkCore::GtkCore(std::unique_ptr<AppBuilder::Config> config)
    : config_(std::move(config)), main_thread_(std::this_thread::get_id()) {}

GtkCore::~GtkCore() {
  if (runtime_) runtime_->Stop();
  if (!IsMainThread()) {
    // GTK objects must not be touched from here: leave them to the process's end.
    for (auto& w : windows_) (void)w.release();
    for (auto& c : children_) (void)c.release();
    for (auto& v : dead_views_) (void)v.release();
    for (auto& w : dead_windows_) (void)w.release();
  }
}

void GtkCore::RequireMain(const char* what) const {
  if (!IsMainThread()) {
    std::fprintf(stderr, "zx_app: %s called off the main thread\n", what);
    std::abort();
  }
}

WebKitMemoryPressureSettings* PressureSettings(double limit_mib) {
  WebKitMemoryPressureSettings* s = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(s, static_cast<guint>(limit_mib));
  // WebKit refuses a conservative share that is not below the strict one, and its default
  // strict share (0.5) is below ours: the strict share goes first.
  webkit_memory_pressure_settings_set_strict_threshold(s, kStrictShare);
  webkit_memory_pressure_settings_set_conservative_threshold(s, kConservativeShare);
  webkit_memory_pressure_settings_set_kill_threshold(s, 0);
  webkit_memory_pressure_settings_set_poll_interval(s, 5);
  return s;
}

namespace {

// A web process's memory limit, by whether it composites. Without compositing it idles near
// 70 MiB, a screen with the code editor or a graph takes it past 150 MiB, and back on a light
// screen it stays near 120 MiB: above half of 192 MiB, so every poll gives back the caches of
// the screens the user has left (fonts, decoded images, style data), about 50 MiB less after a
// tour of the screens than with 320 MiB. Compositing alone adds about 70 MiB at idle, which
// stays below the shares of 320 MiB.
constexpr double kWebProcessLimitMiB = 192;
constexpr double kCompositingWebProcessLimitMiB = 320;
constexpr double kNetworkProcessLimitMiB = 96;

// The context of every web view: a document viewer's cache model (no page cache of visited
// pages, small memory caches) and the memory-pressure settings above. The settings are fixed
// when a context is made, so this context is the application's own, not the default one.
WebKitWebContext* MakeWebContext(bool compositing) {
  WebKitMemoryPressureSettings* network = PressureSettings(kNetworkProcessLimitMiB);
  webkit_website_data_manager_set_memory_pressure_settings(network);
  webkit_memory_pressure_settings_free(network);
  WebKitMemoryPressureSettings* web =
      PressureSettings(compositing ? kCompositingWebProcessLimitMiB : kWebProcessLimitMiB);
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", web, nullptr));
  webkit_memory_pressure_settings_free(web);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

}  // namespace

Status GtkCore::Init() {
  const char* env = std::getenv(std::string(kAutomationEnv).c_str());
  automation_ = env != nullptr && std::string_view(env) == "1";
  std::tie(hardware_acceleration_, hardware_acceleration_reason_) =
      ChooseHardwareAcceleration(automation_);
  // Without compositing, this process draws pages and dialogs with cairo alone and needs no GL.
  // Left alone, the toolkit probes GLX when it opens the display, and the web context asks EGL
  // for its extensions: each loads the GL driver (without a GPU, Mesa's software renderer with
  // LLVM, about 14 MiB of this process's memory). Both look only once, so they are kept from it
  // here; the web processes start later, with the environment put back.
  const bool without_gl = hardware_acceleration_ == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  // Compositing without a GPU goes through Mesa's software renderer, and by default the page's
  // tiles are painted through it too: every layer's textures and the painter's caches then stay
  // in the web process, well over 100 MiB after a tour of the screens, and more at each pass.
  // Skia's own CPU painting draws the same tiles in memory it gives back. The web processes
  // start later and inherit this; a value the user set is left alone.
  if (!without_gl && !HasGpuRenderNode()) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  {
    ScopedEnv no_gdk_gl("GDK_GL", "disable", without_gl);
    ScreenVisualsAtOpen screen_visuals;
    if (!gtk_init_check(nullptr, nullptr)) return Error("no display available");
  }
  for (const auto& w : config_->windows) {
    if (automation_window_.empty() || w.label == "main") automation_window_ = w.label;
  }
  if (const auto& icon = config_->icon) {
    // Windows that set no icon of their own take the default one.
    GBytes* pixels = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8,
                                                     icon->width, icon->height, icon->width * 4));
    g_bytes_unref(pixels);
    gtk_window_set_default_icon(pixbuf.get());
  }

  {
    ScopedEnv no_egl_vendor("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null", without_gl);
    context_ = MakeWebContext(!without_gl);
  }
  runtime_ = std::make_unique<Runtime>(config_->runtime_threads);
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkCore::OnSchemeRequest, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkCore::OnAutomationStarted),
                     this);
  }
  return Ok();
}

void GtkCore::OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer self) {
  auto* core = static_cast<GtkCore*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, core->config_->name.c_str());
  webkit_application_info_set_version(info, core->config_->version[0], core->config_->version[1],
                                      core->config_->version[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkCore::OnAutomationCreateView), self);
}

WebKitWebView* GtkCore::OnAutomationCreateView(WebKitAutomationSession*, gpointer self) {
  auto* core = static_cast<GtkCore*>(self);
  for (auto& w : core->windows_) {
    if (w->label() == core->automation_window_) return w->own_view().webkit();
  }
  return nullptr;
}

void GtkCore::OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  auto* core = static_cast<GtkCore*>(self);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string_view m = method ? method : "GET";
  const std::string_view u = uri ? uri : "";
  AssetResponse r;
  if (core->config_->asset_server) {
    try {
      r = core->config_->asset_server(m, u);
    } catch (const std::exception& e) {
      LogError(kFrameworkLogTarget, std::string("asset server failed: ") + e.what());
      r = AssetResponse{500,
                        "text/plain; charset=utf-8",
                        "internal error",
                        {{"X-Content-Type-Options", "nosniff"}}};
    } catch (...) {
      LogError(kFrameworkLogTarget, "asset server failed");
      r = AssetResponse{500,
                        "text/plain; charset=utf-8",
                        "internal error",
                        {{"X-Content-Type-Options", "nosniff"}}};
    }
  } else {
    r = ServeAsset(core->config_->assets, m, u);
  }
  gsize size = r.body.size();
  GBytes* bytes = g_bytes_new(r.body.data(), size);
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status),
                                        soup_status_get_phrase(static_cast<guint>(r.status)));
  webkit_uri_scheme_response_set_content_type(response.get(), r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
  for (const auto& [name, value] : r.headers)
    soup_message_headers_replace(headers, name.c_str(), value.c_str());
  if (r.status == 200) {
    for (const auto& [name, value] : core->config_->scheme_headers) {
      soup_message_headers_replace(headers, name.c_str(), value.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

bool GtkCore::PostToMain(std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(queue_mutex_);
    if (queue_closed_) return false;
    queue_.push_back(std::move(task));
    if (!drain_scheduled_) drain_scheduled_ = schedule = true;
  }
  if (schedule) {
    auto* keep = new std::shared_ptr<GtkCore>(shared_from_this());
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkCore::DrainMain, keep,
                    [](gpointer p) { delete static_cast<std::shared_ptr<GtkCore>*>(p); });
  }
  return true;
}

gboolean GtkCore::DrainMain(gpointer self) {
  auto& core = **static_cast<std::shared_ptr<GtkCore>*>(self);
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(core.queue_mutex_);
    tasks.swap(core.queue_);
    core.drain_scheduled_ = false;
  }
  for (auto& task : tasks) {
    try {
      task();
    } catch (const std::exception& e) {
      LogError(kFrameworkLogTarget, std::string("main-thread task failed: ") + e.what());
    } catch (...) {
      LogError(kFrameworkLogTarget, "main-thread task failed");
    }
  }
  return G_SOURCE_REMOVE;
}

Result<int> GtkCore::Run(RunEventHandler on_run_event) {
  RequireMain("Run");
  for (const auto& w : config_->windows) {
    windows_.push_back(std::make_unique<GtkAppWindow>(*this, w));
  }
  AppHandle app = handle();
  if (config_->setup) {
    Status s;
    try {
      s = config_->setup(app);
    } catch (const std::exception& e) {
      s = Error(std::string("setup failed: ") + e.what());
    }
    if (!s) return s.error();
  }
  LogInfo(kFrameworkLogTarget,
          "web content: hardware acceleration " + hardware_acceleration_reason_);
  auto send = [&](RunEvent e) {
    if (!on_run_event) return;
    try {
      on_run_event(app, e);
    } catch (const std::exception& ex) {
      LogError(kFrameworkLogTarget, std::string("run-event handler failed: ") + ex.what());
    }
  };
  send(RunEvent::kReady);
  if (!windows_.empty() && !quit_requested_) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  send(RunEvent::kExit);
  std::deque<std::function<void()>> dropped;  // destroyed here: waiters see the loop's end
  {
    std::lock_guard lock(queue_mutex_);
    queue_closed_ = true;
    dropped.swap(queue_);
  }
  dropped.clear();
  runtime_->Stop();
  dead_views_.clear();
  dead_windows_.clear();
  return exit_code_;
}

void GtkCore::QuitLoop() {
  quit_requested_ = true;
  if (loop_running_) gtk_main_quit();
}

void GtkCore::Exit(int code) {
  auto body = [self = shared_from_this(), code] {
    self->exit_code_ = code;
    std::vector<GtkAppWindow*> open;
    for (auto& w : self->windows_) open.push_back(w.get());
    for (auto* w : open) w->Close();
    self->QuitLoop();
  };
  if (IsMainThread()) {
    body();
  } else {
    PostToMain(body);
  }
}

void GtkCore::OnWindowEvent(GtkAppWindow& window, WindowEvent event) {
  if (!config_->window_event) return;
  try {
    config_->window_event(window, event);
  } catch (const std::exception& e) {
    LogError(kFrameworkLogTarget, std::string("window-event handler failed: ") + e.what());
  }
}

void GtkCore::OnWindowDestroyed(GtkAppWindow& window) {
  std::unique_ptr<GtkAppWindow> owned;
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->get() == &window) {
      owned = std::move(*it);
      windows_.erase(it);
      break;
    }
  }
  if (!owned) return;
  owned->MarkClosed();
  owned->own_view().MarkClosed();
  for (auto it = children_.begin(); it != children_.end();) {
    if ((*it)->window_label() == window.label()) {
      (*it)->MarkClosed();
      Bury(std::unique_ptr<WebView>(std::move(*it)));
      it = children_.erase(it);
    } else {
      ++it;
    }
  }
  OnWindowEvent(window, WindowEvent::kDestroyed);
  Bury(std::unique_ptr<Window>(std::move(owned)));
  if (windows_.empty()) QuitLoop();
}

void GtkCore::CloseChild(GtkWebView& view) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->get() == &view) {
      std::unique_ptr<GtkWebView> owned = std::move(*it);
      children_.erase(it);
      owned->MarkClosed();
      gtk_widget_destroy(owned->widget());
      Bury(std::unique_ptr<WebView>(std::move(owned)));
      return;
    }
  }
}

void GtkCore::Bury(std::unique_ptr<WebView> view) {
  dead_views_.push_back(std::move(view));
  if (burying_scheduled_) return;
  burying_scheduled_ = true;
  auto* keep = new std::shared_ptr<GtkCore>(shared_from_this());
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto& core = **static_cast<std::shared_ptr<GtkCore>*>(p);
        core.burying_scheduled_ = false;
        auto views = std::move(core.dead_views_);
        auto windows = std::move(core.dead_windows_);
        core.dead_views_.clear();
        core.dead_windows_.clear();
        return G_SOURCE_REMOVE;
      },
      keep, [](gpointer p) { delete static_cast<std::shared_ptr<GtkCore>*>(p); });
}

void GtkCore::Bury(std::unique_ptr<Window> window) {
  dead_windows_.push_back(std::move(window));
  Bury(std::unique_ptr<WebView>());
}

GtkWebView* GtkCore::FindChildByWidget(GtkWidget* widget, const std::string& window_label) {
  for (auto& c : children_) {
    if (c->widget() == widget && c->window_label() == window_label) return c.get();
  }
  return nullptr;
}

Window* GtkCore::GetWindow(std::string_view label) {
  RequireMain("GetWindow");
  for (auto& w : windows_) {
    if (w->label() == label) return w.get();
  }
  return nullptr;
}

WebView* GtkCore::GetWebView(std::string_view label) {
  RequireMain("GetWebView");
  for (auto& w : windows_) {
    if (w->label() == label) return &w->own_view();
  }
  for (auto& c : children_) {
    if (c->label() == label) return c.get();
  }
  return nullptr;
}

std::vector<std::string> GtkCore::WindowLabels() {
  RequireMain("WindowLabels");
  std::vector<std::string> labels;
  for (auto& w : windows_) labels.push_back(w->label());
  return labels;
}

std::vector<std::string> GtkCore::WebViewLabels() {
  RequireMain("WebViewLabels");
  std::vector<std::string> labels;
  for (auto& w : windows_) labels.push_back(w->label());
  for (auto& c : children_) labels.push_back(c->label());
  return labels;
}

Result<WebView*> GtkCore::AddChildWebView(std::string_view window_label, WebViewConfig config) {
  RequireMain("AddChildWebView");
  if (config.label.empty()) return Error("a web view needs a label");
  if (GetWebView(config.label) != nullptr)
    return Error("web view label " + config.label + " is in use");
  GtkAppWindow* window = nullptr;
  for (auto& w : windows_) {
    if (w->label() == window_label) window = w.get();
  }
  if (!window) return Error("no window " + std::string(window_label));
  auto view =
      std::make_unique<GtkWebView>(*this, config.label, window->label(), config.own_page, true,
                                   std::move(config.on_page_load), std::move(config.on_navigation));
  GtkWebView* raw = view.get();
  children_.push_back(std::move(view));
  raw->SetBounds(config.bounds);
  gtk_overlay_add_overlay(window->overlay(), raw->widget());
  if (config.visible) gtk_widget_show(raw->widget());
  if (!config.url.empty()) raw->LoadUrl(config.url);
  if (config.focus) raw->Focus();
  return static_cast<WebView*>(raw);
}

void GtkCore::Emit(std::string_view event, const boost::json::value& payload,
                   const std::string* view_label) {
  // WebKit runs nothing of a script that is not UTF-8: a stray byte (a file name's) would lose
  // the whole event.
  std::string script = Utf8Lossy(detail::EmitScript(event, payload));
  std::optional<std::string> only;
  if (view_label) only = *view_label;
  auto body = [self = shared_from_this(), script = std::move(script), only = std::move(only)] {
    auto deliver = [&](GtkWebView& v) {
      if (only && v.label() != *only) return;
      if (v.ShowsAppPage()) v.Eval(script);
    };
    for (auto& w : self->windows_) deliver(w->own_view());
    for (auto& c : self->children_) deliver(*c);
  };
  if (IsMainThread()) {
    body();
  } else {
    PostToMain(std::move(body));
  }
}

void GtkCore::Dispatch(GtkWebView& view, Invocation& invocation) {
  bool handled = false;
  try {
    handled = config_->invoke && config_->invoke(invocation);
  } catch (const std::exception& e) {
    invocation.Reject(
        boost::json::value("command " + invocation.command() + " failed: " + e.what()));
    return;
  } catch (...) {
    invocation.Reject(boost::json::value("command " + invocation.command() + " failed"));
    return;
  }
  if (!handled)
    invocation.Reject(boost::json::value("Command " + invocation.command() + " not found"));
}

}  // namespace gtk
}  // namespace zx::app
