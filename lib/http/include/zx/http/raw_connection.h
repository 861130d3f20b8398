#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zx/base/result.h"
#include "zx/http/task.h"

namespace zx::http {

// A two-way byte stream: a taken-over client connection, or (for a proxy) an upstream one.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte. 0 bytes means the peer closed its side.
  virtual Task<Result<size_t>> ReadSome(std::span<char> buffer) = 0;
  virtual Task<Status> WriteAll(std::string_view data) = 0;
  // Half-closes the sending side (the peer reads end of stream).
  virtual void ShutdownSend() = 0;
  virtual void Close() = 0;
};

namespace detail {
struct RawConnectionState;
}

// A client connection taken over from the server (Exchange::TakeOver). It reads first the bytes
// the server had already buffered, then the socket.
class RawConnection : public ByteStream {
 public:
  explicit RawConnection(std::unique_ptr<detail::RawConnectionState> state);
  ~RawConnection() override;

  Task<Result<size_t>> ReadSome(std::span<char> buffer) override;
  Task<Status> WriteAll(std::string_view data) override;
  void ShutdownSend() override;
  void Close() override;

  // The underlying socket, for code that speaks to it with Asio directly: cast to
  // boost::asio::ip::tcp::socket* (kept out of this header to keep Asio's sockets out of it).
  void* native_socket();
  // Buffered bytes not yet read (returned once; later ReadSome calls go to the socket).
  std::string TakeBuffered();

 private:
  std::unique_ptr<detail::RawConnectionState> state_;
};

// Copies bytes both ways until both directions have ended: each side's end of stream half-closes
// the other side. Ends with the first error in either direction (then closes both).
Task<Status> Relay(ByteStream& a, ByteStream& b);

}  // namespace zx::http
