/*
 * Carries out the commands on browser panes, the child web views that show outside pages. Creating
 * and closing call RunOnMain themselves; the other commands go through OnPane, which finds the
 * pane by its label on the event loop and acts on it there. Creation checks the URL, adds the view
 * to the main window and only then records the session in the BrowserManager; closing removes
 * both. While a pane lives, its handlers emit load events and refuse the addresses that
 * PaneMayNavigate rejects.
 */
#include "browser/browser_commands.h"

#include <boost/json.hpp>

#include "config.h"
#include "logging.h"
#include "zx/app/webview.h"

namespace app_lib::browser {
namespace {

using zx::app::AppHandle;
using zx::app::WebView;

void Info(const std::string& m) { Log(Level::kInfo, kLogTarget, m); }

std::string LabelOf(const std::string& session_id) { return "browser-" + session_id; }

// The pane of a session: a child view, never one of the application's own pages.
WebView* FindPane(const AppHandle& app, const std::string& label) {
  WebView* v = app.GetWebView(label);
  if (!v || !v->is_child() || v->own_page()) return nullptr;
  return v;
}

zx::Error NotFound(const std::string& label) {
  return zx::Error("Browser " + label + " not found");
}

// Runs `op` on the pane on the event loop. `failure` prefixes a failure of the event loop
// itself (the application is exiting).
Reply OnPane(const AppHandle& app, const std::string& session_id, const std::string& failure,
             const std::function<Reply(WebView&)>& op) {
  // Wraps the reply to keep two kinds of failure apart: an error of RunOnMain itself gets the
  // prefix, while a missing pane or an error from `op` comes back unchanged inside Out.
  struct Out {
    Reply reply;
  };
  std::string label = LabelOf(session_id);
  // Lookup and use happen in one task on the event loop, so no view pointer is carried from one
  // task to another. The captures by reference rely on the task being over when RunOnMain returns.
  auto r = app.RunOnMain([&]() -> Out {
    WebView* v = FindPane(app, label);
    if (!v) return Out{NotFound(label)};
    return Out{op(*v)};
  });
  if (!r) return zx::Error(failure + r.error().what());
  return std::move(r->reply);
}

Reply Null() { return boost::json::value(nullptr); }

// A null reply says that the script was handed to the pane; what Eval returns is dropped, so an
// error in the script is not reported.
Reply EvalOnPane(const AppHandle& app, const std::string& session_id, const std::string& failure,
                 const std::string& script) {
  return OnPane(app, session_id, failure, [&](WebView& v) {
    v.Eval(script);
    return Null();
  });
}

// The handler outlives this call, so the handle and the id are captured by value. A finished load
// emits the address first and then the end of loading; any other stage counts as a start. The
// events carry the full URL, the log only what ForLog leaves.
zx::app::PageLoadHandler LoadHandler(AppHandle app, std::string session_id) {
  return [app, session_id](WebView&, zx::app::LoadStage stage, const std::string& url) {
    if (stage == zx::app::LoadStage::kFinished) {
      Info("Browser " + session_id + " finished loading: " + ForLog(url));
      app.Emit("browser-url-changed",
               boost::json::object{{"session_id", session_id}, {"url", url}});
      app.Emit("browser-loading",
               boost::json::object{{"session_id", session_id}, {"is_loading", false}});
    } else {
      Info("Browser " + session_id + " started loading: " + ForLog(url));
      app.Emit("browser-loading",
               boost::json::object{{"session_id", session_id}, {"is_loading", true}});
    }
  };
}

zx::app::NavigationHandler NavigationHandler(std::string session_id) {
  return [session_id](WebView&, const zx::app::NavigationRequest& request) {
    Info("Browser " + session_id + " navigating to: " + ForLog(request.url));
    // A pane shows outside pages only: never the application's own scheme, files or scripts.
    if (!PaneMayNavigate(request.url)) {
      Log(Level::kWarn, kLogTarget,
          "Browser " + session_id + " refused navigation to: " + ForLog(request.url));
      return false;
    }
    return true;
  };
}

}  // namespace

Reply create_browser_webview(const AppHandle& app, BrowserManager& manager,
                             const std::string& session_id,
                             const std::optional<std::string>& initial_url, const PaneRect& rect) {
  Info("Creating EMBEDDED browser webview: " + session_id + " at (" + Shortest(rect.x) + ", " +
       Shortest(rect.y) + ") size " + Shortest(rect.width) + "x" + Shortest(rect.height));
  if (!initial_url || initial_url->empty()) return zx::Error("No URL provided");
  std::string label = LabelOf(session_id);
  auto parsed = ParsePaneUrl(*initial_url);
  if (!parsed) return zx::Error("Invalid URL: " + parsed.error().what());
  PaneRect r = Clamp(rect);
  auto created = app.RunOnMain([&]() -> zx::Result<std::string> {
    if (!app.GetWindow(Config().main.label)) return zx::Error("Main window not found");
    zx::app::WebViewConfig config;
    config.label = label;
    config.url = *parsed;
    config.bounds = {r.x, r.y, r.width, r.height};
    config.own_page = false;  // an outside page: no bridge, no page API, no init scripts
    config.visible = true;
    config.on_page_load = LoadHandler(app, session_id);
    config.on_navigation = NavigationHandler(session_id);
    auto v = app.AddChildWebView(Config().main.label, std::move(config));
    if (!v) return zx::Error("Failed to create embedded webview: " + v.error().what());
    return (*v)->label();
  });
  if (!created) {
    // The error comes either from the task, with its final text, or from the event loop itself,
    // without the prefix. Only the text tells them apart, so these strings must stay equal to
    // those built in the task, or the prefix would be added twice.
    const std::string& text = created.error().what();
    if (text == "Main window not found" ||
        text.rfind("Failed to create embedded webview: ", 0) == 0) {
      return created.error();
    }
    return zx::Error("Failed to create embedded webview: " + text);
  }
  // Reached only when the view exists, so a failed creation leaves no record. The record keeps the
  // URL as the caller wrote it, not the normalised form the pane loads, and starts as loading with
  // an empty title.
  BrowserSession session{session_id, label, *initial_url, "", true};
  manager.add_session(session);
  Info("Embedded browser webview created: " + label);
  return ToJson(session);
}

Reply update_browser_bounds(const AppHandle& app, const std::string& session_id,
                            const PaneRect& rect) {
  PaneRect r = Clamp(rect);
  return OnPane(app, session_id, "Failed to set position: ", [&](WebView& v) {
    v.SetBounds({r.x, r.y, r.width, r.height});
    return Null();
  });
}

// Gives the pane the focus but does not move it: after hide_browser_webview it stays off screen
// until update_browser_bounds places it again.
Reply show_browser_webview(const AppHandle& app, const std::string& session_id) {
  return OnPane(app, session_id, "Failed to focus: ", [](WebView& v) {
    v.Focus();
    return Null();
  });
}

Reply hide_browser_webview(const AppHandle& app, const std::string& session_id) {
  return OnPane(app, session_id, "Failed to hide: ", [](WebView& v) {
    zx::app::Rect b = v.bounds();
    // Hiding is a move far outside the window with the size kept; the view is not closed.
    v.SetBounds({-10000, -10000, b.width, b.height});
    return Null();
  });
}

// Replies null whatever happens: a missing pane or a failed event loop is ignored, and the record
// is removed regardless, so a second close is harmless.
Reply close_browser_webview(const AppHandle& app, BrowserManager& manager,
                            const std::string& session_id) {
  Info("Closing browser: " + session_id);
  std::string label = LabelOf(session_id);
  (void)app.RunOnMain([&] {
    if (WebView* v = FindPane(app, label)) v->Close();
  });
  manager.remove_session(session_id);
  return Null();
}

Reply browser_navigate(const AppHandle& app, const std::string& session_id,
                       const std::string& url) {
  Info("Browser " + session_id + " navigating to: " + ForLog(url));
  return OnPane(app, session_id, "Navigation failed: ", [&](WebView& v) -> Reply {
    auto parsed = ParsePaneUrl(url);
    if (!parsed) return zx::Error("Invalid URL: " + parsed.error().what());
    v.LoadUrl(*parsed);
    return Null();
  });
}

Reply browser_go_back(const AppHandle& app, const std::string& session_id) {
  Info("Browser " + session_id + " going back");
  return EvalOnPane(app, session_id, "Failed to go back: ", "window.history.back()");
}

Reply browser_go_forward(const AppHandle& app, const std::string& session_id) {
  Info("Browser " + session_id + " going forward");
  return EvalOnPane(app, session_id, "Failed to go forward: ", "window.history.forward()");
}

Reply browser_reload(const AppHandle& app, const std::string& session_id) {
  Info("Browser " + session_id + " reloading");
  return EvalOnPane(app, session_id, "Failed to reload: ", "window.location.reload()");
}

// A zoom of 1.5 is logged as 150% and sent as the style value '1.5'. The style belongs to the
// current document, so a newly loaded page starts without it.
Reply browser_set_zoom(const AppHandle& app, const std::string& session_id, double zoom_level) {
  Info("Browser " + session_id + " setting zoom to: " + Shortest(zoom_level * 100) + "%");
  return EvalOnPane(app, session_id, "Failed to set zoom: ",
                    "document.body.style.zoom = '" + Shortest(zoom_level) + "';");
}

// Opens nothing: it writes a hint to the page's console and, if the script could be handed over, a
// warning to the log.
Reply browser_open_devtools(const AppHandle& app, const std::string& session_id) {
  Info("Browser " + session_id + " opening devtools");
  auto r = EvalOnPane(
      app, session_id, "Failed to execute devtools hint: ",
      "console.log('DevTools: Use F12 or right-click -> Inspect to open developer tools')");
  if (r) {
    Log(Level::kWarn, kLogTarget,
        "DevTools for embedded webviews should be accessed via F12 or right-click -> Inspect");
  }
  return r;
}

// Asks the live view, not the session record, which the load handler does not update.
Reply get_browser_url(const AppHandle& app, const std::string& session_id) {
  return OnPane(app, session_id, "Failed to get URL: ", [](WebView& v) -> Reply {
    return boost::json::value(v.Url());
  });
}

}  // namespace app_lib::browser
