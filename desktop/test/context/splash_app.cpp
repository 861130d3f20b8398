// The splash page under the built-in context on a real display: stand-in servers on the
// service's and the orchestrator's ports (mode "up") or nothing listening there (mode "down"),
// the page's status texts and requests recorded, and the hand-over timed. Without the desktop
// shell nothing answers the page's `splash_wait`, so every pause lasts its full time. Exit status
// 0 when everything matches, 1 otherwise (the ports taken included).
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zx/desktop/context.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Record {
  std::mutex mu;  // guards everything below
  std::vector<std::pair<double, std::string>> statuses;
  std::vector<std::string> requests;
  std::optional<double> handover;
  Clock::time_point start = Clock::now();
  double Now() { return std::chrono::duration<double>(Clock::now() - start).count(); }
};

Record record;
std::string shots_dir;

bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void OnRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer) {
  {
    std::lock_guard lock(record.mu);
    record.requests.push_back(path);
  }
  std::string p = path;
  const char* body = p == "/ping"     ? R"({"message":"pong"})"
                     : p == "/health" ? R"({"status":"healthy"})"
                                      : "{}";
  soup_server_message_set_status(
      msg, p == "/ping" || p == "/health" || p == "/orchestrator/api/auth/user" ? 200 : 404,
      nullptr);
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, body,
                                   std::strlen(body));
}

// Listening sockets that take connections and never answer.
std::vector<int> StartSilentListeners() {
  std::vector<int> out;
  for (int port : {4688, 4689}) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An earlier run's connections may still linger in TIME_WAIT on these ports.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0) {
      std::fprintf(stderr, "cannot listen on %d\n", port);
      std::exit(1);
    }
    out.push_back(fd);
  }
  return out;
}

// The stand-in servers run on the main loop of this process.
std::vector<SoupServer*> StartServers() {
  std::vector<SoupServer*> out;
  for (int port : {4688, 4689}) {
    SoupServer* s = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(s, nullptr, OnRequest, nullptr, nullptr);
    GError* err = nullptr;
    if (!soup_server_listen_local(s, static_cast<guint>(port), SOUP_SERVER_LISTEN_IPV4_ONLY,
                                  &err)) {
      std::fprintf(stderr, "cannot listen on %d: %s\n", port, err->message);
      std::exit(1);
    }
    out.push_back(s);
  }
  return out;
}

void Screenshot(const std::string& name) {
  if (shots_dir.empty()) return;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                             gdk_window_get_height(root));
  if (!pb) return;
  gdk_pixbuf_save(pb, (shots_dir + "/" + name + ".png").c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

// The page reports a new text before the web process has drawn it: take the picture a moment
// later (each of these texts stays on screen for a second or more).
void ScreenshotSoon(std::string name) {
  g_timeout_add(
      250,
      [](gpointer p) -> gboolean {
        std::unique_ptr<std::string> n(static_cast<std::string*>(p));
        Screenshot(*n);
        return G_SOURCE_REMOVE;
      },
      new std::string(std::move(name)));
}

const char* kObserver = R"JS(
(function () {
  if (!location.pathname.startsWith('/splashscreen')) return;
  document.addEventListener('DOMContentLoaded', () => {
    const el = document.getElementById('status');
    const send = () => window.__ZX__.core.invoke('zx_test_status', { text: el.textContent });
    send();
    new MutationObserver(send).observe(el, { childList: true, characterData: true, subtree: true });
  });
})();
)JS";

