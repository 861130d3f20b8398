/*
 * Drives WebKitGTK pages and the GTK windows around them, turning toolkit signals into calls on
 * the core and on the application's handlers. A script message from a page is checked, parsed and
 * dispatched as an invocation, and its answer goes back through a responder that may finish on
 * another thread. A window owns one page that fills an overlay, and child views are placed on top
 * of it from their stored bounds. The static signal handlers receive the object as a raw pointer,
 * so both classes record their connections and undo them on destruction. After closing, the
 * objects can still be called: the closed flag turns most operations into no-ops while the held
 * references keep the widgets valid.
 */
#include <algorithm>
#include <cmath>
#include <exception>

#include <boost/json.hpp>

#include "gtk/gtk_backend.h"
#include "page_api.h"
#include "zx/base/utf8.h"

namespace zx::app::gtk {

namespace {

// Null-terminated list of the address patterns that scripts are injected into. A view that moves
// to another origin gets none of them there.
constexpr const char* kOwnPages[] = {"zxapp://localhost/*", nullptr};

// With a null `world` the script runs beside the page's own code; with a name it runs in an
// isolated script world that shares the DOM but not the page's variables. Either way it runs at
// document start, before the page's scripts, and in the top frame only, so embedded frames do not
// get it.
void AddScript(WebKitUserContentManager* ucm, const std::string& source, const char* world) {
  WebKitUserScript* script =
      world
          ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             kOwnPages, nullptr)
          : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOwnPages, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  // The manager keeps its own reference to the script, so the one from the constructor is dropped
  // here.
  webkit_user_script_unref(script);
}

// Logical pixels as GTK takes them: finite, bounded, sizes at least 1.
int ClampCoordinate(double v) {
  // NaN would pass through the clamp, and converting it or an out-of-range double to int is
  // undefined, so both are dealt with before the cast: 12.6 gives 13, 5e9 gives 1000000, NaN gives
  // 0.
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::clamp(std::round(v), -1.0e6, 1.0e6));
}
int ClampSize(double v) {
  // Has a floor of 1 where coordinates may be negative: 0.4 rounds to 0 and is raised to 1, and a
  // size that is not finite also becomes 1.
  if (!std::isfinite(v)) return 1;
  return static_cast<int>(std::clamp(std::round(v), 1.0, 1.0e5));
}

// Sends an invocation's answer back through the bridge, on the main thread.
//
// The answer travels as text, the message of the reply's error, which the relay hands on to
// the page as the answer it is. WebKit takes a reply's script value into a context of its own
// to send it, a context it drops after some seconds without messages and makes anew: a value
// made in the context of a message whose answer came later than that (a followed log's next
// piece, after a quiet spell) would have its strings entered into the new context's tables
// while they belong to the old one, and freed with it, and the next reply would crash on them.
// Text takes no script context at all.
class BridgeResponder final : public Responder {
 public:
  // Takes a reference of its own on the reply, because the answer may come long after the signal
  // handler that delivered the message has returned.
  BridgeResponder(AppHandle app, double id, WebKitScriptMessageReply* reply)
      : app_(std::move(app)), id_(id), reply_(webkit_script_message_reply_ref(reply)) {}

  // Success and failure both travel as the reply's error text; the `ok` field tells them apart and
  // `id` lets the page match the answer to its call. To be called once: the reference to the reply
  // leaves with the first answer.
  void Answer(bool ok, const boost::json::value& value) override {
    boost::json::object m{{"id", id_}, {"ok", ok}, {"value", value}};
    // WebKit takes the text as UTF-8 and drops it whole where it is not.
    std::string text = Utf8Lossy(boost::json::serialize(m));
    // Only the main thread touches the reply, even to let it go; a task dropped after the
    // loop's end keeps it, as the page is gone by then anyway.
    auto send = [reply = reply_, text = std::move(text)] {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
      webkit_script_message_reply_unref(reply);
    };
    reply_ = nullptr;
    // On the main thread the answer goes out before this returns; from a worker it waits in the
    // main queue. The lambda owns its text, so the responder may be deleted meanwhile.
    if (app_.IsMainThread()) {
      send();
    } else {
      app_.PostToMain(std::move(send));
    }
  }

 private:
  AppHandle app_;
  double id_;
  WebKitScriptMessageReply* reply_;
};

}  // namespace

// ---- web view

