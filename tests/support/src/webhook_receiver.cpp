/*
 * Receives webhooks over HTTP or HTTPS on a loopback port and keeps every parsed request for the
 * test to inspect. One background thread runs an io_context on which the accept loop and the
 * connections are coroutines. Each request is recorded first, then held while the hang switch is
 * on, then answered with the status set at that moment. The test thread changes the switches and
 * reads the log under a mutex, and a condition variable wakes it when a request arrives.
 */
#include "zx/testing/webhook_receiver.h"

#include <atomic>
#include <optional>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace zx::testing {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct WebhookReceiver::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Empty means plain HTTP; Connection() and url() both decide by it.
  std::optional<asio::ssl::context> tls;
  std::thread thread;
  // Atomic because the I/O thread counts while the test thread reads.
  std::atomic<int> connections{0};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<ReceivedRequest> requests;  // guarded by mu
  int status = 200;                       // guarded by mu
  bool hang = false;                      // guarded by mu
  bool stopping = false;                  // guarded by mu

  void Record(const http::request<http::string_body>& req) {
    ReceivedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Names are lower-cased so that tests can look them up in one spelling; when a header is
      // repeated, the last value stays.
      r.headers[name] = std::string(f.value());
    }
    r.body = req.body();
    std::lock_guard lock(mu);
    requests.push_back(std::move(r));
    cv.notify_all();
  }

  template <typename Stream>
  asio::awaitable<void> Serve(Stream& stream) {
    // Lives as long as the connection, because a read may already take in bytes of the next
    // request.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      Record(req);
      // The request is already in the log here, so a test can wait for it while its answer is
      // held. The lock is released before the co_await; keeping it would block Record() and the
      // test's setters.
      for (;;) {
        bool held, stop;
        {
          std::lock_guard lock(mu);
          held = hang;
          stop = stopping;
        }
        if (stop) co_return;
        if (!held) break;
        // Held: look again shortly whether the hang was lifted or the receiver ends.
        asio::steady_timer timer(io, std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      int code;
      {
        std::lock_guard lock(mu);
        // Read after the hold, so a status set during a hang applies to the held request.
        code = status;
      }
      http::response<http::string_body> res{static_cast<http::status>(code), req.version()};
      res.set(http::field::content_type, "application/json");
      if (code >= 300 && code < 400) res.set(http::field::location, "/elsewhere");
      res.body() = "{}";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> Connection(tcp::socket socket) {
    // Counted before the TLS handshake, so connections whose handshake fails are included.
    ++connections;
    if (!tls) {
      co_await Serve(socket);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await Serve(stream);
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Spawned, not awaited, so that a held connection does not keep others from being accepted.
      asio::co_spawn(io, Connection(std::move(s)), asio::detached);
    }
  }
};

WebhookReceiver::WebhookReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<WebhookReceiver>> WebhookReceiver::Start(WebhookReceiverOptions options) {
  auto impl = std::make_unique<Impl>();
  try {
    // A certificate switches TLS on; bad PEM data throws and comes back as an Error, like a failed
    // bind.
    if (!options.cert_pem.empty()) {
      impl->tls.emplace(asio::ssl::context::tls_server);
      impl->tls->use_certificate_chain(asio::buffer(options.cert_pem));
      impl->tls->use_private_key(asio::buffer(options.key_pem), asio::ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(ep.protocol());
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor.bind(ep);
    impl->acceptor.listen();
  } catch (const std::exception& e) {
    return Error(std::string("webhook receiver: ") + e.what());
  }
  // The pointer stays valid when the unique_ptr moves into the receiver, since only ownership
  // changes hands.
  Impl* raw = impl.get();
  // Queued before the thread starts, because run() returns at once when there is no work.
  asio::co_spawn(raw->io, raw->Accept(), asio::detached);
  raw->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<WebhookReceiver>(new WebhookReceiver(std::move(impl)));
}

WebhookReceiver::~WebhookReceiver() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  // Makes run() return even while connections are open or held; the join then ensures the thread
  // no longer uses impl_ when it is freed.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t WebhookReceiver::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WebhookReceiver::url(const std::string& path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
         path;
}

void WebhookReceiver::SetStatus(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->status = status;
}

void WebhookReceiver::SetHang(bool hang) {
  std::lock_guard lock(impl_->mu);
  impl_->hang = hang;
}

std::vector<ReceivedRequest> WebhookReceiver::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool WebhookReceiver::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // Requests recorded before the call count too, so there is no wakeup to miss; false means the
  // limit passed with fewer than n.
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

int WebhookReceiver::Connections() const { return impl_->connections.load(); }

}  // namespace zx::testing
