#include "lib.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "browser/browser_manager.h"
#include "command_router.h"
#include "companions.h"
#include "config.h"
#include "display_loss.h"
#include "initialization.h"
#include "log_file.h"
#include "logging.h"
#include "network_commands.h"
#include "shell_commands_impl.h"
#include "start_waits.h"
#include "terminal/terminal_manager.h"
#include "zx/app/app.h"
#include "zx/app/display.h"
#include "zx/app/origin.h"
#include "zx/desktop/context.h"
#include "zx/desktop/plugins/http_client.h"

namespace app_lib {
namespace {

using zx::app::AppHandle;

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

void Info(const std::string& m) { Log(Level::kInfo, kLogTarget, m); }

zx::app::LogLevel AppLevel(Level level) {
  switch (level) {
    case Level::kError:
      return zx::app::LogLevel::kError;
    case Level::kWarn:
      return zx::app::LogLevel::kWarn;
    case Level::kInfo:
      return zx::app::LogLevel::kInfo;
    case Level::kDebug:
      return zx::app::LogLevel::kDebug;
    case Level::kTrace:
      return zx::app::LogLevel::kTrace;
  }
  return zx::app::LogLevel::kInfo;
}

// The splash page's pauses end as soon as "main" has loaded its page, among others.
void WatchMainLoad(AppHandle& app, std::shared_ptr<StartWaits> waits) {
  zx::app::Window* main = app.GetWindow(Config().main.label);
  if (!main) return;
  main->view().SetPageLoadHandler(
      [release = zx::desktop::ReleaseResourcesOnPageLoad(), waits = std::move(waits)](
          zx::app::WebView& view, zx::app::LoadStage stage, const std::string& url) {
        release(view, stage, url);
        if (stage == zx::app::LoadStage::kFinished && zx::app::IsAppUrl(url)) waits->MainLoaded();
      });
}

zx::Status Setup(AppHandle& app, std::vector<StartedCompanion> started) {
  app.Manage(network_commands::MakeMonitor(app));
  app.Manage(std::make_shared<InitializationState>());
  auto waits = std::make_shared<StartWaits>(std::move(started));
  app.Manage(waits);
  WatchMainLoad(app, std::move(waits));
  app.Manage(std::make_shared<terminal::TerminalManager>());
  app.Manage(std::make_shared<browser::BrowserManager>());

  std::vector<std::unique_ptr<zx::app::LogTarget>> targets;
  targets.push_back(zx::app::MakeStdoutLogTarget());
  auto file =
      FileLogTarget::Open(LogFolder(Config().identifier) + "/zephranox.log", kReplaceLogAbove);
  if (!file) return zx::Error("failed to open the log file").Wrap("failed to attach logging");
  targets.push_back(std::move(*file));
  targets.push_back(zx::app::MakeWebViewLogTarget(app, "log://log"));
  zx::app::AttachLogging(zx::app::DefaultLogFormat, std::move(targets));
  SetLogForwarder([](Level level, std::string_view target, std::string_view message) {
    zx::app::Log(AppLevel(level), target, message);
  });
  Info("Application setup completed successfully");
  return zx::Ok();
}

void OnWindowEvent(const AppHandle& app, zx::app::Window& window, zx::app::WindowEvent event) {
  if (event != zx::app::WindowEvent::kDestroyed) return;
  Info("Window destroyed, cleaning up resources...");
  // The splash went away before the page handed over: hand over now, so that the
  // application never runs without a visible window.
  if (window.label() == Config().splash.label) {
    if (auto state = app.State<InitializationState>()) HandOverAfterSplashClosed(app, *state);
  }
}

// The watch over the companions while the application runs (main thread only).
CompanionSupervisor* supervisor = nullptr;

// Stops the companion programs that this process started, those started again included.
void CleanUpProcesses(const std::vector<pid_t>& started) {
  Info("Starting Unix process cleanup...");
  std::vector<pid_t> children = started;
  if (supervisor) {
    for (pid_t pid : supervisor->Stop())
      if (std::find(children.begin(), children.end(), pid) == children.end())
        children.push_back(pid);
  }
  StopChildren(children, StopGrace());
  Info("Process cleanup completed");
}

// The one clean-up of every way the application ends (a close, SIGTERM, SIGINT, SIGHUP, the
// loss of the display, a failed build): the terminals end as closed tabs do, jobs that ignore
// the hang-up and their private kubeconfigs included, while the companions still run; then the
// companions stop. `app` is none before the application is built. Runs once (main thread).
void CleanUp(const AppHandle* app, const std::vector<pid_t>& children) {
  static bool done = false;
  if (done) return;
  done = true;
  if (app && *app) {
    if (auto terminals = app->State<terminal::TerminalManager>())
      (void)terminals->CloseAllSessions();
  }
  CleanUpProcesses(children);
}

// The application that an exit signal ends, and what the clean-up of a lost display needs
// (main thread only).
std::shared_ptr<AppHandle> exit_signal_target;
const std::vector<pid_t>* running_children = nullptr;
// The start error's dialog while it shows: an exit signal closes it.
GtkWidget* start_error_dialog = nullptr;

gboolean OnExitSignal(gpointer signal_name) {
  Info(std::string("Received ") + static_cast<const char*>(signal_name) + ", exiting...");
  if (exit_signal_target && *exit_signal_target) exit_signal_target->Exit(0);
  if (start_error_dialog) gtk_dialog_response(GTK_DIALOG(start_error_dialog), GTK_RESPONSE_CLOSE);
  return G_SOURCE_CONTINUE;
}

// The X server went away (a logout, a crashed or killed server): the run loop never ends then,
// so the clean-up runs here, before the process ends.
void OnDisplayLost() {
  Log(Level::kError, kLogTarget, "Lost the connection to the display, exiting...");
  static const std::vector<pid_t> none;
  CleanUp(exit_signal_target.get(), running_children ? *running_children : none);
}

// The context builder: the built-in configuration and context (grant, plugins, embedded
// front-end, page scripts), installed into the builder on a thread of its own.
struct ContextBuild {
  zx::app::AppBuilder* builder = nullptr;
  zx::desktop::ContextOptions options;
  zx::Status status = zx::Ok();
  bool ok = false;
};

void* BuildContext(void* arg) {
  auto* out = static_cast<ContextBuild*>(arg);
  try {
    (void)Config();
    out->status = zx::desktop::InstallBuiltInContext(*out->builder, std::move(out->options));
    out->ok = true;
  } catch (...) {
    out->ok = false;
  }
  return nullptr;
}

void BuildContextOnItsThread(zx::app::AppBuilder& builder, zx::desktop::ContextOptions options,
                             const std::vector<pid_t>& children) {
  ContextBuild build;
  build.builder = &builder;
  build.options = std::move(options);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  if (pthread_create(&thread, &attr, &BuildContext, &build) != 0) {
    pthread_attr_destroy(&attr);
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!build.ok || !build.status) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 build.ok ? build.status.error().what().c_str() : "unexpected exception");
    // The companions are already running; nothing else would stop them.
    CleanUp(nullptr, children);
    std::exit(101);
  }
}

}  // namespace