GtkWebView::GtkWebView(GtkCore& core, std::string label, std::string window_label, bool own_page,
                       bool child, PageLoadHandler on_load, NavigationHandler on_navigation)
    : core_(core),
      label_(std::move(label)),
      window_label_(std::move(window_label)),
      own_(own_page),
      child_(child),
      on_load_(std::move(on_load)),
      on_nav_(std::move(on_navigation)),
      ucm_(webkit_user_content_manager_new()) {
  // Only own pages get the message handler and the scripts; a view with foreign content has no
  // bridge to talk to. The page API is added ahead of the init scripts, which follow in their
  // configured order and can therefore rely on it.
  if (own_) {
    webkit_user_content_manager_register_script_message_handler_with_reply(
        ucm_.get(), detail::kBridgeHandler, detail::kBridgeWorld);
    signals_.emplace_back(ucm_.get(),
                          g_signal_connect(ucm_.get(), detail::kBridgeSignal,
                                           G_CALLBACK(&GtkWebView::OnBridgeMessage), this));
    AddScript(ucm_.get(), detail::PageApiScript(), nullptr);
    AddScript(ucm_.get(), detail::RelayScript(), detail::kBridgeWorld);
    for (const auto& s : core_.config().init_scripts) AddScript(ucm_.get(), s, nullptr);
  }
  // The context, the content manager and the automation flag can be set only while the view is
  // being constructed, hence the property list instead of setters afterwards.
  GtkWidget* w =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core_.context(),
                              "user-content-manager", ucm_.get(), "is-controlled-by-automation",
                              core_.IsAutomationView(label_, child_) ? TRUE : FALSE, nullptr));
  // A new widget's reference is floating; sinking it makes this object an owner. The pointer then
  // stays valid after GTK has destroyed the widget or removed it from its container.
  view_.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(w)));
  WebKitSettings* settings = webkit_web_view_get_settings(view_.get());
  webkit_settings_set_hardware_acceleration_policy(settings, core_.hardware_acceleration());
  gpointer v = view_.get();
  signals_.emplace_back(
      v, g_signal_connect(v, "load-changed", G_CALLBACK(&GtkWebView::OnLoadChanged), this));
  signals_.emplace_back(
      v, g_signal_connect(v, "decide-policy", G_CALLBACK(&GtkWebView::OnDecidePolicy), this));
  signals_.emplace_back(v, g_signal_connect(v, "close", G_CALLBACK(&GtkWebView::OnClose), this));
  signals_.emplace_back(v, g_signal_connect(v, "web-process-terminated",
                                            G_CALLBACK(&GtkWebView::OnProcessTerminated), this));
}

// Others may still hold the view or the content manager, and their handlers carry `this`, so they
// must be cut off here. The body runs before the members are released, which keeps the recorded
// object pointers valid for the check.
GtkWebView::~GtkWebView() {
  // A destroyed widget has already dropped its handlers.
  for (auto& [object, id] : signals_) {
    if (g_signal_handler_is_connected(object, id)) g_signal_handler_disconnect(object, id);
  }
}

// Judged by the current address on each call, so an own view that has navigated to another site
// stops counting until it returns.
bool GtkWebView::ShowsAppPage() const { return own_ && !closed_ && IsAppUrl(Url()); }

void GtkWebView::LoadUrl(std::string_view url) {
  if (closed_) return;
  // The copy supplies the terminating zero that a string_view does not promise.
  webkit_web_view_load_uri(view_.get(), std::string(url).c_str());
}

std::string GtkWebView::Url() const {
  // WebKit has no address before the first load; callers get an empty string then.
  const char* uri = webkit_web_view_get_uri(view_.get());
  return uri ? uri : "";
}

void GtkWebView::GoBack() {
  if (!closed_) webkit_web_view_go_back(view_.get());
}
void GtkWebView::GoForward() {
  if (!closed_) webkit_web_view_go_forward(view_.get());
}
void GtkWebView::Reload() {
  if (!closed_) webkit_web_view_reload(view_.get());
}

