#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "zx/base/result.h"
#include "zx/http/io_pool.h"
#include "zx/http/router.h"

namespace zx::http {

// A connection that ServerOptions::owner_only turned away.
struct PeerRefusal {
  std::string peer;             // "127.0.0.1:40112"
  std::optional<uint32_t> uid;  // the peer's account; unset when it could not be found
  std::optional<Error> cause;   // why it could not be found
};

struct ServerOptions {
  // The address to listen on ("127.0.0.1", "::1", "0.0.0.0", or a host name that resolves).
  std::string address = "127.0.0.1";
  // 0 picks a free port; Server::port() tells which.
  uint16_t port = 0;
  // I/O threads, one io_context each; 0 means one per CPU the process may run on. Each
  // connection stays on the thread it is given at accept, in turn.
  size_t io_threads = 0;
  // The I/O pool to run on, shared with other listeners and clients; io_threads is then
  // ignored. Its owner starts it before Start() and stops it only after Shutdown() returned:
  // the server neither starts nor stops a pool it was given. Unset: the server has a pool of
  // its own.
  std::shared_ptr<IoPool> pool;
  // Bodies beyond this are answered 413 and the connection is closed.
  size_t max_body_bytes = 16 * 1024 * 1024;
  size_t max_header_bytes = 64 * 1024;
  // A keep-alive connection with no new request for this long is closed.
  std::chrono::seconds idle_timeout{120};
  // Bound on reading one request's header and body once it has begun.
  std::chrono::seconds read_timeout{60};
  // Told of each failed accept other than an empty queue, such as "accept tcp
  // 127.0.0.1:4688: too many open files (EMFILE)"; the server pauses briefly (5 ms, doubling
  // to 250 ms) and tries again. Called on an I/O thread; must not block.
  std::function<void(const Error&)> on_accept_error;
  // Serve only the account this process runs as, and root: each accepted connection's peer
  // socket is looked up (PeerAccount, peer_account.h, on threads of the server's own, never an
  // I/O thread) before anything is read from it. A peer of
  // another account, or one whose account cannot be found (the socket already closed, a peer on
  // another machine, no way to ask), is answered 403 with a JSON "error" and the connection is
  // closed; no request of it reaches the router. Listen fails where the platform cannot tell a
  // socket's owner.
  bool owner_only = false;
  // Told once of each connection that owner_only turned away. Called on an I/O thread; must not
  // block.
  std::function<void(const PeerRefusal&)> on_peer_refused;
};

// An HTTP/1.1 server on an IoPool (one io_context per thread): its own, or one it is given.
//
//   Router router; router.Get("/ping", ...);
//   auto server = Server::Listen(options, std::move(router));   // binds now
//   if (!server) ... server.error().code() == zx::ErrorCode::kAddressInUse for a busy port
//   (*server)->Start();
//   ...
//   (*server)->Shutdown(std::chrono::seconds(10));
class Server {
 public:
  // Binds and listens. Errors read like "listen tcp 127.0.0.1:4688: bind: address already in
  // use" with code() kAddressInUse for a busy port, kIo otherwise.
  static Result<std::unique_ptr<Server>> Listen(ServerOptions options, Router router);
  // Shuts down with no grace if still running, then joins every thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting and the I/O threads. Returns at once.
  void Start();

  // Graceful shutdown: stops accepting, closes idle keep-alive connections, lets requests in
  // flight finish until `deadline`, then closes every connection that is left (WebSockets and
  // taken-over connections included, which are not waited for), and stops the I/O threads.
  // Returns an error (code kDeadlineExceeded) when requests were still in flight at the deadline.
  // Safe to call from any thread but the server's own I/O threads; idempotent.
  Status Shutdown(std::chrono::milliseconds deadline);

  // Blocks until Shutdown has completed.
  void Wait();

  uint16_t port() const;
  // "127.0.0.1:43121"
  std::string local_address() const;
  // The first of the server's io_contexts, for tasks that belong to the service's life.
  boost::asio::any_io_executor executor() const;
  size_t io_threads() const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zx::http
