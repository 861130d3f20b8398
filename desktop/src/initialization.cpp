/*
 * Moves the user from the splash window to the main one and reports the working directory.
 * complete_initialization does the hand-over on request, and HandOverAfterSplashClosed does it
 * when the splash goes first. Both set the same completed flag, but only the second lets its
 * earlier value stop it.
 */
#include "initialization.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "config.h"
#include "lib.h"
#include "logging.h"
#include "zx/base/utf8.h"

namespace app_lib {
namespace {

void Info(const std::string& m) { Log(Level::kInfo, kLogTarget, m); }

}  // namespace

Reply complete_initialization(const zx::app::AppHandle& app, InitializationState& state) {
  Info("Completing initialization...");
  return state.With([&](std::atomic<bool>& completed) -> Reply {
    // Set before Close, so that the splash's destroyed event finds the flag set and
    // HandOverAfterSplashClosed leaves the work to this call.
    completed = true;
    const std::string splash_label = Config().splash.label;
    const std::string main_label = Config().main.label;
    // Look-ups and requests run on the event loop; the answer does not wait for them to
    // take effect on screen.
    auto found = app.RunOnMain([&]() -> zx::Result<int> {
      // Bit 1 means splash found, bit 2 main found: 3 is both, 2 still succeeds without a splash,
      // 1 ends in the error.
      int flags = 0;
      if (zx::app::Window* splash = app.GetWindow(splash_label)) {
        splash->Close();
        flags |= 1;
      }
      if (zx::app::Window* main = app.GetWindow(main_label)) {
        main->Show();
        main->Focus();
        flags |= 2;
      }
      return flags;
    });
    if (!found) {
      Log(Level::kWarn, kLogTarget, "Failed to close splashscreen window: " + found.error().what());
      Log(Level::kError, kLogTarget, "Main window not found!");
      return zx::Error("Main window not found");
    }
    if (*found & 1) Info("Splashscreen window closed");
    if (!(*found & 2)) {
      Log(Level::kError, kLogTarget, "Main window not found!");
      return zx::Error("Main window not found");
    }
    Info("Main window shown");
    Info("Main window focused");
    Info("Application initialization complete");
    return boost::json::value(nullptr);
  });
}

void HandOverAfterSplashClosed(const zx::app::AppHandle& app, InitializationState& state) {
  if (!state.MarkCompleted()) return;
  if (zx::app::Window* main = app.GetWindow(Config().main.label)) {
    main->Show();
    main->Focus();
    Info("Main window shown");
  }
}

Reply get_cwd() {
  std::string buf(PATH_MAX, '\0');
  if (!::getcwd(buf.data(), buf.size())) return zx::Error(std::strerror(errno));
  // getcwd ends the path with a null byte; cutting there drops the rest of the PATH_MAX buffer.
  buf.resize(std::strlen(buf.c_str()));
  return boost::json::value(zx::Utf8Lossy(buf));
}

}  // namespace app_lib