void GtkWebView::Eval(std::string_view script) {
  if (closed_) return;
  // The length is passed along, so the script needs no terminator. Without a completion callback
  // the result and any script error are dropped; use EvalWithResult to see them.
  webkit_web_view_evaluate_javascript(view_.get(), script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// On a closed view `done` runs before this returns; otherwise it runs later from the main loop.
// Callers must cope with both orders.
void GtkWebView::EvalWithResult(std::string_view script, EvalCallback done) {
  if (closed_) {
    if (done) done(Error("the web view is closed"));
    return;
  }
  // Moved to the heap because the C callback can carry only a pointer; the completion lambda takes
  // ownership back.
  auto* held = new EvalCallback(std::move(done));
  webkit_web_view_evaluate_javascript(
      view_.get(), script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Owned from the first statement on, so the callback is freed on every path out of here,
        // including when it throws.
        std::unique_ptr<EvalCallback> cb(static_cast<EvalCallback*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // Undefined and null both stay at this JSON null, as does a value for which no JSON text
        // comes back. A script ending in `1+1` yields the text "2" and so the number 2.
        Result<boost::json::value> out = boost::json::value(nullptr);
        if (error) {
          out = Error(error->message ? error->message : "script failed");
          g_error_free(error);
        } else if (value && !jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
          char* json = jsc_value_to_json(value, 0);
          boost::system::error_code ec;
          out = json ? boost::json::parse(json, ec) : boost::json::value(nullptr);
          if (ec) out = Error("script result is not JSON: " + ec.message());
          g_free(json);
        }
        if (value) g_object_unref(value);
        // An exception must not unwind through GLib's C frames, so it ends here as a log line. The
        // other handler calls in this code are wrapped for the same reason.
        try {
          if (*cb) (*cb)(std::move(out));
        } catch (const std::exception& e) {
          LogError(kFrameworkLogTarget, std::string("script callback failed: ") + e.what());
        }
      },
      held);
}

void GtkWebView::SetZoom(double level) {
  // Non-finite levels are ignored instead of clamped, as NaN has no nearest bound. Others are
  // limited: 0.01 becomes 0.1 and 25 becomes 10.
  if (closed_ || !std::isfinite(level)) return;
  webkit_web_view_set_zoom_level(view_.get(), std::clamp(level, 0.1, 10.0));
}
double GtkWebView::zoom() const { return webkit_web_view_get_zoom_level(view_.get()); }

// Only stores the rectangle and asks the parent for a new layout. The overlay then emits
// "get-child-position", where the window reads the bounds back and limits them. A window's own
// page fills the overlay, so bounds set on it are ignored.
void GtkWebView::SetBounds(const Rect& bounds) {
  if (!child_) return;
  bounds_ = bounds;
  if (GtkWidget* parent = gtk_widget_get_parent(widget())) gtk_widget_queue_resize(parent);
}

Rect GtkWebView::bounds() const {
  // A child reports what was requested, unrounded and unclamped, even before the next layout has
  // applied it.
  if (child_) return bounds_;
  GtkWidget* top = gtk_widget_get_toplevel(widget());
  int x = 0, y = 0;
  // The own page is measured from its real place in the toplevel: a menu bar 30 pixels high above
  // it adds 30 to `y`. Without a toplevel the origin stays at 0, 0.
  if (top && top != widget()) gtk_widget_translate_coordinates(widget(), top, 0, 0, &x, &y);
  return Rect{double(x), double(y), double(gtk_widget_get_allocated_width(widget())),
              double(gtk_widget_get_allocated_height(widget()))};
}

void GtkWebView::Show() {
  // Applies to child views alone; a window's own page appears and disappears with its window.
  if (child_ && !closed_) gtk_widget_show(widget());
}
void GtkWebView::Hide() {
  if (child_ && !closed_) gtk_widget_hide(widget());
}
bool GtkWebView::IsVisible() const { return !closed_ && gtk_widget_get_visible(widget()); }

void GtkWebView::Focus() {
  if (!closed_) gtk_widget_grab_focus(widget());
}

void GtkWebView::RunEditingCommand(std::string_view command) {
  if (closed_) return;
  // Names are matched exactly, including case; an unknown one leaves `name` null and does nothing.
  const char* name = command == "Copy"        ? WEBKIT_EDITING_COMMAND_COPY
                     : command == "Cut"       ? WEBKIT_EDITING_COMMAND_CUT
                     : command == "Paste"     ? WEBKIT_EDITING_COMMAND_PASTE
                     : command == "SelectAll" ? WEBKIT_EDITING_COMMAND_SELECT_ALL
                     : command == "Undo"      ? WEBKIT_EDITING_COMMAND_UNDO
                     : command == "Redo"      ? WEBKIT_EDITING_COMMAND_REDO
                                              : nullptr;
  if (name) webkit_web_view_execute_editing_command(view_.get(), name);
}

Status GtkWebView::ToggleDevTools() {
  if (closed_) return Error("the web view is closed");
  // Needs both the application's opt-in and an own page, so foreign content cannot be inspected
  // through this call.
  if (!core_.config().devtools || !own_) return Error("developer tools are not available");
  // Developer extras must be on before the inspector can open, so they are switched on at the
  // first toggle and stay on.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_.get()), TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_.get());
  // The inspector has a web view of its own while it is open, which is what tells the two
  // directions of the toggle apart.
  if (webkit_web_inspector_get_web_view(inspector)) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  return Ok();
}

void GtkWebView::Close() {
  if (closed_) return;
  // A child is removed by the core alone, whereas closing a window's own page closes the whole
  // window. The closed flag is not set here but through MarkClosed.
  if (child_) {
    core_.CloseChild(*this);
  } else if (Window* w = core_.GetWindow(window_label_)) {
    w->Close();
  }
}

void GtkWebView::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* v = static_cast<GtkWebView*>(self);
  // The intermediate stages, redirected and committed, are not reported: a handler sees only the
  // start and the finish.
  if (v->closed_ || !v->on_load_) return;
  LoadStage stage;
  if (event == WEBKIT_LOAD_STARTED) {
    stage = LoadStage::kStarted;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    stage = LoadStage::kFinished;
  } else {
    return;
  }
  try {
    v->on_load_(*v, stage, v->Url());
  } catch (const std::exception& e) {
    LogError(kFrameworkLogTarget, std::string("page-load handler failed: ") + e.what());
  }
}

gboolean GtkWebView::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) {
  auto* v = static_cast<GtkWebView*>(self);
  // FALSE leaves other decisions, such as those about responses, to WebKit's default. TRUE further
  // down means that the decision was settled here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  if (v->closed_) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  NavigationRequest req;
  const char* uri = webkit_uri_request_get_uri(request);
  req.url = uri ? uri : "";
  req.is_redirect = webkit_navigation_action_is_redirect(action);
  req.user_gesture = webkit_navigation_action_is_user_gesture(action);
  req.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // The default without a handler: navigation within the view is allowed, a request for a new
  // window is not. A handler's answer replaces it in both cases.
  bool allow = !req.new_window;
  if (v->on_nav_) {
    try {
      allow = v->on_nav_(*v, req);
    } catch (const std::exception& e) {
      LogError(kFrameworkLogTarget, std::string("navigation handler failed: ") + e.what());
      // A handler that throws counts as a refusal, so a failure cannot let a navigation through.
      allow = false;
    }
  }
  if (allow && !req.new_window) {
    webkit_policy_decision_use(decision);
  } else {
    // An allowed new-window request never opens a window. The decision is ignored and the address
    // loaded in this same view, so a link with target "_blank" replaces the current page.
    webkit_policy_decision_ignore(decision);
    if (allow) v->LoadUrl(req.url);
  }
  return TRUE;
}

