#pragma once

// A loopback HTTP/1.1 server with scripted manners, for tests of clients that keep connections
// alive: it answers every request with the same bytes, and after each answer keeps the
// connection, closes it, or closes it under the next request. It records what it received.
//
//   zx::testing::ScriptedUpstream upstream(
//       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
//       zx::testing::AfterAnswer::kCloseOnNextRequest);
//   ... a client sends two requests to upstream.port() ...
//   EXPECT_EQ(upstream.requests().size(), 3u);  // the second one was sent again
//
// Request bodies of a known length (Content-Length) are read past; chunked bodies are not
// understood. Threads of its own, from construction to destruction.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zx::testing {

enum class AfterAnswer {
  kKeepOpen,
  // A FIN right after each answer, as a server whose idle time-out ends the connection before
  // the client uses it again.
  kClose,
  // The next request on the connection is read, then the connection closed with no answer:
  // the server's idle close crossed the request on the wire.
  kCloseOnNextRequest,
  // The next request gets the first half of the answer, then the close.
  kCutNextAnswer,
};

struct ReceivedRequest {
  int connection = 0;  // 1 for the first connection accepted, and so on
  std::string method;
  std::string target;
  std::string body;
  bool answered = false;  // whether the answer (all of it) was written
};

class ScriptedUpstream {
 public:
  explicit ScriptedUpstream(std::string answer, AfterAnswer after = AfterAnswer::kKeepOpen);
  ~ScriptedUpstream();
  ScriptedUpstream(const ScriptedUpstream&) = delete;
  ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // The connections accepted so far.
  size_t accepted();
  // Every request received, in order of arrival.
  std::vector<ReceivedRequest> requests();
  // Connections this server closed itself, and those it saw the client close (end of stream
  // between requests).
  size_t closed_by_server();
  size_t closed_by_client();
  // Waits (up to `limit`) until `ready` holds of the counts above; false when it never did.
  bool Await(const std::function<bool(ScriptedUpstream&)>& ready,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void Accept();
  void Serve(int fd, int connection);

  const std::string answer_;
  const AfterAnswer after_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;                   // guarded by mu_
  std::vector<std::thread> serving_;       // guarded by mu_
  std::vector<ReceivedRequest> requests_;  // guarded by mu_
  size_t closed_by_server_ = 0;            // guarded by mu_
  size_t closed_by_client_ = 0;            // guarded by mu_
};

}  // namespace zx::testing
