// The desktop start-up benchmark's application: the product's window layout on the framework.
// A splash page (visible) and "main" (hidden) start together; "main" takes over once loaded.
// It prints one line per milestone on stdout and reads commands from stdin:
//   "panes <url>" opens four browser panes on <url>; "quit" exits.
// ZX_BENCH_T0 holds the CLOCK_REALTIME nanoseconds taken just before the process was started.
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchPages.h"
#include "zx/app/app.h"

using namespace zx::app;

namespace {

AppHandle the_app;
int panes_loaded = 0;
bool splash_painted = false;
bool main_loaded = false;

// The hand-over, once the splash has painted and "main" has loaded: close the splash, show and
// focus "main".
void HandOver() {
  if (!splash_painted || !main_loaded) return;
  if (Window* s = the_app.GetWindow("splashscreen")) s->Close();
  if (Window* m = the_app.GetWindow("main")) {
    m->Show();
    m->Focus();
  }
  the_app.EmitTo("main", "frame", nullptr);
}

double MsSinceStart() {
  const char* t0 = std::getenv("ZX_BENCH_T0");
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return t0 ? (now - std::atoll(t0)) / 1e6 : -1;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void OpenPanes(const std::string& url) {
  for (int i = 0; i < 4; ++i) {
    WebViewConfig c;
    c.label = "pane" + std::to_string(i);
    c.url = url;
    c.bounds = {20.0 + i * 290, 80, 280, 400};
    c.on_page_load = [](WebView&, LoadStage stage, const std::string&) {
      if (stage == LoadStage::kFinished && ++panes_loaded == 4) Say("panes-loaded");
    };
    auto v = the_app.AddChildWebView("main", std::move(c));
    if (!v) Say("error " + v.error().what());
  }
}

gboolean OnStdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize len = 0;
  GIOStatus st = g_io_channel_read_line(channel, &line, &len, nullptr, nullptr);
  if (st != G_IO_STATUS_NORMAL) {
    the_app.Exit(0);
    return G_SOURCE_REMOVE;
  }
  std::string cmd(line, len);
  g_free(line);
  while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
  if (cmd.rfind("panes ", 0) == 0) OpenPanes(cmd.substr(6));
  if (cmd == "quit") the_app.Exit(0);
  return G_SOURCE_CONTINUE;
}

bool Route(Invocation& inv) {
  const std::string& cmd = inv.command();
  if (cmd == "painted") {
    Say("splash-painted " + std::to_string(MsSinceStart()));
    splash_painted = true;
    HandOver();
  } else if (cmd == "main_loaded") {
    main_loaded = true;
    HandOver();
  } else if (cmd == "main_painted") {
    Say("main-ready " + std::to_string(MsSinceStart()));
  } else {
    return false;
  }
  inv.Resolve(nullptr);
  return true;
}

}  // namespace

int main() {
  AppBuilder builder;
  WindowConfig splash;
  splash.label = "splashscreen";
  splash.url = "zxapp://localhost/splash.html";
  splash.width = 400;
  splash.height = 300;
  splash.center = true;
  splash.decorations = false;
  WindowConfig main_window;
  main_window.label = "main";
  main_window.url = "zxapp://localhost/main.html";
  main_window.width = 1280;
  main_window.height = 760;
  main_window.visible = false;
  builder.SetIdentifier("dev.zx.bench").SetAssets(BenchPages()).SetInvokeHandler(Route);
  builder.AddWindow(main_window).AddWindow(splash);
  auto app = builder.Build();
  if (!app) {
    std::fprintf(stderr, "bench app: %s\n", app.error().what().c_str());
    return 2;
  }
  the_app = (*app)->handle();
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), OnStdin, nullptr);
  g_io_channel_unref(in);
  auto code = (*app)->Run(nullptr);
  return code.ok() ? *code : 1;
}