void GtkWebView::OnClose(WebKitWebView*, gpointer self) {
  auto* v = static_cast<GtkWebView*>(self);
  // Deferred: the signal's emitter still uses the view.
  v->core_.PostToMain([core = v->core_.shared_from_this(), label = v->label_] {
    if (WebView* view = core->GetWebView(label)) view->Close();
  });
}

void GtkWebView::OnProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                     gpointer self) {
  auto* v = static_cast<GtkWebView*>(self);
  LogWarn(kFrameworkLogTarget, "web process of view " + v->label_ + " ended (reason " +
                                   std::to_string(static_cast<int>(reason)) + ")");
}

gboolean GtkWebView::OnBridgeMessage(WebKitUserContentManager*, JSCValue* message,
                                     WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<GtkWebView*>(self)->HandleBridgeMessage(message, reply);
  // TRUE marks the message as handled; the answer itself may follow later through the retained
  // reply.
  return TRUE;
}

// Each early exit answers the reply, so the page's call does not wait forever. The sender is
// checked before the message is parsed.
void GtkWebView::HandleBridgeMessage(JSCValue* message, WebKitScriptMessageReply* reply) {
  // Read once, so that the address checked below is the same one that the command sees in its
  // caller identity.
  std::string url = Url();
  if (closed_ || !own_ || !IsAppUrl(url)) {
    // The relay runs only in own pages; anything else is refused without running a command.
    LogWarn(kFrameworkLogTarget, "bridge message refused from " + url);
    webkit_script_message_reply_return_error_message(reply, "bridge unavailable");
    return;
  }
  if (!jsc_value_is_string(message)) {
    webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
    return;
  }
  char* text = jsc_value_to_string(message);
  boost::system::error_code ec;
  boost::json::value m = boost::json::parse(text ? text : "", ec);
  g_free(text);
  // A parse error, a message that is not an object and a missing field all collapse into null
  // pointers here, which lets the single test below refuse them together.
  const boost::json::object* obj = ec ? nullptr : m.if_object();
  const boost::json::value* id = obj ? obj->if_contains("id") : nullptr;
  const boost::json::value* cmd = obj ? obj->if_contains("cmd") : nullptr;
  if (!id || !id->is_number() || !cmd || !cmd->is_string()) {
    webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
    return;
  }
  double call_id = id->to_number<double>(ec);
  std::string name(cmd->as_string());
  // Refusals above are bare text because no usable id was known. From here on answers go through
  // the responder and carry the call's id.
  auto responder = std::make_unique<BridgeResponder>(core_.handle(), call_id, reply);
  boost::json::object args;
  const boost::json::value* a = obj->if_contains("args");
  // Missing or null args mean an empty object. Any other non-object, such as `[1]`, is rejected,
  // but only once the invocation exists, so that the rejection reaches the right call.
  bool args_ok = true;
  if (a && a->is_object()) {
    args = a->as_object();
  } else if (a && !a->is_null()) {
    args_ok = false;
  }
  Invocation invocation(core_.handle(), name, std::move(args),
                        CallerIdentity{window_label_, label_, url}, std::move(responder));
  if (!args_ok) {
    invocation.Reject(
        boost::json::value("invalid args for command " + name + ": expected a JSON object"));
    return;
  }
  core_.Dispatch(*this, invocation);
}