void HandleExitSignals() {
  g_unix_signal_add(SIGTERM, &OnExitSignal, const_cast<char*>("SIGTERM"));
  g_unix_signal_add(SIGINT, &OnExitSignal, const_cast<char*>("SIGINT"));
  g_unix_signal_add(SIGHUP, &OnExitSignal, const_cast<char*>("SIGHUP"));
}

namespace {

// A start dialog with `primary` and `secondary` texts and `buttons` (label, response), shown
// where a display can be opened; the response, or GTK_RESPONSE_NONE without a display. The
// dialog needs no GL, and the process ends (or starts anew) after it; an exit signal closes it.
int RunStartDialog(GtkMessageType type, const std::string& primary, const std::string& secondary,
                   const std::vector<std::pair<const char*, int>>& buttons) {
  if (!zx::app::OpenDisplayForDialogs()) return GTK_RESPONSE_NONE;
  start_error_dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                              "%s", primary.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(start_error_dialog), "%s",
                                           secondary.c_str());
  for (const auto& [label, response] : buttons)
    gtk_dialog_add_button(GTK_DIALOG(start_error_dialog), label, response);
  gtk_window_set_title(GTK_WINDOW(start_error_dialog), Config().product_name.c_str());
  const int response = gtk_dialog_run(GTK_DIALOG(start_error_dialog));
  gtk_widget_destroy(start_error_dialog);
  start_error_dialog = nullptr;
  return response;
}

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits up to `limit` for `pid` to end (it is not our child: its parent or init reaps it).
bool AwaitGone(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!Gone(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    g_usleep(20 * 1000);
  }
  return true;
}

}  // namespace

int ReportStartError(const std::string& text, const std::vector<pid_t>& children) {
  Log(Level::kError, kMainLogTarget, text);
  CleanUp(nullptr, children);
  // Without a display the error line above is all there is.
  RunStartDialog(GTK_MESSAGE_ERROR, "Zephranox cannot start", text, {{"_Close", GTK_RESPONSE_CLOSE}});
  return 1;
}

void ReportRunningElsewhere(const std::string& display) {
  const std::string text = "Zephranox is already running on display " + display;
  std::fprintf(stderr, "%s\n", text.c_str());
  Log(Level::kInfo, kMainLogTarget, text);
  RunStartDialog(GTK_MESSAGE_INFO, text,
                 "Its window was brought forward there. Quit it there to use Zephranox on this "
                 "display.",
                 {{"_Close", GTK_RESPONSE_CLOSE}});
}

