#pragma once

// The application's connection check (SetConnectionCheck) on the connections of one libsoup
// message, for the plugins that talk through libsoup (the HTTP client, WebSockets).

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <memory>
#include <optional>

#include "zx/desktop/plugins/http_client.h"

namespace zx::desktop {

struct ConnectionGate {
  std::shared_ptr<const ConnectionCheck> check;
  GCancellable* cancellable = nullptr;  // cancelled when a connection is refused; not owned
  int checked_fd = -1;                  // the socket checked last for this message
  std::optional<Error> refusal;         // why a connection was refused
};

// Checks every connection that `msg` makes once it is connected, before the TLS handshake or a
// byte of the request: a refused one is shut at once, `cancellable` is cancelled and the gate
// keeps the refusal. The gate must outlive the message's sending. Without a check set, nothing
// is connected and the gate passes everything.
void GuardConnections(SoupMessage* msg, ConnectionGate& gate);

// A gate with the check in force now.
ConnectionGate CurrentGate(GCancellable* cancellable);

}  // namespace zx::desktop
