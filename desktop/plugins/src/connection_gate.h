#pragma once

// The application's connection check (SetConnectionCheck) on the connections of one libsoup
// message, for the plugins that talk through libsoup (the HTTP client, WebSockets).

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <memory>
#include <optional>
#include <string_view>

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

// Whether `host` (as a URL holds it, an IPv6 address without brackets) names this machine's
// loopback: "localhost" and its subdomains, and the loopback and unspecified addresses in every
// form the resolver reads ("127.1", "0x7f.0.0.1", "2130706433", "::ffff:127.0.0.1").
bool LoopbackHost(std::string_view host);

// Makes `session` reach `msg`'s host directly when it is this machine's loopback, and through
// `otherwise` (the environment's proxy when null) for any other host. Behind a proxy, the
// connection check meets only the proxy's socket, and the request goes whole to whoever holds
// the proxy's port; and no proxy reaches this machine's loopback as this machine does.
void ChooseProxy(SoupSession* session, SoupMessage* msg, GProxyResolver* otherwise);

// A gate with the check in force now.
ConnectionGate CurrentGate(GCancellable* cancellable);

}  // namespace zx::desktop
