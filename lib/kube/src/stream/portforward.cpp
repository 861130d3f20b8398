/*
 * Carries several pod ports over one WebSocket. The port at index i has two channels, 2i for data
 * and 2i+1 for error text, and the first byte of a message is its channel. PortForward checks the
 * ports, dials and checks the protocol; the stream then adds the channel byte in Write and sorts
 * messages by it in Read. A port is known by its index in the request throughout, so a number
 * listed twice has separate channels.
 */
#include "zx/kube/portforward.h"

#include <algorithm>

#include "zx/kube/api_path.h"

namespace zx::kube {
namespace {

class WebSocketPortForward : public PortForwardStream {
 public:
  // The two vectors are sized from the member options_, which is declared before them and so is
  // already set; the parameter has been moved from by then.
  WebSocketPortForward(std::unique_ptr<WebSocket> ws, PortForwardOptions options)
      : ws_(std::move(ws)),
        options_(std::move(options)),
        opened_(options_.ports.size() * 2, false),
        errors_(options_.ports.size()) {}
  ~WebSocketPortForward() override { ws_->Cancel(); }

  const std::vector<std::uint16_t>& ports() const override { return options_.ports; }

  asio::awaitable<Status> Write(std::size_t port_index, std::string data) override {
    // Must come before the channel byte is built, since an index out of range would name a channel
    // that was not asked for.
    if (port_index >= options_.ports.size()) co_return Error("no such forwarded port");
    // With ports 8080 and 9090, data for 9090 has index 1 and goes out on channel 2; its errors
    // come back on channel 3.
    data.insert(data.begin(), static_cast<char>(port_index * 2));
    co_return co_await ws_->Write(std::move(data));
  }

  // Handles messages until one has data for the caller. A failure or a close is kept in a field
  // and looked at first, so once the stream has ended, further calls repeat the same answer.
  asio::awaitable<Result<std::optional<PortForwardData>>> Read() override {
    for (;;) {
      if (failure_) co_return *failure_;
      if (closed_) co_return std::optional<PortForwardData>();
      Result<WebSocketMessage> m = co_await ws_->Read();
      if (!m.ok()) {
        if (m.error().code() == ErrorCode::kClosed) {
          closed_ = true;
          // An error text that came before the close is the reason.
          for (std::size_t i = 0; i < errors_.size(); ++i) {
            if (!errors_[i].empty()) failure_ = PortError(i);
          }
          continue;
        }
        failure_ = m.error().code() == ErrorCode::kCancelled
                       ? m.error()
                       : Error("port-forward stream broken", m.error());
        continue;
      }
      if (m->data.empty()) continue;
      std::size_t channel = static_cast<std::uint8_t>(m->data[0]);
      // A view into m, valid only during this turn of the loop, so whatever is kept or returned
      // below is copied out of it.
      std::string_view body = std::string_view(m->data).substr(1);
      std::size_t port_index = channel / 2;
      if (port_index >= options_.ports.size()) {
        failure_ = Error("port-forward: message on unknown channel " + std::to_string(channel));
        continue;
      }
      if (!opened_[channel]) {
        // Each channel begins with its port number, two bytes little-endian.
        if (body.size() < 2) {
          failure_ = Error("port-forward: channel " + std::to_string(channel) +
                           " began without its port number");
          continue;
        }
        // The low byte comes first: bytes 144 and 31 give 144 + 31 * 256 = 8080. The casts to
        // unsigned bytes keep values above 127 from becoming negative.
        unsigned port = static_cast<std::uint8_t>(body[0]) |
                        (static_cast<unsigned>(static_cast<std::uint8_t>(body[1])) << 8);
        if (port != options_.ports[port_index]) {
          failure_ = Error("port-forward: channel " + std::to_string(channel) + " is for port " +
                           std::to_string(port) + ", expected " +
                           std::to_string(options_.ports[port_index]));
          continue;
        }
        opened_[channel] = true;
        // What follows the two bytes in the same message is already payload and goes on to the
        // code below.
        body.remove_prefix(2);
      }
      if (channel % 2 == 1) {
        errors_[port_index].append(body);
        // Error text for one port ends reading for all of them, since failure_ belongs to the
        // whole stream. An error channel that only sent its port number leaves the text empty and
        // changes nothing.
        if (!errors_[port_index].empty()) failure_ = PortError(port_index);
        continue;
      }
      // A message with only the port number has no data to return.
      if (body.empty()) continue;
      co_return std::optional<PortForwardData>(PortForwardData{port_index, std::string(body)});
    }
  }

  // 1000 is the WebSocket status for a normal closure.
  asio::awaitable<Status> Close() override { co_return co_await ws_->Close(1000, ""); }
  void Cancel() override { ws_->Cancel(); }

 private:
  Error PortError(std::size_t i) const {
    return Error("error forwarding port " + std::to_string(options_.ports[i]) + " to pod " +
                 options_.ns + "/" + options_.pod + ": " + errors_[i]);
  }

  std::unique_ptr<WebSocket> ws_;
  PortForwardOptions options_;
  std::vector<bool> opened_;         // per channel: port prefix seen
  std::vector<std::string> errors_;  // per port: error channel text
  bool closed_ = false;
  std::optional<Error> failure_;
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<PortForwardStream>>> PortForward(
    Transport& transport, const PortForwardOptions& options, std::shared_ptr<Cancellation> cancel) {
  if (options.ports.empty()) co_return Error("port-forward needs at least one port");
  // The channel is a single byte: 128 ports use channels 0 to 255, and one more port would not
  // fit.
  if (options.ports.size() > 128) co_return Error("port-forward: at most 128 ports at once");
  if (std::find(options.ports.begin(), options.ports.end(), 0) != options.ports.end()) {
    co_return Error("port-forward: port 0 is not a port");
  }
  Result<std::string> path = ApiPath::For("", "v1")
                                 .Namespace(options.ns)
                                 .Resource("pods")
                                 .Name(options.pod)
                                 .Subresource("portforward")
                                 .Build();
  if (!path.ok()) co_return path.error();
  Query query;
  // The API server reads "ports"; a kubelet's own endpoint reads "port". Each ignores the other.
  for (std::uint16_t port : options.ports) {
    query.Add("ports", std::to_string(port));
    query.Add("port", std::to_string(port));
  }
  std::vector<std::string> protocols{std::string(kPortForwardProtocolV4)};
  Result<std::unique_ptr<WebSocket>> ws = co_await transport.DialWebSocket(
      *path + "?" + query.Encode(), std::move(protocols), {}, std::move(cancel));
  if (!ws.ok()) {
    // A cancellation is the caller's own doing and is returned as it came, not described as a
    // refusal by the cluster.
    if (ws.error().code() == ErrorCode::kCancelled) co_return ws.error();
    co_return Error("the cluster refused port forwarding over WebSocket (" +
                        std::string(kPortForwardProtocolV4) + ") for pod " + options.ns + "/" +
                        options.pod,
                    ws.error())
        .WithCodeOf(ws.error());
  }
  // Read and Write rely on the channel layout of this protocol, so another answer, or none, ends
  // the connection here.
  if ((*ws)->subprotocol() != kPortForwardProtocolV4) {
    (*ws)->Cancel();
    co_return Error("the cluster answered port forwarding with the protocol \"" +
                    (*ws)->subprotocol() + "\", expected v4.channel.k8s.io");
  }
  // The stream takes its own copy of options, so the caller's may go away once this call has
  // finished.
  co_return std::unique_ptr<PortForwardStream>(
      std::make_unique<WebSocketPortForward>(std::move(ws).value(), options));
}

}  // namespace zx::kube
