// Throughput and echo of the service's terminal socket beside their floors, in one run:
//   - `yes` read straight from lib/pty, through a pipe, and through a P/terminal socket of the
//     service (in process, on loopback), in MB/s of output text;
//   - the echo round trip of one key: lib/pty straight to `cat` on a raw terminal, a loopback
//     WebSocket echo of lib/http, and a key through the P/terminal socket to the same `cat`.
// Prints figures only; it never fails on a time.
// Usage: zx_terminal_bench [MiB, default 64] [echo rounds, default 2000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "zx/http/router.h"
#include "zx/http/server.h"
#include "zx/http/websocket.h"
#include "zx/pty/pty.h"
#include "zx/testing/service_fixture.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Measures output speed and key echo latency of a terminal over several routes and prints them
// side by side. The service is started once and serves both socket measurements, while the other
// routes set up their own process or server. The throughput functions read `yes` until a byte
// count is reached and return MB/s, or 0 when the source cannot be opened. The echo functions time
// one key at a time and hand the samples to Of for percentiles. Measurements run one after
// another, so they do not compete with each other.
std::vector<std::string> Env() { return {"PATH=/usr/bin:/bin", "TERM=dumb", "LC_ALL=C"}; }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double DirectPty(size_t bytes) {
  auto pty = zx::pty::Pty::Open({80, 24});
  if (!pty || !(*pty)->Spawn({"yes", {}, Env(), ""}).ok()) return 0;
  std::string chunk;
  size_t got = 0;
  auto start = Clock::now();
  while (got < bytes) {
    auto r = (*pty)->Read(chunk, 4096);
    // End of output or an error stops the loop early; the rate is then taken over the bytes that
    // did arrive.
    if (!r.ok() || *r != zx::pty::IoState::kData) break;
    got += chunk.size();
  }
  double s = Seconds(Clock::now() - start);
  (*pty)->Terminate(std::chrono::milliseconds(0));
  // MB here is 10^6 bytes although the amount is asked for in MiB: 64 MiB is 67,108,864 bytes, so
  // 0.5 s gives 134.2 MB/s.
  return got / s / 1e6;
}

double Pipe(size_t bytes) {
  // With exec the shell becomes `yes` itself, so pclose waits for the process that writes to the
  // pipe and not for a shell around it.
  FILE* f = ::popen("exec yes", "r");
  if (!f) return 0;
  std::vector<char> buf(4096);
  size_t got = 0;
  auto start = Clock::now();
  while (got < bytes) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) break;
    got += n;
  }
  double s = Seconds(Clock::now() - start);
  ::pclose(f);  // yes ends on the closed pipe
  return got / s / 1e6;
}

// A blocking WebSocket client. No handler is queued, so `ioc` is never run; it is declared before
// `ws` because the stream is built on it and must be destroyed first. Connection, handshake, read
// and write failures throw.
struct Client {
  boost::asio::io_context ioc;
  websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
  explicit Client(int port, const std::string& target) {
    ws.next_layer().connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
    ws.handshake("127.0.0.1:" + std::to_string(port), target);
  }
  void Send(const std::string& type, const std::string& data) {
    ws.text(true);
    ws.write(boost::asio::buffer(json::serialize(json::object{{"type", type}, {"data", data}})));
  }
  // The next "stdout" text.
  std::string Next() {
    // Blocks until a message of type "stdout" arrives and drops other types. The buffer is new on
    // each pass because read appends, and leftovers of an earlier message would break the parse.
    for (;;) {
      beast::flat_buffer buf;
      ws.read(buf);
      auto v = json::parse(beast::buffers_to_string(buf.data()));
      if (v.at("type") == "stdout") return std::string(v.at("data").as_string());
    }
  }
};

double Socket(int port, size_t bytes) {
  Client c(port, "/api/v1/terminal");
  // The terminal echoes this typed line and may print a prompt, neither of which is output of
  // `yes`. Two successive "y" lines can only come from `yes`, so the clock starts after them. The
  // line ends are "\r\n" because the terminal turns "\n" into that.
  c.Send("stdin", "exec yes\n");
  // Past the typed line, then the measured stretch.
  std::string seen;
  while (seen.find("y\r\ny\r\n") == std::string::npos) seen += c.Next();
  size_t got = 0;
  auto start = Clock::now();
  while (got < bytes) got += c.Next().size();
  double s = Seconds(Clock::now() - start);
  c.Send("close", "");
  return got / s / 1e6;
}

struct Percentiles {
  double p50, p99;
};