// ---- window

GtkAppWindow::GtkAppWindow(GtkCore& core, const WindowConfig& config)
    : core_(core), label_(config.label) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // GTK owns the first reference to a toplevel and lets go of it on destroy; this extra one keeps
  // `window_` valid afterwards.
  window_.reset(GTK_WIDGET(g_object_ref(w)));
  gtk_window_set_title(GTK_WINDOW(w), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w), std::max(1, config.width), std::max(1, config.height));
  gtk_window_set_resizable(GTK_WINDOW(w), config.resizable);
  // One positive minimum is enough to set the hint, which then carries both values.
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry least{};
    least.min_width = config.min_width;
    least.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &least, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(GTK_WINDOW(w), config.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(w), config.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), config.skip_taskbar);
  if (config.center) gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);

  if (!config.background_color.empty()) {
    GdkRGBA rgba;
    if (gdk_rgba_parse(&rgba, config.background_color.c_str())) {
      background_ = rgba;
    } else {
      LogWarn(kFrameworkLogTarget, "window " + label_ + ": background colour " +
                                       config.background_color + " does not parse");
    }
  }
  if (background_) {
    // The window's own drawing, under the page until its first frame.
    GPtr<GtkCssProvider> css(gtk_css_provider_new());
    // Writes the parsed colour back in CSS form: "#ff0000" gives the rule "window {
    // background-color: rgb(255,0,0); }". Only the parsed value, not the config's own text, enters
    // the style sheet.
    char* colour = gdk_rgba_to_string(&*background_);
    const std::string rule = std::string("window { background-color: ") + colour + "; }";
    g_free(colour);
    gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The native surface's, which the display server fills in before the toolkit draws.
    signals_.emplace_back(
        w, g_signal_connect_after(w, "realize", G_CALLBACK(&GtkAppWindow::OnRealize), this));
  }

  GtkWidget* overlay = gtk_overlay_new();
  overlay_.reset(GTK_WIDGET(g_object_ref_sink(overlay)));
  gtk_container_add(GTK_CONTAINER(w), overlay);
  // The own page shares the window's label, which is how events meant for the window's page find
  // it.
  view_ = std::make_unique<GtkWebView>(core_, label_, label_, config.own_page, false,
                                       config.on_page_load, config.on_navigation);
  gtk_container_add(GTK_CONTAINER(overlay), view_->widget());
  // Shows the overlay and the page inside the window, not the window itself, which stays hidden
  // until it is shown below or later.
  gtk_widget_show_all(overlay);
  // The view paints its own background over the window's, so it needs the colour too.
  if (background_) webkit_web_view_set_background_color(view_->webkit(), &*background_);

  signals_.emplace_back(w,
                        g_signal_connect(w, "destroy", G_CALLBACK(&GtkAppWindow::OnDestroy), this));
  signals_.emplace_back(
      w, g_signal_connect(w, "delete-event", G_CALLBACK(&GtkAppWindow::OnDelete), this));
  signals_.emplace_back(
      w, g_signal_connect(w, "focus-in-event", G_CALLBACK(&GtkAppWindow::OnFocusIn), this));
  signals_.emplace_back(
      w, g_signal_connect(w, "focus-out-event", G_CALLBACK(&GtkAppWindow::OnFocusOut), this));
  signals_.emplace_back(overlay,
                        g_signal_connect(overlay, "get-child-position",
                                         G_CALLBACK(&GtkAppWindow::OnChildPosition), this));
  if (config.drag_drop && config.own_page) {
    // Connected before the web view's own handlers, which still run: the page keeps its HTML
    // drag and drop.
    gpointer v = view_->widget();
    signals_.emplace_back(
        v, g_signal_connect(v, "drag-motion", G_CALLBACK(&GtkAppWindow::OnDragMotion), this));
    signals_.emplace_back(
        v, g_signal_connect(v, "drag-leave", G_CALLBACK(&GtkAppWindow::OnDragLeave), this));
    signals_.emplace_back(
        v, g_signal_connect(v, "drag-drop", G_CALLBACK(&GtkAppWindow::OnDragDrop), this));
    signals_.emplace_back(v, g_signal_connect(v, "drag-data-received",
                                              G_CALLBACK(&GtkAppWindow::OnDragDataReceived), this));
  }

  // A window without an address is not held back, as there is no load whose end could show it.
  if (config.visible && config.show_after_load && !config.url.empty()) {
    held_ = true;
    focus_when_shown_ = config.focus;
    gpointer v = view_->webkit();
    signals_.emplace_back(
        v, g_signal_connect(v, "load-changed", G_CALLBACK(&GtkAppWindow::OnHeldPageLoad), this));
    // The upper limit of the wait: a page that never finishes loading must not keep its window
    // hidden.
    held_limit_source_ = g_timeout_add(
        static_cast<guint>(kShowAfterLoadLimit.count()),
        [](gpointer self) -> gboolean {
          auto* win = static_cast<GtkAppWindow*>(self);
          // Cleared first, because ShowHeld goes through ForgetHeld, which would otherwise remove
          // the source that is running right now.
          win->held_limit_source_ = 0;
          win->ShowHeld();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  // Started only after the load handlers are connected, so the finish that reveals a held window
  // cannot be missed.
  if (!config.url.empty()) view_->LoadUrl(config.url);
  if (config.visible && !held_) {
    gtk_widget_show(w);
    if (config.focus) gtk_window_present(GTK_WINDOW(w));
  }
}

// The order matters. Timers and idle tasks hold `this` and go first; the signals follow, so that
// destroying the widget no longer calls OnDestroy and the core. The view goes while its container
// still exists, and the window is destroyed only if that has not already happened.
GtkAppWindow::~GtkAppWindow() {
  if (drag_leave_source_) g_source_remove(drag_leave_source_);
  ForgetHeld();
  for (auto& [object, id] : signals_) {
    if (g_signal_handler_is_connected(object, id)) g_signal_handler_disconnect(object, id);
  }
  view_.reset();
  if (!closed_) gtk_widget_destroy(window_.get());
}

void GtkAppWindow::Show() {
  if (closed_) return;
  // An explicit Show or Hide ends the hold: a window hidden while its page loads must not pop up
  // when the load finishes.
  ForgetHeld();
  gtk_widget_show(window_.get());
}
void GtkAppWindow::Hide() {
  if (closed_) return;
  ForgetHeld();
  gtk_widget_hide(window_.get());
}

void GtkAppWindow::ForgetHeld() {
  held_ = false;
  if (held_limit_source_) g_source_remove(held_limit_source_);
  held_limit_source_ = 0;
}

bool GtkAppWindow::ShowHeld() {
  // The load and the time limit both end here, and whichever comes second finds nothing held, so
  // the window is shown and focused once.
  if (!held_ || closed_) return false;
  ForgetHeld();
  gtk_widget_show(window_.get());
  if (focus_when_shown_) gtk_window_present(GTK_WINDOW(window_.get()));
  return true;
}

void GtkAppWindow::OnHeldPageLoad(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A failed load finishes too: the window then shows whatever the page could draw.
  if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkAppWindow*>(self)->ShowHeld();
}

void GtkAppWindow::OnRealize(GtkWidget* widget, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  // Connected to run after the default realize handler, which creates this surface; before that
  // there is nothing to colour.
  GdkWindow* surface = gtk_widget_get_window(widget);
  if (!surface || !w->background_) return;
  // Deprecated for drawing, which the style above does; it still sets the colour the display
  // server paints a newly mapped window with before the toolkit's first frame.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_rgba(surface, &*w->background_);
  G_GNUC_END_IGNORE_DEPRECATIONS
}
bool GtkAppWindow::IsVisible() const { return !closed_ && gtk_widget_get_visible(window_.get()); }
void GtkAppWindow::Focus() {
  if (closed_) return;
  // Brings the window forward first, then puts the keyboard focus into its page.
  gtk_window_present(GTK_WINDOW(window_.get()));
  view_->Focus();
}
void GtkAppWindow::SetTitle(std::string_view title) {
  if (!closed_) gtk_window_set_title(GTK_WINDOW(window_.get()), std::string(title).c_str());
}
void GtkAppWindow::Close() {
  // Destroying directly sends no "delete-event", so a close from code does not report
  // kCloseRequested; only the user's close request does.
  if (!closed_) gtk_widget_destroy(window_.get());  // "destroy" does the rest
}

// A null `menu_bar` takes the current bar away. The box, once made, stays and is reused for the
// next bar.
void GtkAppWindow::SetNativeMenuBar(void* menu_bar) {
  if (closed_) return;
  GtkWidget* bar = menu_bar ? GTK_WIDGET(menu_bar) : nullptr;
  if (bar == menu_bar_.get()) return;
  if (!menu_box_) {
    if (!bar) return;
    // The page moves into a box below the bar; child views keep their place in the overlay.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    menu_box_.reset(GTK_WIDGET(g_object_ref_sink(box)));
    // Removing the overlay drops the container's reference; the one in `overlay_` keeps the page
    // alive during the move.
    gtk_container_remove(GTK_CONTAINER(window_.get()), overlay_.get());
    // The overlay expands to fill the space left, while the bar is packed at the start without
    // expanding and keeps its natural height.
    gtk_box_pack_end(GTK_BOX(box), overlay_.get(), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_.get()), box);
    gtk_widget_show(box);
  }
  // The old bar leaves the box before its reference is dropped, and before the new one is packed.
  if (menu_bar_) gtk_container_remove(GTK_CONTAINER(menu_box_.get()), menu_bar_.get());
  menu_bar_.reset(bar ? GTK_WIDGET(g_object_ref_sink(bar)) : nullptr);
  if (bar) {
    gtk_box_pack_start(GTK_BOX(menu_box_.get()), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
  }
}

void GtkAppWindow::OnDestroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  // Keeps a window already marked closed from being reported to the core again.
  if (w->closed_) return;
  w->core_.OnWindowDestroyed(*w);
}

gboolean GtkAppWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  w->core_.OnWindowEvent(*w, WindowEvent::kCloseRequested);
  // FALSE lets GTK carry on with its default, which destroys the window and so leads to OnDestroy.
  return FALSE;
}
gboolean GtkAppWindow::OnFocusIn(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  w->core_.OnWindowEvent(*w, WindowEvent::kFocused);
  return FALSE;
}
gboolean GtkAppWindow::OnFocusOut(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  w->core_.OnWindowEvent(*w, WindowEvent::kUnfocused);
  return FALSE;
}

