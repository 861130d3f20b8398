#pragma once

// A webhook receiver on loopback for tests of outbound posts: plain HTTP, or HTTPS with a
// certificate the test gives. It records each request exactly (method, target, headers, body),
// answers each with a status the test sets, or holds it unanswered ("hang") until told
// otherwise or destroyed. Connections are kept alive and counted. Runs on its own thread from
// Start to destruction.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zx/base/result.h"

namespace zx::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct WebhookReceiverOptions {
  // HTTPS with this certificate chain and key (PEM); plain HTTP when empty.
  std::string cert_pem;
  std::string key_pem;
};

class WebhookReceiver {
 public:
  static Result<std::unique_ptr<WebhookReceiver>> Start(WebhookReceiverOptions options = {});
  ~WebhookReceiver();
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  uint16_t port() const;
  // "http(s)://127.0.0.1:<port><path>".
  std::string url(const std::string& path = "/hook") const;

  // The status of the answers from now on (200 at first); a 3xx answer carries a Location.
  void SetStatus(int status);
  // While on, requests are recorded and left unanswered; turning it off answers the held ones.
  void SetHang(bool hang);

  std::vector<ReceivedRequest> Requests() const;
  // Waits until at least n requests were recorded; false after `limit`.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // TCP connections accepted so far (TLS handshakes that failed included).
  int Connections() const;

  struct Impl;

 private:
  explicit WebhookReceiver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zx::testing
