#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/dispatchers/dispatcher.h"
#include "zx/http/client.h"

// The sink that posts change events to a webhook (the orchestrator's event endpoint).
namespace zephranox::webhook {

// The JSON body of one POST: "eventmeta" (kind, name, namespace, reason, host), "text" and
// "time", in that order.
struct EventMeta {
  std::string Kind, Name, Namespace, Reason, Host;
};
struct WebhookMessage {
  EventMeta Eventmeta;
  std::string Text;
  std::chrono::system_clock::time_point Time;
};

class Webhook final : public dispatchers::Dispatcher {
 public:
  // Takes the url and the certificate file from the configuration, falling back to
  // KW_WEBHOOK_URL and KW_WEBHOOK_CERT, and sets up the TLS trust of this sink's own client.
  // Fails on an unreadable certificate file, and on a url that is empty or not http(s).
  zx::Status Init(const watcherconfig::Config& c) override;
  // Posts the event's message and logs the outcome; a failed delivery costs that one event.
  // Any answer counts as sent. Waits at most PostTimeout().
  void Handle(const event::Event& e) override;

  // Posts the message to url with this sink's client, which keeps its connections for the next
  // posts: any answer is a success (a redirect is not followed); a transport failure, a time-out
  // or a refused URL is an error.
  zx::Status postMessage(const std::string& url, const WebhookMessage& message) const;

  // Tests shorten the 10 s limit of one POST.
  void SetPostTimeout(std::chrono::milliseconds t) { post_timeout_ = t; }
  std::chrono::milliseconds PostTimeout() const { return post_timeout_; }

  const std::string& Url() const { return url_; }
  // TLS settings of this sink's client, set by Init.
  bool VerifyPeer() const { return verify_peer_; }
  // True when the system's roots are trusted; otherwise exactly TrustedRoots().
  bool UseSystemRoots() const { return use_system_roots_; }
  // The certificates parsed from the configured PEM file, each as a PEM block.
  const std::vector<std::string>& TrustedRoots() const { return trusted_roots_; }

 private:
  std::string url_;
  bool verify_peer_ = true;
  bool use_system_roots_ = true;
  std::vector<std::string> trusted_roots_;
  std::chrono::milliseconds post_timeout_{10000};
  std::unique_ptr<zx::http::ClientPool> client_ = std::make_unique<zx::http::ClientPool>();
};

WebhookMessage prepareWebhookMessage(const event::Event& e);
// Compact JSON without a final line break; "<", ">" and "&" inside strings as \u003c, \u003e
// and \u0026; the time as RFC 3339 in local time with nanoseconds.
std::string EncodeWebhookMessage(const WebhookMessage& m);

// The check of every connection of a post: one to a companion's port of this machine (the
// orchestrator's 4689, the service's 4688, on any address of it) passes only when the socket
// that accepted it is this account's; the error says the backend is not running and who holds
// its port. Other peers pass (a webhook elsewhere is the user's choice).
zx::Status ProveCompanionPeer(const boost::asio::ip::tcp::endpoint& local,
                              const boost::asio::ip::tcp::endpoint& remote);

// True for an absolute http or https URL with a host: the only webhook addresses accepted.
bool IsHttpUrl(std::string_view url);
// The URL as it may be logged: without userinfo, query and fragment.
std::string LoggedUrl(std::string_view url);

// The certificates of a PEM text that parse, each re-encoded as one PEM block; other blocks are
// skipped.
std::vector<std::string> ParseCertificates(const std::string& pem);

}  // namespace zephranox::webhook