// Keeps the latest position even before the paths are known, since the enter event is reported
// from it later. FALSE here and in OnDragDrop lets the web view's own handlers run too.
gboolean GtkAppWindow::OnDragMotion(GtkWidget*, GdkDragContext*, gint x, gint y, guint,
                                    gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  if (w->closed_) return FALSE;
  if (w->drag_leave_source_) {  // back over the page before the leave was reported
    g_source_remove(w->drag_leave_source_);
    w->drag_leave_source_ = 0;
  }
  w->drag_x_ = x;
  w->drag_y_ = y;
  if (w->drag_entered_) w->ReportDrag(DragDropKind::kOver, x, y);
  return FALSE;
}

void GtkAppWindow::OnDragLeave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  if (w->closed_ || w->drag_leave_source_) return;
  // A drop arrives as leave, then drop: the drop handler removes this idle source before it runs,
  // so no leave is reported. When the pointer really left, the source runs on the next turn and
  // reports it.
  w->drag_leave_source_ = g_idle_add(
      [](gpointer p) -> gboolean {
        auto* win = static_cast<GtkAppWindow*>(p);
        win->drag_leave_source_ = 0;
        // Remembered before EndDrag clears it: a drag whose enter was never reported must not
        // report a leave.
        bool entered = win->drag_entered_;
        win->EndDrag();
        if (entered) win->ReportDrag(DragDropKind::kLeave, 0, 0);
        return G_SOURCE_REMOVE;
      },
      w);
}

