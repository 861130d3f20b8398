#pragma once

// A blocking WebSocket client for the terminal route tests: messages are read on a thread of
// their own and kept, so a test waits for what it expects with a generous limit.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace zx::testing {

class WsClient {
 public:
  // Connects and upgrades; status() is 101 on success, else the refusal's status.
  WsClient(int port, const std::string& target, std::map<std::string, std::string> headers = {})
      : ws_(ioc_) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    beast::error_code ec;
    ws_.next_layer().connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
    if (ec) return;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    websocket::response_type res;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    status_ = static_cast<int>(res.result_int());
    refusal_ = res.body();
    if (ec) return;
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~WsClient() {
    boost::beast::error_code ec;
    if (reader_.joinable()) {
      ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      ws_.next_layer().close(ec);
      reader_.join();
    }
  }

  int status() const { return status_; }
  const std::string& refusal() const { return refusal_; }

  void Send(const std::string& text) {
    boost::beast::error_code ec;
    std::lock_guard lock(write_mu_);
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ec);
  }
  // Cuts the connection without a close frame.
  void Drop() {
    boost::beast::error_code ec;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  // Waits until `pred` holds for the messages so far, or the socket ended, or `limit` passed.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(messages_) || ended_; }) && pred(messages_);
  }
  // Waits until the concatenated texts of the messages hold `needle`.
  bool WaitForText(const std::string& needle,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return WaitFor(
        [&](const std::vector<std::string>&) { return Joined().find(needle) != std::string::npos; },
        limit);
  }
  bool WaitEnded(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Every message joined (each is one JSON line); used to find output.
  std::string Joined() const {
    std::string all;
    for (const auto& m : messages_) all += m;
    return all;
  }
  std::string JoinedLocked() {
    std::lock_guard lock(mu_);
    return Joined();
  }
  // The close code the server sent (0 when the socket ended without one).
  int close_code() {
    std::lock_guard lock(mu_);
    return close_code_;
  }

 private:
  void ReadLoop() {
    for (;;) {
      boost::beast::flat_buffer buf;
      boost::beast::error_code ec;
      ws_.read(buf, ec);
      std::lock_guard lock(mu_);
      if (ec) {
        ended_ = true;
        if (ec == boost::beast::websocket::error::closed) close_code_ = ws_.reason().code;
        cv_.notify_all();
        return;
      }
      messages_.push_back(boost::beast::buffers_to_string(buf.data()));
      cv_.notify_all();
    }
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  int status_ = 0;
  std::string refusal_;
  std::thread reader_;
  std::mutex write_mu_;
  std::mutex mu_;  // guards messages_, ended_, close_code_
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  bool ended_ = false;
  int close_code_ = 0;
};

}  // namespace zx::testing
