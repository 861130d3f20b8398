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

// The channels of the exec protocol: the first byte of every binary message.
enum class ExecChannel : std::uint8_t {
  kStdin = 0,
  kStdout = 1,
  kStderr = 2,
  kError = 3,    // the command's Status, server to client
  kResize = 4,   // {"Width":W,"Height":H}, client to server
  kClose = 255,  // v5: [255, channel] closes one channel
};

inline constexpr char kExecProtocolV5[] = "v5.channel.k8s.io";
inline constexpr char kExecProtocolV4[] = "v4.channel.k8s.io";

struct ExecOptions {
  std::string ns;
  std::string pod;
  std::string container;  // empty: the pod's default container
  std::vector<std::string> command;
  bool stdin = false;
  bool stdout = true;
  bool stderr = true;
  bool tty = false;
};

struct ExecOutput {
  ExecChannel channel = ExecChannel::kStdout;  // kStdout or kStderr
  std::string data;
};

// The streams of a command running in a container. A transport other than the WebSocket
// channel protocol (SPDY) implements the same interface. One Read and one write may be in
// flight at a time; Cancel() is thread-safe.
class ExecStream {
 public:
  virtual ~ExecStream() = default;
  // The protocol the server chose.
  virtual const std::string& protocol() const = 0;
  virtual asio::awaitable<Status> WriteStdin(std::string data) = 0;
  // Signals the end of stdin. Needs v5; a v4 server cannot be told, which is an error.
  virtual asio::awaitable<Status> CloseStdin() = 0;
  virtual asio::awaitable<Status> Resize(std::uint16_t width, std::uint16_t height) = 0;
  // The next piece of stdout or stderr; none once the command has ended, its exit code then in
  // exit_code(). A failure the server reports other than an exit code ("container not found")
  // is its typed API error.
  virtual asio::awaitable<Result<std::optional<ExecOutput>>> Read() = 0;
  virtual int exit_code() const = 0;
  virtual void Cancel() = 0;
};

// Starts a command through the pod's exec subresource over WebSocket, offering
// v5.channel.k8s.io, then v4.channel.k8s.io. A refused upgrade is the typed API error.
asio::awaitable<Result<std::unique_ptr<ExecStream>>> Exec(
    Transport& transport, const ExecOptions& options,
    std::shared_ptr<Cancellation> cancel = nullptr);

struct ExecResult {
  std::string stdout_data;
  std::string stderr_data;
  int exit_code = 0;
};

// Runs a command to its end: writes `stdin_data` (when options.stdin is set, then closes stdin)
// and collects the output.
asio::awaitable<Result<ExecResult>> ExecAndCollect(Transport& transport, ExecOptions options,
                                                   std::string stdin_data = "",
                                                   std::shared_ptr<Cancellation> cancel = nullptr);

// Takes apart the Status of the error channel: 0 for Success, the exit code of a
// NonZeroExitCode failure, or the failure's error.
Result<int> ExitCodeFromStatus(std::string_view status_json);

}  // namespace zx::kube
