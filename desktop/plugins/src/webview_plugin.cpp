// The webview plugin ("plugin:webview|…"): the web views of the application, their place and
// size, and their developer tools.
#include <cmath>

#include <boost/json.hpp>

#include "core_support.h"

namespace zx::desktop {
namespace {

namespace json = boost::json;
using namespace internal;

// One call of a command: the invocation, and the web view it names by label (the caller's
// own when none is given) for the commands on one.
struct WebviewCall {
  zx::app::Invocation& inv;
  zx::app::AppHandle app;
  zx::app::WebView* view = nullptr;
};

struct WebviewCommand {
  std::string_view name;
  bool on_view;  // looked up first; "webview not found" when there is none
  void (*run)(const WebviewCall&);
};

// The size or place of the view, in physical pixels of its window.
double ScaleOf(const WebviewCall& c) {
  zx::app::Window* window = c.app.GetWindow(c.view->window_label());
  auto* native = window ? static_cast<GtkWidget*>(window->native_window()) : nullptr;
  return native ? gtk_widget_get_scale_factor(native) : 1;
}

const WebviewCommand kCommands[] = {
    {"get_all_webviews", false,
     [](const WebviewCall& c) {
       json::array out;
       for (const auto& label : c.app.WebViewLabels()) {
         if (zx::app::WebView* v = c.app.GetWebView(label))
           out.push_back(json::object{{"label", label}, {"windowLabel", v->window_label()}});
       }
       c.inv.Resolve(std::move(out));
     }},
    {"webview_position", true,
     [](const WebviewCall& c) {
       const double scale = ScaleOf(c);
       const zx::app::Rect r = c.view->bounds();
       c.inv.Resolve(
           json::object{{"x", std::lround(r.x * scale)}, {"y", std::lround(r.y * scale)}});
     }},
    {"webview_size", true,
     [](const WebviewCall& c) {
       const double scale = ScaleOf(c);
       const zx::app::Rect r = c.view->bounds();
       c.inv.Resolve(json::object{{"width", std::lround(r.width * scale)},
                                  {"height", std::lround(r.height * scale)}});
     }},
    {"internal_toggle_devtools", true,
     [](const WebviewCall& c) {
       Status s = c.view->ToggleDevTools();
       if (s) {
         c.inv.Resolve(nullptr);
       } else {
         c.inv.Reject(json::value(s.error().what()));
       }
     }},
};

class WebviewPlugin : public Plugin {
 public:
  std::string_view name() const override { return "webview"; }
  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    const WebviewCommand* entry = FindCommand(kCommands, command);
    if (!entry) return false;
    WebviewCall call{inv, inv.app()};
    if (entry->on_view) {
      std::string label = StringArg(inv.args(), "label");
      if (label.empty()) label = inv.caller().view_label;
      call.view = call.app.GetWebView(label);
      if (!call.view) {
        inv.Reject(json::value("webview not found"));
        return true;
      }
    }
    entry->run(call);
    return true;
  }
};

}  // namespace

std::shared_ptr<Plugin> MakeWebviewPlugin() { return std::make_shared<WebviewPlugin>(); }

}  // namespace zx::desktop
