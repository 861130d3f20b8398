// The desktop application's entry: starts the companion programs, then the application.
#include <cxxabi.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "companions.h"
#include "config.h"
#include "lib.h"
#include "logging.h"
#include "zx/desktop/deep_link.h"

namespace {

using app_lib::Level;
using app_lib::Log;

void Info(const std::string& m) { Log(Level::kInfo, app_lib::kMainLogTarget, m); }

std::terminate_handler previous_handler = nullptr;

// The description of the error that ends the process: the exception's type and text.
std::string FatalDescription() {
  std::exception_ptr e = std::current_exception();
  if (!e) return "terminate called without an active exception";
  std::string type = "unknown";
  if (const std::type_info* t = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
    type = status == 0 && name ? name : t->name();
    std::free(name);
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return "uncaught exception of type " + type + ": " + ex.what();
  } catch (...) {
    return "uncaught exception of type " + type;
  }
}

// Logs a fatal error of any thread. The standard handler would end the process before
// anything could be logged, so its report is printed here first and it runs last.
[[noreturn]] void OnFatalError() {
  std::string what = FatalDescription();
  std::fprintf(stderr, "%s\n", what.c_str());
  Log(Level::kError, app_lib::kMainLogTarget, "Application panic occurred: " + what);
  Info("Cleaning up external processes...");
  if (previous_handler) previous_handler();
  std::abort();
}

// Starts the companion and returns its process, none when the start failed.
std::optional<pid_t> StartCompanion(const app_lib::Companion& c, const std::string& log_folder,
                                    const char* title, const char* label,
                                    std::vector<app_lib::StartedCompanion>& started) {
  Info(std::string("Using ") + c.name + " binary: " + c.path);
  auto pid = app_lib::spawn_hidden_process(c.path, c.name, log_folder);
  if (!pid) {
    Log(Level::kError, app_lib::kMainLogTarget,
        std::string("Failed to start ") + label + ": " + pid.error().what());
    started.push_back({c.name, std::nullopt, c.port});
    return std::nullopt;
  }
  Info(std::string(title) + " started with PID: " + std::to_string(*pid));
  started.push_back({c.name, *pid, c.port});
  return *pid;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything of the toolkit reads the proxy settings, and for every process started later.
  app_lib::KeepLoopbackOffProxies();
  // The window's class and application id: what the desktop entry's StartupWMClass names.
  g_set_prgname(app_lib::Config().identifier.c_str());
  // What dialogs and the window list call the app where a window has no title of its own.
  g_set_application_name(app_lib::Config().product_name.c_str());
  // A second launch hands its deep links to the running instance and ends.
  auto links = zx::desktop::DeepLinksIn(argc, argv);
  zx::desktop::SetCurrentDeepLinks(links);
  const bool restarting = std::getenv(zx::desktop::kRestartEnv.data()) != nullptr;
  auto socket = zx::desktop::DefaultInstanceSocket();
  zx::desktop::RunningInstance running;
  auto instance =
      socket ? zx::desktop::SingleInstance::Claim(*socket, links, nullptr, restarting, &running)
             : zx::Result<std::unique_ptr<zx::desktop::SingleInstance>>(socket.error());
  if (instance && !*instance) {
    // Handed over. A window on another display is not seen from this one: say where it is.
    const char* own = std::getenv("DISPLAY");
    if (own && *own && !running.display.empty() && running.display != own)
      app_lib::ReportRunningElsewhere(running.display);
    return 0;
  }
  if (!instance && instance.error().code() == zx::ErrorCode::kDeadlineExceeded) {
    // A hung instance holds the guard. Once the user has ended it, the start begins anew in a
    // fresh process, as nothing of this one's display may be carried into the app.
    if (!app_lib::OfferToEndUnresponsive(instance.error().what(), running.pid)) return 1;
    ::execv("/proc/self/exe", argv);
    std::perror("failed to start again");
    return 1;
  }
  // Without the guard this launch runs on its own, and hands nothing to anyone.
  if (!instance)
    Log(Level::kWarn, app_lib::kMainLogTarget,
        std::string("Running without the single-instance guard: ") + instance.error().what());
  // A start that can only show an error is no instance to hand over to: a later start, made
  // once the cause is mended, takes over.
  auto release_guard = [&instance] {
    if (instance) instance->reset();
  };
  Info("Zephranox application starting...");
  const std::string log_folder = app_lib::LogFolder(app_lib::Config().identifier);
  auto companions = app_lib::Companions();
  const auto& orchestrator = companions.at(0);
  const auto& service = companions.at(1);

  // From here on a SIGTERM, SIGINT or SIGHUP runs the exit clean-up.
  app_lib::HandleExitSignals();
  std::vector<app_lib::StartedCompanion> started;
  // What an earlier instance's companions started lives on when that instance was killed (a
  // wrapper's child outlives the wrapper's end); it goes before the ports are looked at.
  app_lib::EndLeftBehindCompanions(app_lib::StopGrace());
  // The page talks to the companions' ports: a port that another account holds is never theirs,
  // and the application does not start then. An earlier service of this account that a
  // crashed application left behind gives its port up first.
  for (const auto& c : companions) {
    if (auto claimed = app_lib::ClaimPort(c, app_lib::StopGrace()); !claimed) {
      release_guard();
      return app_lib::ReportStartError(claimed.error().what(), {});
    }
  }
  // Each head start lasts until that companion accepts connections or is gone, and never
  // longer than its limit, so the window asks nothing of a companion still coming up.
  Info("Starting orchestrator...");
  auto orchestrator_pid =
      StartCompanion(orchestrator, log_folder, "Orchestrator", "orchestrator", started);
  Info("Waiting for orchestrator to initialize...");
  app_lib::AwaitHeadStart(orchestrator_pid, orchestrator.port, orchestrator.head_start);

  Info("Starting operator...");
  auto service_pid = StartCompanion(service, log_folder, "Operator", "operator", started);
  Info("Waiting for operator to initialize...");
  app_lib::AwaitHeadStart(service_pid, service.port, service.head_start);
  // Another account may have taken a port meanwhile, before a companion could.
  for (const auto& c : companions) {
    if (auto text = app_lib::ForeignHolderText(c); !text.empty()) {
      std::vector<pid_t> children;
      for (const auto& s : started)
        if (s.pid) children.push_back(*s.pid);
      release_guard();
      return app_lib::ReportStartError(text, children);
    }
  }

  previous_handler = std::set_terminate(&OnFatalError);
  Info("Starting the desktop application framework...");
  return app_lib::run(std::move(started));
}
