// Two HTTP listeners on loopback that answer GET /ping: the first serves only this account
// (ServerOptions::owner_only), the second anyone. Prints "<checked port> <open port>" once both
// listen, and ends when standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "zx/http/response.h"
#include "zx/http/server.h"

int main(int argc, char** argv) {
  const size_t threads = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 4;
  std::vector<std::unique_ptr<zx::http::Server>> servers;
  for (bool checked : {true, false}) {
    zx::http::Router router;
    router.Get("/ping", [](zx::http::Exchange& ex) -> zx::http::Task<void> {
      ex.Reply(zx::http::TextReply(200, R"({"message":"pong"})"));
      co_return;
    });
    zx::http::ServerOptions options;
    options.io_threads = threads;
    options.owner_only = checked;
    auto server = zx::http::Server::Listen(std::move(options), std::move(router));
    if (!server.ok()) {
      std::fprintf(stderr, "%s\n", server.error().what().c_str());
      return 1;
    }
    (*server)->Start();
    servers.push_back(std::move(*server));
  }
  std::printf("%u %u\n", servers[0]->port(), servers[1]->port());
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  for (auto& s : servers) (void)s->Shutdown(std::chrono::seconds(2));
  return 0;
}
