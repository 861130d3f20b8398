#pragma once

// The desktop application's HTTP client: one transfer per request, run on a thread of its own,
// whose answer head is awaited and whose body is read piece by piece (bounded buffering).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zx/base/result.h"

namespace zx::desktop {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  int max_redirections = 20;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::string> proxy;
  // Trusted certificates (PEM) instead of the system's, for tests against a local server.
  std::string tls_ca_file;
  // Checked before each redirect is followed; an error ends the transfer with that error.
  std::function<Status(const std::string& url)> redirect_check;
};

struct HttpHead {
  int status = 0;
  std::string status_text;
  std::string url;  // after redirects
  HeaderList headers;
};

struct BodyPiece {
  std::string bytes;
  bool done = false;
};

// What every connection of the HTTP client must pass before anything is sent on it: called on the
// transfer's thread with the socket (connected, nothing written yet; the check must not close it
// nor read or write on it). An error ends the transfer with that error's text, and the connection
// is shut before a byte of the request goes out. The application sets it once, before any page
// runs; without one every connection passes.
using ConnectionCheck = std::function<Status(int socket_fd)>;
void SetConnectionCheck(ConnectionCheck check);

// The words for a request that got no connection at all (nothing listens, say): called with the
// request's host as written in its URL, its port and the transport's error text; a non-empty
// answer replaces that text. Set once by the application, before any page runs.
using ConnectFailureText =
    std::function<std::string(const std::string& host, int port, const std::string& error)>;
void SetConnectFailureText(ConnectFailureText words);

class HttpTransfer {
 public:
  // Starts the request at once.
  static std::shared_ptr<HttpTransfer> Start(HttpRequest request);
  ~HttpTransfer();

  // Blocks until the answer's head has arrived or the transfer failed.
  Result<HttpHead> Head();
  // Blocks until the next piece of the body (or its end) is there; the piece holds all the
  // body that arrived meanwhile, up to 64 KiB.
  Result<BodyPiece> Read();
  // The bytes of the body that arrived and were not read yet.
  std::size_t Buffered();
  // Reads the rest of the body.
  Result<std::string> ReadAll();
  // Ends the transfer; waiting readers get "Request cancelled".
  void Cancel();

  struct State;

 private:
  HttpTransfer() = default;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace zx::desktop
