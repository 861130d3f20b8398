/*
 * Keeps one online flag current by sending a small HTTP GET again and again, and emits only when
 * the flag changes. start_monitoring runs a first check and then enters Tick, which probes,
 * updates the flag and arms the timer that calls Tick again, so the checks of this chain follow
 * one another and do not overlap. CheckConnectivity makes a Probe that is kept alive by its own
 * handlers and hands back one bool. mu_ is released before a probe starts and before the emit
 * callback runs. Stop sets a flag that the chain reads at its next step.
 */
#include "network_monitor.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>

#include "logging.h"
#include "zx/base/tls.h"

namespace app_lib::network_monitor {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string ProbeUrl() {
  const char* v = std::getenv("ZEPHRANOX_PROBE_URL");
  // A variable that is set but empty counts as unset, so the default address is used.
  if (v && *v) return v;
  return std::string(kDefaultProbeUrl);
}

boost::json::value ToJson(const NetworkStatus& status) {
  boost::json::object o;
  o["online"] = status.online;
  return o;
}

namespace {

// One probe in flight: resolve, connect, (handshake), send the GET, read the head.
struct Probe : std::enable_shared_from_this<Probe> {
  Probe(asio::any_io_executor ex, std::function<void(bool)> done)
      : ex(ex), resolver(ex), stream(ex), done(std::move(done)) {}

  asio::any_io_executor ex;
  asio::ip::tcp::resolver resolver;
  beast::tcp_stream stream;
  std::unique_ptr<asio::ssl::context> tls_ctx;
  // Refers to stream and tls_ctx rather than owning them. Members are destroyed in reverse order,
  // so this one must stay declared after both.
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream&>> tls;
  http::request<http::empty_body> req;
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  std::function<void(bool)> done;
  std::string host;
  std::chrono::steady_clock::time_point deadline;

  // Every path of the probe ends here, and only the first call has an effect: done is moved out
  // and cleared before it is called, so a later call returns at the first line. The socket is
  // closed before the callback runs, and an error from closing does not alter the result.
  void Finish(bool online) {
    if (!done) return;
    auto d = std::move(done);
    done = nullptr;
    beast::error_code ignored;
    stream.socket().close(ignored);
    d(online);
  }

  void Start(const std::string& url, std::chrono::milliseconds timeout) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return Finish(false);
    bool https = parsed->scheme() == "https";
    if (!https && parsed->scheme() != "http") return Finish(false);
    host = std::string(parsed->host_address());
    std::string port = parsed->has_port() ? std::string(parsed->port()) : (https ? "443" : "80");
    std::string target = std::string(parsed->encoded_path());
    if (target.empty()) target = "/";
    req = {http::verb::get, target, 11};
    req.set(http::field::host, std::string(parsed->encoded_host_and_port()));
    req.set(http::field::user_agent, "zephranox");
    parser.skip(true);  // head only: the body is not read
    // Set once and not renewed later, so connecting, the handshake, the write and the header read
    // share this one limit instead of getting a fresh one each.
    stream.expires_after(timeout);
    if (https) {
      // The system's roots and the host's name, as every outbound client of ours checks them.
      tls_ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      if (!zx::ConfigureTlsClient(*tls_ctx, zx::TlsOptions{})) return Finish(false);
      // Wraps the same stream instead of owning a second one, so the connect and the time-out
      // below the TLS layer still apply to it.
      tls = std::make_unique<beast::ssl_stream<beast::tcp_stream&>>(stream, *tls_ctx);
      if (!zx::PrepareTlsClient(*tls, host, false)) return Finish(false);
    }
    // Each handler holds this pointer, which keeps the probe alive after CheckConnectivity has
    // dropped its own.
    auto self = shared_from_this();
    std::string h = host;
    // The resolver wants a bare address: "[::1]" has 5 characters, and substr(1, 3) leaves "::1".
    // Other hosts pass unchanged.
    if (!h.empty() && h.front() == '[') h = h.substr(1, h.size() - 2);
    resolver.async_resolve(h, port,
                           [self](beast::error_code ec, asio::ip::tcp::resolver::results_type r) {
                             if (ec) return self->Finish(false);
                             self->stream.async_connect(
                                 r, [self](beast::error_code ec, const asio::ip::tcp::endpoint&) {
                                   if (ec) return self->Finish(false);
                                   if (self->tls) {
                                     self->tls->async_handshake(asio::ssl::stream_base::client,
                                                                [self](beast::error_code ec) {
                                                                  if (ec)
                                                                    return self->Finish(false);
                                                                  self->Send();
                                                                });
                                   } else {
                                     self->Send();
                                   }
                                 });
                           });
  }

