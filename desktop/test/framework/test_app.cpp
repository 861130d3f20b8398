// A small application on the framework, started by WebKitWebDriver in webdriver_test.py.
// Windows: "main" (visible, the page the driver drives) and "aux" (hidden, counts as open).
// Its commands let the test reach every part of the framework from the page. Lifecycle steps
// are appended to the file named by ZX_TEST_EVENTS.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "TestAssets.h"
#include "gtk/gtk_backend.h"
#include "zx/app/app.h"

namespace json = boost::json;
using namespace zx::app;
using zx::Result;

namespace {

AppHandle the_app;
std::mutex record_mutex;
json::array calls;        // every invocation that reached the router; guarded by record_mutex
json::array navigations;  // navigation decisions and page loads; guarded by record_mutex

void Record(json::array& list, json::value v) {
  std::lock_guard lock(record_mutex);
  list.push_back(std::move(v));
}

void Step(const std::string& text) {
  if (const char* path = std::getenv("ZX_TEST_EVENTS")) {
    std::ofstream(path, std::ios::app) << text << "\n";
  }
}

std::string Str(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
double Num(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  if (!v) return 0;
  boost::system::error_code ec;
  double d = v->to_number<double>(ec);
  return ec ? 0 : d;
}

std::mutex held_mutex;
std::vector<Invocation> held;  // guarded by held_mutex

// `size` letters, from one that depends on `n`: "BCDE..." for n = 1.
std::string Filler(double size, double n) {
  std::string s(static_cast<std::size_t>(std::clamp(size, 0.0, 64.0 * 1024 * 1024)), 'A');
  const auto first = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('A' + (first + i) % 26);
  return s;
}

void RecordLoad(WebView& v, LoadStage stage, const std::string& url) {
  Record(navigations, json::object{{"view", v.label()},
                                   {"kind", stage == LoadStage::kStarted ? "started" : "finished"},
                                   {"url", url}});
}

bool Decide(WebView& v, const NavigationRequest& r) {
  bool allow = r.url.find("refused") == std::string::npos;
  Record(
      navigations,
      json::object{{"view", v.label()}, {"kind", allow ? "allowed" : "refused"}, {"url", r.url}});
  return allow;
}

// Reads where GTK really placed a child view, relative to its window's content.
Result<json::value> Geometry(const AppHandle& app, const std::string& label) {
  auto* view = dynamic_cast<gtk::GtkWebView*>(app.GetWebView(label));
  if (!view) return zx::Error("no view " + label);
  GtkWidget* w = view->widget();
  GtkWidget* top = gtk_widget_get_toplevel(w);
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(top));
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(w, content, 0, 0, &x, &y);
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  return json::value(json::object{{"x", x},
                                  {"y", y},
                                  {"width", a.width},
                                  {"height", a.height},
                                  {"visible", view->IsVisible() && gtk_widget_get_mapped(w)}});
}

bool Route(Invocation& inv) {
  const std::string& cmd = inv.command();
  const json::object& args = inv.args();
  const AppHandle& app = inv.app();
  Record(calls,
         json::object{{"cmd", cmd}, {"view", inv.caller().view_label}, {"url", inv.caller().url}});

  if (cmd == "ping") {
    inv.Resolve(json::object{{"pong", true},
                             {"window", inv.caller().window_label},
                             {"view", inv.caller().view_label},
                             {"url", inv.caller().url},
                             {"args", args}});
  } else if (cmd == "later") {
    // Answered from a worker thread after hopping through the main thread.
    app.runtime().Post([inv, app] {
      auto url = app.RunOnMain([&]() -> Result<std::string> {
        WebView* v = app.GetWebView("main");
        if (!v) return zx::Error("no main view");
        return v->Url();
      });
      if (url) {
        inv.Resolve(json::object{{"worker", app.runtime().OnWorkerThread()}, {"url", *url}});
      } else {
        inv.Reject(json::value(url.error().what()));
      }
    });
  } else if (cmd == "hold") {
    // Kept until "release", then answered from a worker thread with `size` characters.
    std::lock_guard lock(held_mutex);
    held.push_back(inv);
  } else if (cmd == "release") {
    std::vector<Invocation> out;
    {
      std::lock_guard lock(held_mutex);
      out.swap(held);
    }
    for (auto& h : out) {
      app.runtime().Post([h] {
        h.Resolve(json::object{{"held", true}, {"data", Filler(Num(h.args(), "size"), 0)}});
      });
    }
    inv.Resolve(json::value(out.size()));
  } else if (cmd == "echo_later") {
    // Answered from a worker thread: `n` and `size` characters that depend on it.
    app.runtime().Post([inv] {
      const double n = Num(inv.args(), "n");
      inv.Resolve(json::object{{"n", n}, {"data", Filler(Num(inv.args(), "size"), n)}});
    });
  } else if (cmd == "not_utf8") {
    // A text with a stray byte, as a file name can have: the answer, or an event's payload.
    if (Str(args, "event").empty()) {
      inv.Resolve(json::value("caf\xe9"));
    } else {
      app.Emit(Str(args, "event"), json::value("caf\xe9"));
      inv.Resolve(nullptr);
    }
  } else if (cmd == "fail") {
    inv.Reject(json::value("it failed"));
  } else if (cmd == "drop") {
    // Taken, never answered: the framework rejects when the last copy is gone.
    app.runtime().Post([keep = inv] {});
  } else if (cmd == "emit") {
    app.Emit(Str(args, "event"), args.contains("payload") ? args.at("payload") : json::value());
    inv.Resolve(nullptr);
  } else if (cmd == "emit_to") {
    app.EmitTo(Str(args, "view"), Str(args, "event"),
               args.contains("payload") ? args.at("payload") : json::value());
    inv.Resolve(nullptr);
  } else if (cmd == "log") {
    // From a worker thread, so the page target has to hop to the main thread.
    std::string message = Str(args, "message");
    app.runtime().Post([inv, message] {
      LogWarn("test_app", message);
      inv.Resolve(nullptr);
    });
  } else if (cmd == "close_caller") {
    // Closes the calling view from a worker, then answers: the answer goes nowhere, safely.
    std::string label = inv.caller().view_label;
    app.runtime().Post([inv, app, label] {
      auto closed = app.RunOnMain([&] {
        if (WebView* v = app.GetWebView(label)) v->Close();
      });
      inv.Resolve(json::value(closed.ok()));
    });
  } else if (cmd == "calls") {
    std::lock_guard lock(record_mutex);
    inv.Resolve(calls);
  } else if (cmd == "navigations") {
    std::lock_guard lock(record_mutex);
    inv.Resolve(navigations);
  } else if (cmd == "add_child") {
    WebViewConfig c;
    c.label = Str(args, "label");
    c.url = Str(args, "url");
    c.bounds = {Num(args, "x"), Num(args, "y"), Num(args, "width"), Num(args, "height")};
    c.own_page = args.contains("own") && args.at("own").is_bool() && args.at("own").as_bool();
    c.on_page_load = RecordLoad;
    c.on_navigation = Decide;
    auto v = app.AddChildWebView(Str(args, "window"), std::move(c));
    if (v) {
      inv.Resolve(json::object{{"label", (*v)->label()}, {"window", (*v)->window_label()}});
    } else {
      inv.Reject(json::value(v.error().what()));
    }
  } else if (cmd == "geometry") {
    auto g = Geometry(app, Str(args, "label"));
    if (g) {
      inv.Resolve(*g);
    } else {
      inv.Reject(json::value(g.error().what()));
    }
  } else if (cmd == "child") {
    // One operation on a child view: bounds, show, hide, close, url, zoom, eval.
    WebView* v = app.GetWebView(Str(args, "label"));
    std::string op = Str(args, "op");
    if (!v) {
      inv.Reject(json::value("no view " + Str(args, "label")));
    } else if (op == "bounds") {
      v->SetBounds({Num(args, "x"), Num(args, "y"), Num(args, "width"), Num(args, "height")});
      inv.Resolve(nullptr);
    } else if (op == "show") {
      v->Show();
      inv.Resolve(nullptr);
    } else if (op == "hide") {
      v->Hide();
      inv.Resolve(nullptr);
    } else if (op == "close") {
      v->Close();
      inv.Resolve(nullptr);
    } else if (op == "url") {
      inv.Resolve(json::value(v->Url()));
    } else if (op == "zoom") {
      v->SetZoom(Num(args, "level"));
      inv.Resolve(json::value(v->zoom()));
    } else if (op == "eval") {
      v->EvalWithResult(Str(args, "script"), [inv](Result<json::value> r) {
        if (r) {
          inv.Resolve(*r);
        } else {
          inv.Reject(json::value(r.error().what()));
        }
      });
    } else {
      inv.Reject(json::value("unknown op " + op));
    }
  } else if (cmd == "windows") {
    json::array labels;
    for (auto& l : app.WindowLabels()) labels.emplace_back(l);
    inv.Resolve(labels);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  AppBuilder builder;
  builder.SetIdentifier("dev.zx.framework-test")
      .SetName("zx-test-app")
      .SetVersion(1, 2, 3)
      .SetAssets(TestAssets())
      // Addresses under /hook/ are answered here, everything else as the framework would.
      .SetAssetServer([](std::string_view method, std::string_view url) -> AssetResponse {
        constexpr std::string_view kHook = "zxapp://localhost/hook/";
        if (!url.starts_with(kHook)) return ServeAsset(TestAssets(), method, url);
        if (url.substr(kHook.size()) == "throw") throw std::runtime_error("asset server test");
        return {200,
                "text/x-zx-hook; charset=utf-8",
                std::string(method) + " " + std::string(url),
                {{"X-Zx-Hook", "yes"}}};
      })
      .AddInitScript(
          "window.__initRuns = (window.__initRuns || 0) + 1;"
          "window.__initSawApi = typeof window.__ZX__ === 'object';")
      .SetInvokeHandler(Route)
      .SetSetup([](AppHandle& app) -> zx::Status {
        Step("setup windows=" + std::to_string(app.WindowLabels().size()));
        std::vector<std::unique_ptr<LogTarget>> targets;
        targets.push_back(MakeStdoutLogTarget());
        targets.push_back(MakeWebViewLogTarget(app, "zx-log"));
        AttachLogging(DefaultLogFormat, std::move(targets));
        return zx::Ok();
      })
      .OnWindowEvent([](Window& w, WindowEvent e) {
        if (e != WindowEvent::kDestroyed) return;
        Step("destroyed " + w.label());
        if (w.label() == "main") {
          // Runs only if the loop goes on: "aux" is hidden but still counts as open.
          the_app.PostToMain([] {
            std::string labels;
            for (auto& l : the_app.WindowLabels()) labels += " " + l;
            Step("alive after main:" + labels);
            if (Window* aux = the_app.GetWindow("aux")) aux->Close();
          });
        }
      });
  WindowConfig main_window;
  main_window.label = "main";
  main_window.title = "framework test";
  main_window.url = "zxapp://localhost/index.html";
  main_window.width = 800;
  main_window.height = 600;
  main_window.on_page_load = RecordLoad;
  main_window.on_navigation = Decide;
  builder.AddWindow(main_window);
  WindowConfig aux;
  aux.label = "aux";
  aux.url = "zxapp://localhost/sub/page.html";
  aux.visible = false;
  builder.AddWindow(aux);

  auto app = builder.Build();
  if (!app) {
    std::fprintf(stderr, "test app: %s\n", app.error().what().c_str());
    return 2;
  }
  the_app = (*app)->handle();
  auto code =
      (*app)->Run([](AppHandle& h, RunEvent e) { Step(e == RunEvent::kReady ? "ready" : "exit"); });
  if (!code) {
    std::fprintf(stderr, "test app: %s\n", code.error().what().c_str());
    return 3;
  }
  Step("code " + std::to_string(*code));
  return *code;
}
