#include "lib.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "ShellPages.h"
#include "browser/browser_manager.h"
#include "command_router.h"
#include "companions.h"
#include "config.h"
#include "initialization.h"
#include "log_file.h"
#include "logging.h"
#include "network_commands.h"
#include "shell_commands_impl.h"
#include "terminal/terminal_manager.h"
#include "zx/app/app.h"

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

zx::Status Setup(AppHandle& app) {
  app.Manage(network_commands::MakeMonitor(app));
  app.Manage(std::make_shared<InitializationState>());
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

// Stops the companion programs: kills what listens on their ports.
void CleanUpProcesses() {
  Info("Starting Unix process cleanup...");
  for (int port : CleanupPorts()) RunShell(PortCleanupCommand(port));
  Info("Process cleanup completed");
}

void OnRunEvent(AppHandle&, zx::app::RunEvent event) {
  if (event == zx::app::RunEvent::kReady) {
    Info("App is ready!");
    return;
  }
  Info("App is exiting...");
  CleanUpProcesses();
}

// The context builder: the built-in configuration, made on a thread of its own.
struct ContextBuild {
  BuiltinConfig config;
  bool ok = false;
};

void* BuildContext(void* arg) {
  auto* out = static_cast<ContextBuild*>(arg);
  try {
    out->config = Config();
    out->ok = true;
  } catch (...) {
    out->ok = false;
  }
  return nullptr;
}

BuiltinConfig BuildContextOnItsThread() {
  ContextBuild build;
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
  if (!build.ok) {
    std::fprintf(stderr, "failed to create the generated application context\n");
    std::exit(101);
  }
  return build.config;
}

zx::app::WindowConfig ToWindow(const BuiltinConfig::Window& w) {
  zx::app::WindowConfig c;
  c.label = w.label;
  c.title = w.title;
  c.url = w.url;
  c.width = w.width;
  c.height = w.height;
  c.visible = w.visible;
  c.focus = w.visible;
  c.decorations = w.decorations;
  c.resizable = w.resizable;
  c.center = w.center;
  c.always_on_top = w.always_on_top;
  c.skip_taskbar = w.skip_taskbar;
  c.own_page = true;
  return c;
}

}  // namespace

int run() {
  // The application handle exists only once the application is built; the router and
  // the commands reach it through this holder.
  auto handle = std::make_shared<AppHandle>();
  std::shared_ptr<CommandRouter> router;

  BuiltinConfig context = BuildContextOnItsThread();

  zx::app::AppBuilder builder;
  builder.SetIdentifier(context.identifier)
      .SetName(context.product_name)
      .SetVersion(context.version_major, context.version_minor, context.version_micro)
      .SetAssets(ShellPages())
      .SetInvokeHandler([&router](zx::app::Invocation& inv) {
        if (!router) return false;
        return router->Dispatch(inv.command(), inv.args(), [inv](Reply r) {
          if (r) {
            inv.Resolve(std::move(*r));
          } else {
            inv.Reject(boost::json::value(r.error().what()));
          }
        });
      })
      .SetSetup([](AppHandle& app) { return Setup(app); })
      .OnWindowEvent(
          [handle](zx::app::Window& w, zx::app::WindowEvent e) { OnWindowEvent(*handle, w, e); })
      .AddWindow(ToWindow(context.main))
      .AddWindow(ToWindow(context.splash));

  auto app = builder.Build();
  if (!app) {
    Log(Level::kError, kLogTarget, "error while building the application: " + app.error().what());
    std::fprintf(stderr, "error while building the application: %s\n", app.error().what().c_str());
    // The companions are already running; without an application nothing else would stop them.
    CleanUpProcesses();
    return 1;
  }
  *handle = (*app)->handle();
  auto commands = std::make_shared<AppShellCommands>(*handle);
  router = std::make_shared<CommandRouter>(
      commands, [h = *handle](std::function<void()> task) { h.runtime().Post(std::move(task)); });
  auto code = (*app)->Run(&OnRunEvent);
  if (!code) {
    std::fprintf(stderr, "error while running the application: %s\n", code.error().what().c_str());
    CleanUpProcesses();
    return 1;
  }
  return *code;
}

}  // namespace app_lib