gboolean GtkAppWindow::OnDragDrop(GtkWidget*, GdkDragContext*, gint x, gint y, guint,
                                  gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  if (w->closed_) return FALSE;
  if (w->drag_leave_source_) {
    g_source_remove(w->drag_leave_source_);
    w->drag_leave_source_ = 0;
  }
  w->drag_x_ = x;
  w->drag_y_ = y;
  // With the paths known the drop is reported at once; otherwise OnDragDataReceived reports enter
  // and drop together when they arrive.
  if (w->drag_entered_) {
    w->ReportDrag(DragDropKind::kDrop, x, y);
    w->EndDrag();
  } else {
    w->drop_pending_ = true;  // the paths are still on their way
  }
  return FALSE;
}

void GtkAppWindow::OnDragDataReceived(GtkWidget*, GdkDragContext*, gint, gint,
                                      GtkSelectionData* data, guint, guint, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  // Data can arrive more than once during a drag; after the first usable list the rest is ignored,
  // so enter is reported once.
  if (w->closed_ || w->drag_entered_ || !data) return;
  if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
  const guchar* raw = gtk_selection_data_get_data(data);
  const gint length = gtk_selection_data_get_length(data);
  if (!raw || length <= 0) return;
  auto paths = LocalPathsFromUriList(
      std::string_view(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length)));
  // A drag without local files, such as a web link, causes no enter and therefore no over events.
  if (paths.empty()) return;
  w->drag_paths_ = std::move(paths);
  w->drag_entered_ = true;
  w->ReportDrag(DragDropKind::kEnter, w->drag_x_, w->drag_y_);
  if (w->drop_pending_) {
    w->ReportDrag(DragDropKind::kDrop, w->drag_x_, w->drag_y_);
    // Must follow the report, which reads the paths that EndDrag clears.
    w->EndDrag();
  }
}