bool OfferToEndUnresponsive(const std::string& text, pid_t pid) {
  std::fprintf(stderr, "%s\n", text.c_str());
  Log(Level::kError, kMainLogTarget, text);
  constexpr int kEnd = 1;
  const std::string how =
      pid > 0 ? "It may be stopped, or its window frozen. End it to start Zephranox again; what "
                "it has not saved is lost."
              : "It may be stopped, or its window frozen. End it from your task manager, then start "
                "Zephranox again.";
  std::vector<std::pair<const char*, int>> buttons{{"_Close", GTK_RESPONSE_CLOSE}};
  if (pid > 0) buttons.emplace_back("_End Zephranox", kEnd);
  if (RunStartDialog(GTK_MESSAGE_WARNING, text, how, buttons) != kEnd) return false;
  // A stopped process takes SIGTERM only once continued; one whose main loop hangs never acts
  // on it, and is killed after a grace.
  Log(Level::kInfo, kMainLogTarget, "Ending the instance that does not answer, process " +
                                        std::to_string(pid));
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGCONT);
  if (!AwaitGone(pid, std::chrono::seconds(3))) {
    ::kill(pid, SIGKILL);
    if (!AwaitGone(pid, std::chrono::seconds(3))) return false;
  }
  return true;
}

int run(std::vector<StartedCompanion> started) {
  std::vector<pid_t> children;
  for (const auto& c : started) {
    if (c.pid) children.push_back(*c.pid);
  }
  // Nothing of the page's or the application's goes to a companion's port unless the socket that
  // took the connection is this account's, however the address is spelled.
  zx::desktop::SetConnectionCheck(
      [companions = Companions()](int fd) { return ProveCompanionConnection(fd, companions); });
  // A request to a companion that does not run says so.
  zx::desktop::SetConnectFailureText(
      [companions = Companions()](const std::string& host, int port, const std::string& error) {
        return CompanionDownText(companions, host, port, error);
      });
  CompanionSupervisor watch(Companions(), started, LogFolder(Config().identifier),
                            SupervisorLimits());
  // The application handle exists only once the application is built; the router and
  // the commands reach it through this holder.
  auto handle = std::make_shared<AppHandle>();
  std::shared_ptr<CommandRouter> router;

  zx::app::AppBuilder builder;
  zx::desktop::ContextOptions options;
  options.app_commands = [&router](zx::app::Invocation& inv) {
    if (!router) return false;
    return router->Dispatch(inv.command(), inv.args(), [inv](Reply r) {
      if (r) {
        inv.Resolve(std::move(*r));
      } else {
        inv.Reject(boost::json::value(r.error().what()));
      }
    });
  };
  BuildContextOnItsThread(builder, std::move(options), children);
  builder
      .SetSetup([started = std::move(started)](AppHandle& app) mutable {
        zx::desktop::AttachBuiltInContext(app);
        return Setup(app, std::move(started));
      })
      .OnWindowEvent(
          [handle](zx::app::Window& w, zx::app::WindowEvent e) { OnWindowEvent(*handle, w, e); });

  auto app = builder.Build();
  if (!app) {
    Log(Level::kError, kLogTarget, "error while building the application: " + app.error().what());
    std::fprintf(stderr, "error while building the application: %s\n", app.error().what().c_str());
    // The companions are already running; without an application nothing else would stop them.
    CleanUp(nullptr, children);
    return 1;
  }
  *handle = (*app)->handle();
  exit_signal_target = handle;
  auto commands = std::make_shared<AppShellCommands>(*handle);
  router = std::make_shared<CommandRouter>(
      commands, [h = *handle](std::function<void()> task) { h.runtime().Post(std::move(task)); });
  running_children = &children;
  watch.Start([h = *handle](const CompanionReport& r) {
    h.Emit(
        "companion-status-changed",
        boost::json::value{{"companion", r.companion}, {"state", r.state}, {"reason", r.reason}});
  });
  supervisor = &watch;
  auto code = (*app)->Run([&children](AppHandle& app, zx::app::RunEvent event) {
    if (event == zx::app::RunEvent::kReady) {
      // The display is open by now; its loss runs the clean-up too.
      OnDisplayLoss(&OnDisplayLost);
      Info("App is ready!");
      return;
    }
    Info("App is exiting...");
    CleanUp(&app, children);
  });
  if (!code) {
    std::fprintf(stderr, "error while running the application: %s\n", code.error().what().c_str());
    CleanUp(exit_signal_target.get(), children);
  }
  exit_signal_target.reset();
  running_children = nullptr;
  watch.Stop();
  supervisor = nullptr;
  return code ? *code : 1;
}

}  // namespace app_lib
