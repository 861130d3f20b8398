#pragma once

#include <string>
#include <vector>

#include "pkg/dispatchers/dispatcher.h"

// The sink that posts change events to a webhook (the orchestrator's event endpoint).
namespace zephranox::webhook {

class Webhook final : public dispatchers::Dispatcher {
 public:
  // Takes the url and the certificate file from the configuration, falling back to
  // KW_WEBHOOK_URL and KW_WEBHOOK_CERT, and sets up the TLS trust of this sink's own client.
  zx::Status Init(const watcherconfig::Config& c) override;
  // Posting events comes with the event watcher; until then an event is dropped with a log line.
  void Handle(const event::Event& e) override;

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
};

// The certificates of a PEM text that parse, each re-encoded as one PEM block; other blocks are
// skipped.
std::vector<std::string> ParseCertificates(const std::string& pem);

}  // namespace zephranox::webhook