  template <typename S>
  void SendOn(S& s) {
    auto self = shared_from_this();
    // s is a member of this probe, or what its tls pointer owns, so the reference stays valid as
    // long as self is held.
    http::async_write(s, req, [self, &s](beast::error_code ec, size_t) {
      if (ec) return self->Finish(false);
      // Only the error code decides. The status number is not looked at, so a 404 or 503 still
      // gives Finish(true).
      http::async_read_header(s, self->buffer, self->parser,
                              [self](beast::error_code ec, size_t) { self->Finish(!ec); });
    });
  }

  void Send() {
    if (tls) {
      SendOn(*tls);
    } else {
      SendOn(stream);
    }
  }
};

}  // namespace

void CheckConnectivity(asio::any_io_executor executor, const std::string& url,
                       std::chrono::milliseconds timeout, std::function<void(bool)> done) {
  // The probe must be owned by a shared_ptr before Start runs, because Start calls
  // shared_from_this.
  auto probe = std::make_shared<Probe>(executor, std::move(done));
  try {
    probe->Start(url, timeout);
  } catch (...) {
    // An exception while starting counts as offline. If Finish has already taken the callback,
    // this call does nothing, so the caller does not get a second answer.
    probe->Finish(false);
  }
}

// Shared between the monitor, the pending wait and the cancel posted by Stop, so the timer
// outlives the monitor if one of those still needs it.
struct NetworkMonitor::TimerHolder {
  explicit TimerHolder(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
};

NetworkMonitor::NetworkMonitor(asio::any_io_executor executor, Emit emit, Options options)
    : executor_(executor),
      emit_(std::move(emit)),
      options_(std::move(options)),
      timer_(std::make_shared<TimerHolder>(executor)) {}

NetworkMonitor::~NetworkMonitor() = default;

NetworkStatus NetworkMonitor::get_status() const {
  std::lock_guard lock(mu_);
  return status_;
}

// Compares and stores in one locked step, then emits with the lock released, so a callback that
// calls get_status does not deadlock. The flag starts as true: a successful first check emits
// nothing, and a failed one emits online=false.
void NetworkMonitor::update_status(bool online) {
  {
    std::lock_guard lock(mu_);
    if (status_.online == online) return;
    status_.online = online;
  }
  try {
    if (emit_) emit_(NetworkStatus{online});
  } catch (...) {
    // A failed emission is ignored; the status has changed all the same.
  }
  Log(Level::kInfo, kLogTarget,
      std::string("Network status changed: online=") + (online ? "true" : "false"));
}

void NetworkMonitor::start_monitoring() {
  {
    std::lock_guard lock(mu_);
    // Neither flag is ever cleared, so a monitor starts at most once and cannot be started again
    // after Stop.
    if (started_ || stopped_) return;
    started_ = true;
  }
  Log(Level::kInfo, kLogTarget, "Starting network monitoring with OS-level events...");
  // A weak pointer, so a check in flight does not keep the monitor alive. Once the monitor is
  // gone, the callback returns and the chain ends.
  std::weak_ptr<NetworkMonitor> weak = shared_from_this();
  CheckConnectivity(executor_, options_.probe_url, options_.timeout, [weak](bool online) {
    auto self = weak.lock();
    if (!self) return;
    self->update_status(online);
    self->Tick();  // the polling task's first tick comes at once
  });
}

void NetworkMonitor::Tick() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  std::weak_ptr<NetworkMonitor> weak = shared_from_this();
  // Taken before the check, so the interval runs from start to start. With 3000 ms, a check that
  // takes 200 ms is followed by a pause of about 2800 ms, and one that takes 3500 ms by none.
  auto next_due = std::chrono::steady_clock::now() + options_.interval;
  CheckConnectivity(executor_, options_.probe_url, options_.timeout, [weak, next_due](bool online) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      // Looked at again because Stop may have been called during the check; its result is then
      // dropped and no timer is armed.
      if (self->stopped_) return;
    }
    // Compared with the shared status, not a value of this task's own: a first check that
    // saw the network down must not leave the status offline when the next one sees it up.
    self->update_status(online);
    // A tick that fell due during a long check fires at once.
    auto holder = self->timer_;
    holder->timer.expires_at(next_due);
    holder->timer.async_wait([weak, holder](boost::system::error_code ec) {
      // Cancelling the timer arrives here as an error and ends the chain.
      if (ec) return;
      if (auto self = weak.lock()) self->Tick();
    });
  });
}

// The flag is set before the cancel is posted. If the cancel finds no wait pending because a check
// is still running, the flag ends the chain instead. The timer is cancelled on the executor, not
// on the calling thread, and Stop does not wait for that to happen.
void NetworkMonitor::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  asio::post(executor_, [holder = timer_] { holder->timer.cancel(); });
}

}  // namespace app_lib::network_monitor
