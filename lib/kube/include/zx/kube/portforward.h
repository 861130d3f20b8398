#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zx/base/result.h"
#include "zx/kube/transport.h"

namespace zx::kube {

inline constexpr char kPortForwardProtocolV4[] = "v4.channel.k8s.io";

struct PortForwardOptions {
  std::string ns;
  std::string pod;
  std::vector<std::uint16_t> ports;
};

// Bytes from one of the forwarded ports.
struct PortForwardData {
  std::size_t port_index = 0;  // index into PortForwardOptions::ports
  std::string data;
};

// A connection to ports of a pod. The WebSocket form carries, per port i, a data channel 2i and
// an error channel 2i+1; a SPDY transport would implement the same interface. One Read and one
// Write may be in flight at a time; Cancel() is thread-safe.
class PortForwardStream {
 public:
  virtual ~PortForwardStream() = default;
  virtual const std::vector<std::uint16_t>& ports() const = 0;
  virtual asio::awaitable<Status> Write(std::size_t port_index, std::string data) = 0;
  // The next bytes from a port; none when the server closed the connection. A text on a port's
  // error channel (the pod refusing the connection, say) is an error naming port and pod.
  virtual asio::awaitable<Result<std::optional<PortForwardData>>> Read() = 0;
  virtual asio::awaitable<Status> Close() = 0;
  virtual void Cancel() = 0;
};

// Opens the pod's portforward subresource over WebSocket with v4.channel.k8s.io. A cluster that
// refuses the upgrade gives an error that says so, keeping the API error's code.
asio::awaitable<Result<std::unique_ptr<PortForwardStream>>> PortForward(
    Transport& transport, const PortForwardOptions& options,
    std::shared_ptr<Cancellation> cancel = nullptr);

}  // namespace zx::kube