int Check(const std::string& mode) {
  std::lock_guard lock(record.mu);
  std::vector<std::string> texts;
  for (auto& [t, s] : record.statuses)
    if (texts.empty() || texts.back() != s) texts.push_back(s);
  std::fprintf(stderr, "statuses:\n");
  for (auto& [t, s] : record.statuses) std::fprintf(stderr, "  %6.2f %s\n", t, s.c_str());
  std::fprintf(stderr, "requests:");
  for (auto& r : record.requests) std::fprintf(stderr, " %s", r.c_str());
  std::fprintf(stderr, "\nhand-over: %.2f\n", record.handover.value_or(-1));
  std::vector<std::string> want;
  double lo = 0, hi = 0;
  if (mode == "up") {
    want = {"Starting Zephranox...", "Checking proxy server...", "Checking session...",
            "Verifing status...",    "All systems ready!",       "Loading application..."};
    // The hidden main page makes its own requests meanwhile; the splash's three come in order.
    std::vector<std::string> splash;
    for (auto& r : record.requests)
      if (r == "/ping" || r == "/health" || r == "/orchestrator/api/auth/user") splash.push_back(r);
    if (splash != std::vector<std::string>{"/ping", "/health", "/orchestrator/api/auth/user"})
      return 1;
    lo = 7.5, hi = 12;
  } else {
    want = {"Starting Zephranox...",
            "Checking proxy server...",
            "Checking proxy server... (1/3)",
            "Checking proxy server... (2/3)",
            "Checking session...",
            "Checking session... (1/3)",
            "Checking session... (2/3)",
            "Verifing status...",
            "Checking authentication... (1/3)",
            "Checking authentication... (2/3)",
            "Service initialization completed.",
            "Loading application..."};
    // The result shows for 1 s whatever it is.
    lo = mode == "hang" ? 70.5 : 25.5;
    hi = mode == "hang" ? 79 : 31;
  }
  // The first text may be set before the observer runs; compare from "Starting".
  if (!texts.empty() && texts.front() == "Initializing...") texts.erase(texts.begin());
  if (texts != want) {
    std::fprintf(stderr, "unexpected status texts\n");
    return 1;
  }
  double first = record.statuses.front().first;
  for (auto& [t, s] : record.statuses)
    if (s == "Starting Zephranox...") {
      first = t;
      break;
    }
  if (!record.handover || *record.handover - first < lo || *record.handover - first > hi) {
    std::fprintf(stderr, "hand-over outside %.1f..%.1f s\n", lo, hi);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "up";
  if (argc > 2) shots_dir = argv[2];
  if (!PortFree(4688) || !PortFree(4689)) {
    std::fprintf(stderr, "ports 4688 and 4689 are in use (no private network could be made?)\n");
    return 1;
  }
  zx::app::AppBuilder builder;
  zx::desktop::ContextOptions options;
  options.app_commands = [](zx::app::Invocation& inv) {
    auto app = inv.app();
    if (inv.command() == "zx_test_status") {
      std::string text(inv.args().at("text").as_string());
      {
        std::lock_guard lock(record.mu);
        record.statuses.emplace_back(record.Now(), text);
      }
      if (text == "Checking session..." || text == "Checking session... (1/3)")
        ScreenshotSoon("splash-checking");
      if (text == "All systems ready!" || text == "Service initialization completed.")
        ScreenshotSoon("splash-result");
      inv.Resolve(nullptr);
      return true;
    }
    if (inv.command() == "complete_initialization") {
      {
        std::lock_guard lock(record.mu);
        record.handover = record.Now();
      }
      if (auto* s = app.GetWindow("splashscreen")) s->Close();
      if (auto* m = app.GetWindow("main")) {
        m->Show();
        m->Focus();
      }
      inv.Resolve(nullptr);
      // Let the main window draw, take its picture, then end.
      g_timeout_add(
          1500,
          [](gpointer) -> gboolean {
            Screenshot("main-shown");
            return G_SOURCE_REMOVE;
          },
          nullptr);
      app.runtime().Post([app] {
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::milliseconds(2500));  // bounded: the picture above
        app.Exit(0);
      });
      return true;
    }
    return false;
  };
  if (auto s = zx::desktop::InstallBuiltInContext(builder, std::move(options)); !s) {
    std::fprintf(stderr, "%s\n", s.error().what().c_str());
    return 1;
  }
  builder.AddInitScript(kObserver);
  std::vector<SoupServer*> servers;
  std::vector<int> silent;
  builder.SetSetup([&servers, &silent, mode](zx::app::AppHandle& app) -> zx::Status {
    if (mode == "up") servers = StartServers();
    if (mode == "hang") silent = StartSilentListeners();
    // Bound the whole run.
    app.runtime().Post([app] {
      std::mutex m;
      std::condition_variable cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, std::chrono::seconds(100));
      app.Exit(3);
    });
    return zx::Ok();
  });
  auto app = builder.Build();
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().what().c_str());
    return 1;
  }
  auto code = (*app)->Run([](zx::app::AppHandle&, zx::app::RunEvent) {});
  for (auto* s : servers) g_object_unref(s);
  for (int fd : silent) ::close(fd);
  if (!code || *code != 0) {
    std::fprintf(stderr, "the application ended with %d\n", code ? *code : -1);
    Check(mode);
    return 1;
  }
  return Check(mode);
}