void GtkAppWindow::EndDrag() {
  drag_paths_.clear();
  drag_entered_ = false;
  drop_pending_ = false;
}

void GtkAppWindow::ReportDrag(DragDropKind kind, double x, double y) {
  DragDropEvent e;
  e.kind = kind;
  // Paths accompany only enter and drop; over and leave carry none.
  if (kind == DragDropKind::kEnter || kind == DragDropKind::kDrop) e.paths = drag_paths_;
  e.x = x;
  e.y = y;
  if (const auto& handler = core_.config().drag_drop) {
    try {
      handler(*this, e);
    } catch (const std::exception& ex) {
      LogError(kFrameworkLogTarget, std::string("drag-and-drop handler failed: ") + ex.what());
    }
  }
  // The handler may have closed the window, in which case there is no page left to tell.
  if (closed_) return;
  // The application's handler gets logical pixels, the page physical ones: at scale factor 2 the
  // point 100, 40 is sent as 200, 80.
  const double scale = gtk_widget_get_scale_factor(window_.get());
  boost::json::object position{{"x", x * scale}, {"y", y * scale}};
  boost::json::array paths;
  for (const auto& p : e.paths) paths.push_back(boost::json::string(p));
  switch (kind) {
    case DragDropKind::kEnter:
      core_.Emit(kDragEnterEvent, boost::json::object{{"paths", paths}, {"position", position}},
                 &label_);
      break;
    case DragDropKind::kOver:
      core_.Emit(kDragOverEvent, boost::json::object{{"position", position}}, &label_);
      break;
    case DragDropKind::kDrop:
      core_.Emit(kDragDropEvent, boost::json::object{{"paths", paths}, {"position", position}},
                 &label_);
      break;
    case DragDropKind::kLeave:
      core_.Emit(kDragLeaveEvent, nullptr, &label_);
      break;
  }
}

gboolean GtkAppWindow::OnChildPosition(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation,
                                       gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  GtkWebView* child = w->core_.FindChildByWidget(widget, w->label_);
  // FALSE leaves a widget that is not one of this window's child views to the overlay's default
  // placement.
  if (!child) return FALSE;
  Rect b = child->bounds();
  // Limits are applied only here, on the way to GTK, so the stored bounds keep the caller's
  // values: a width of 0 is laid out as 1 but still reads back as 0.
  allocation->x = ClampCoordinate(b.x);
  allocation->y = ClampCoordinate(b.y);
  allocation->width = ClampSize(b.width);
  allocation->height = ClampSize(b.height);
  return TRUE;
}

}  // namespace zx::app::gtk
