#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "internal/feature/component.h"
#include "pkg/kubeconfig/store.h"
#include "pkg/terminal/shell.h"
#include "pkg/terminal/terminal.h"
#include "zx/http/router.h"
#include "zx/pty/pty.h"

namespace zephranox::handlers {

// The terminal sockets: persistent PTY sessions (P/terminal), the user's shell with a context
// selected (P/shell) and kubectl exec into a container (P/exec). Every process runs on a
// terminal of its own, in a process group that is hung up, killed and reaped when its socket
// or session ends.
//
// The times of the sessions come from ZEPHRANOX_TERMINAL_DETACH_GRACE_MS (300 s),
// ZEPHRANOX_TERMINAL_CLEANUP_INTERVAL_MS (30 min) and ZEPHRANOX_TERMINAL_IDLE_LIMIT_MS (2 h).
class TerminalSocketsHandler : public feature::Component {
 public:
  explicit TerminalSocketsHandler(const feature::Context& ctx);

  // GET P/terminal: attach to a session by "id" and "shellToken", or create one.
  zx::http::Task<void> TermHandler(zx::http::Exchange& ex);
  // GET P/shell?clusterName=
  zx::http::Task<void> SystemShellHandler(zx::http::Exchange& ex);
  // GET P/exec?namespace=&podName=&container=&clusterName=
  zx::http::Task<void> TerminalHandler(zx::http::Exchange& ex);

  void Routes(zx::http::RouteGroup& api) override;
  // Ends every session and every shell or exec process.
  void Stop() override;

  terminal::TerminalManager& manager() { return *termManager_; }

 private:
  // With `watch`, a shell on the terminal that was started without the hold is named to the
  // page before the output that follows its start (zx::kube::HoldWatch).
  zx::http::Task<void> RunRelay(std::shared_ptr<zx::http::WebSocket> ws,
                                std::shared_ptr<zx::pty::Pty> pty,
                                std::optional<zx::kube::HoldWatch> watch);
  // What runs on the terminal, and a first line to type into it (a shell that cannot be held
  // to its kubeconfig gets the export so), with the notice the page shows first (which cluster
  // kubectl uses in such a shell).
  struct Start {
    zx::pty::SpawnOptions spawn;
    std::optional<std::string> first_line;
    std::optional<std::string> notice;
    // A held shell: its shells are watched from outside too.
    bool watched = false;
  };
  using SpawnFn = std::function<zx::Result<Start>(const terminal::ContextSelection&)>;
  // On an upgraded socket: the cluster's private kubeconfig, the process that `spawn` makes of
  // it on a terminal of its own, and the relay until either side ends. A setup failure reaches
  // the page as "<failure>: <reason>". The caller keeps the arguments alive while it awaits.
  zx::http::Task<void> SpawnAndRelay(std::shared_ptr<zx::http::WebSocket> ws,
                                     const std::string& cluster, const char* failure,
                                     const SpawnFn& spawn);

  std::shared_ptr<kubeconfig::ContextStore> store_;
  // The home folder of the shells: HOME, else the user record's, else "/".
  std::string home_;
  std::shared_ptr<terminal::TerminalManager> termManager_;
  std::mutex relays_mu_;                            // guards relays_
  std::set<std::shared_ptr<zx::pty::Pty>> relays_;  // the shell and exec processes running
};

// GET P/externalUrl and POST P/cluster/:clusterName/externalShell: a link opened by the
// desktop's default handler, a command run in a new terminal window.
class DesktopOpenHandler : public feature::Component {
 public:
  explicit DesktopOpenHandler(const feature::Context& ctx) : store_(ctx.store) {}

  zx::http::Task<void> ExternalURLHandler(zx::http::Exchange& ex);
  zx::http::Task<void> ExternalShellHandler(zx::http::Exchange& ex);

  void Routes(zx::http::RouteGroup& api) override;

 private:
  std::shared_ptr<kubeconfig::ContextStore> store_;
};

}  // namespace zephranox::handlers