// Takes its own copy, since sorting reorders the samples. With 2000 samples p50 is the element at
// index 1000 and p99 the one at 1980.
Percentiles Of(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

Percentiles DirectEcho(int rounds) {
  auto pty = zx::pty::Pty::Open({80, 24});
  // Raw mode without echo makes `cat` the one that answers: otherwise the terminal would echo the
  // key itself, and `cat` would get nothing before a newline. "ready" is printed after stty, so
  // seeing it means the mode is set.
  if (!pty ||
      !(*pty)->Spawn({"sh", {"-c", "stty raw -echo; echo ready; exec cat"}, Env(), ""}).ok())
    return {};
  std::string chunk, all;
  while (all.find("ready") == std::string::npos && (*pty)->Read(chunk, 4096).ok()) all += chunk;
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    (void)(*pty)->Write("x");
    size_t got = 0;
    while (got < 1) {
      auto r = (*pty)->Read(chunk, 4096);
      if (!r.ok() || *r != zx::pty::IoState::kData) return {};
      // Adds 1 only when the chunk holds the key, so other output keeps the loop reading.
      got += chunk.find('x') != std::string::npos;
    }
    us.push_back(Seconds(Clock::now() - start) * 1e6);
  }
  (*pty)->Terminate(std::chrono::milliseconds(0));
  return Of(us);
}

Percentiles WebSocketEcho(int rounds) {
  zx::http::Router router;
  router.Get("/echo", [](zx::http::Exchange& ex) -> zx::http::Task<void> {
    auto ws = co_await zx::http::AcceptWebSocket(ex, {});
    if (!ws) co_return;
    for (;;) {
      auto m = co_await (*ws)->Read();
      // A failed read, as when the client goes away, ends the handler's loop.
      if (!m) break;
      (void)(*ws)->Send(std::move(*m));
    }
  });
  zx::http::ServerOptions options;
  options.address = "127.0.0.1";
  options.io_threads = 2;
  auto server = zx::http::Server::Listen(options, std::move(router));
  if (!server) return {};
  (*server)->Start();
  std::vector<double> us;
  {
    // The client lives in an inner block so that its connection is gone before Shutdown is called.
    Client c((*server)->port(), "/echo");
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      c.ws.text(true);
      // The same JSON shape as a terminal output message, so the frame size is comparable. The
      // reply is not parsed, which leaves JSON work out of this floor.
      c.ws.write(boost::asio::buffer(std::string(R"({"type":"stdout","data":"x"})")));
      beast::flat_buffer buf;
      c.ws.read(buf);
      us.push_back(Seconds(Clock::now() - start) * 1e6);
    }
  }
  (void)(*server)->Shutdown(std::chrono::seconds(1));
  return Of(us);
}

Percentiles SocketEcho(int port, int rounds) {
  Client c(port, "/api/v1/terminal");
  // The quotes keep the echo of the typed line from matching: it shows re''ady, while the shell
  // removes the quotes and prints "ready". The wait below therefore ends only after stty has run.
  c.Send("stdin", "stty raw -echo; echo re''ady; exec cat\n");
  std::string seen;
  while (seen.find("ready") == std::string::npos) seen += c.Next();
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    c.Send("stdin", "x");
    // One key is in flight at a time, so the first message with an 'x' answers the key just sent.
    while (c.Next().find('x') == std::string::npos) {
    }
    us.push_back(Seconds(Clock::now() - start) * 1e6);
  }
  c.Send("close", "");
  return Of(us);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
  const size_t bytes = mib << 20;

  zx::testing::ServiceFixture service;
  service.Start();

  const double direct = DirectPty(bytes);
  const double pipe = Pipe(bytes);
  const double socket = Socket(service.port(), bytes);
  std::printf("throughput of yes, %zu MiB each:\n", mib);
  std::printf("  lib/pty direct      %8.1f MB/s\n", direct);
  std::printf("  pipe                %8.1f MB/s\n", pipe);
  // 300 MB/s on the socket against 400 direct prints 0.75x; a direct run that returned 0 prints 0
  // instead of dividing by it.
  std::printf("  P/terminal socket   %8.1f MB/s  (%.2fx the direct PTY; target >= 0.5x)\n", socket,
              direct > 0 ? socket / direct : 0);

  const Percentiles pty = DirectEcho(rounds);
  const Percentiles ws = WebSocketEcho(rounds);
  const Percentiles term = SocketEcho(service.port(), rounds);
  std::printf("echo round trip of one key, %d rounds (p50 / p99 in us):\n", rounds);
  std::printf("  lib/pty direct      %8.1f / %8.1f\n", pty.p50, pty.p99);
  std::printf("  loopback WebSocket  %8.1f / %8.1f\n", ws.p50, ws.p99);
  // With p99 of 40 and 60 us for the two floors, 150 us on the socket prints 1.50x.
  std::printf("  P/terminal socket   %8.1f / %8.1f  (p99 %.2fx the sum of the two; target <= 2x)\n",
              term.p50, term.p99, (pty.p99 + ws.p99) > 0 ? term.p99 / (pty.p99 + ws.p99) : 0);
  service.Stop();
  return 0;
}
