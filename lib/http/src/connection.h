#pragma once

// Internal to lib/http: the server's connection state, shared by the server, the exchange, the
// WebSocket upgrade and the raw take-over. Beast lives here and in the .cpp files only.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "zx/http/raw_connection.h"
#include "zx/http/request.h"

namespace zx::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// One live connection as graceful shutdown sees it. Guarded by Tracker::mu, but for `idle`.
struct TrackedEntry {
  // Waiting for a request: may be closed at once on shutdown. Set by the connection alone.
  std::atomic<bool> idle{true};
  bool awaited = true;  // shutdown waits for it (false for WebSockets and taken-over sockets)
  // Closes the underlying socket (posted to its strand). `force` closes even a busy connection.
  std::function<void(bool force)> close;
};

// The set of live connections of one server.
class Tracker {
 public:
  std::shared_ptr<TrackedEntry> Add(std::function<void(bool)> close);
  void Remove(const std::shared_ptr<TrackedEntry>& entry);
  void SetIdle(const std::shared_ptr<TrackedEntry>& entry, bool idle);
  // Stops waiting for the entry and gives it a new close function.
  void Hand(const std::shared_ptr<TrackedEntry>& entry, std::function<void(bool)> close);
  bool shutting_down() const;

  // Shutdown steps.
  void BeginShutdown();  // closes idle entries
  bool WaitAwaited(std::chrono::steady_clock::time_point deadline);
  void CloseAll();
  bool WaitEmpty(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_set<std::shared_ptr<TrackedEntry>> entries_;  // guarded by mu_
  std::atomic<bool> shutting_down_{false};                     // written under mu_
};

// What a connection keeps while a request is handled.
struct Connection {
  Connection(tcp::socket socket, std::shared_ptr<Tracker> tracker)
      : stream(std::move(socket)), tracker(std::move(tracker)) {}

  beast::tcp_stream stream;  // its executor is the connection's strand
  beast::flat_buffer buffer;
  std::shared_ptr<Tracker> tracker;
  std::shared_ptr<TrackedEntry> entry;
  // The request being handled, as parsed (the WebSocket handshake needs it).
  beast::http::request<beast::http::string_body>* message = nullptr;
  bool keep_alive = true;
  bool released = false;  // the socket now belongs to a WebSocket or a RawConnection
  // The head of a streamed reply of known length, sent together with its first piece.
  std::string pending_head;
  // The peer, read at accept ("127.0.0.1"; empty when it could not be read).
  std::string remote_address;
  uint16_t remote_port = 0;
  uint16_t local_port = 0;  // the port the connection came in on
};

// Adds every header of a reply to the Beast message that carries it.
void CopyHeaders(const Headers& from, beast::http::fields& to);

struct RawConnectionState {
  std::shared_ptr<tcp::socket> socket;  // shared only with a weak reference for shutdown
  std::string buffered;
  std::shared_ptr<Tracker> tracker;
  std::shared_ptr<TrackedEntry> entry;

  explicit RawConnectionState(std::shared_ptr<tcp::socket> s) : socket(std::move(s)) {}
  ~RawConnectionState() {
    if (tracker && entry) tracker->Remove(entry);
  }
};

}  // namespace zx::http::detail
