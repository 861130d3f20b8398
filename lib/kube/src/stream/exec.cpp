/*
 * Runs a command in a pod over a WebSocket and turns the mixed messages back into output and an
 * exit code. Exec checks the options, dials and hands back a stream on which the first byte of a
 * message names its channel. Read returns pieces of stdout and stderr but keeps the status text to
 * itself and passes it to ExitCodeFromStatus, so the exit code means something only after Read has
 * returned an empty optional. ExecAndCollect drives the stream in a fixed order: write stdin,
 * close it where the protocol can, then read to the end.
 */
#include "zx/kube/exec.h"

#include <charconv>

#include <boost/json/parse.hpp>

#include "zx/kube/api_error.h"
#include "zx/kube/api_path.h"

namespace zx::kube {
namespace json = boost::json;

// Success gives 0, and NonZeroExitCode gives the number found in the message of the ExitCode
// cause. Other statuses come back as an Error, which keeps the command's own exit code apart from
// a failure that the server reports.
Result<int> ExitCodeFromStatus(std::string_view status_json) {
  boost::system::error_code ec;
  json::value v = json::parse(status_json, ec);
  if (ec || !v.is_object()) return Error("malformed exec status: " + std::string(status_json));
  const json::object& o = v.get_object();
  auto status = o.find("status");
  if (status != o.end() && status->value().is_string() &&
      status->value().get_string() == "Success") {
    return 0;
  }
  auto reason = o.find("reason");
  if (reason != o.end() && reason->value().is_string() &&
      reason->value().get_string() == "NonZeroExitCode") {
    const json::value* causes = v.find_pointer("/details/causes", ec);
    if (causes != nullptr && causes->is_array()) {
      for (const json::value& cause : causes->get_array()) {
        // if_object gives null for a cause of another type; such an entry is passed over, and a
        // later one can still hold the code.
        const json::object* c = cause.if_object();
        if (c == nullptr) continue;
        auto r = c->find("reason");
        auto m = c->find("message");
        if (r == c->end() || m == c->end() || !r->value().is_string() || !m->value().is_string() ||
            r->value().get_string() != "ExitCode") {
          continue;
        }
        std::string_view text = m->value().get_string();
        int code = 0;
        // The whole text must be a number that fits an int: "137" gives 137, while "137x" leaves p
        // before the end and is passed over, as is an empty text.
        auto [p, err] = std::from_chars(text.data(), text.data() + text.size(), code);
        if (err == std::errc() && p == text.data() + text.size()) return code;
      }
    }
    return Error("command failed with a non-zero exit code that the server did not give");
  }
  std::optional<ApiStatus> parsed = ParseStatus(v);
  if (parsed) return ApiErrorFromStatus(*parsed);
  auto message = o.find("message");
  if (message != o.end() && message->value().is_string()) {
    return Error(std::string(message->value().get_string()));
  }
  return Error("exec failed: " + std::string(status_json));
}

namespace {

class WebSocketExecStream : public ExecStream {
 public:
  explicit WebSocketExecStream(std::unique_ptr<WebSocket> ws) : ws_(std::move(ws)) {}
  // Dropping the stream cancels the socket, so a caller that leaves early, as ExecAndCollect does
  // on an error, has nothing more to close.
  ~WebSocketExecStream() override { ws_->Cancel(); }

  const std::string& protocol() const override { return ws_->subprotocol(); }

  asio::awaitable<Status> WriteStdin(std::string data) override {
    data.insert(data.begin(), static_cast<char>(ExecChannel::kStdin));
    co_return co_await ws_->Write(std::move(data));
  }

  asio::awaitable<Status> CloseStdin() override {
    if (protocol() != kExecProtocolV5) {
      co_return Error("cannot close stdin: the server speaks " +
                      (protocol().empty() ? std::string("no channel protocol") : protocol()) +
                      ", which has no close signal");
    }
    // Braces give a string of two characters, the close channel and then the channel to be closed.
    // Parentheses would take the first value as a repeat count.
    std::string msg{static_cast<char>(ExecChannel::kClose), static_cast<char>(ExecChannel::kStdin)};
    co_return co_await ws_->Write(std::move(msg));
  }

  asio::awaitable<Status> Resize(std::uint16_t width, std::uint16_t height) override {
    std::string msg(1, static_cast<char>(ExecChannel::kResize));
    // For 80 by 24 the message is the resize byte, then {"Width":80,"Height":24} and a newline.
    msg += "{\"Width\":" + std::to_string(width) + ",\"Height\":" + std::to_string(height) + "}\n";
    co_return co_await ws_->Write(std::move(msg));
  }

  // Loops until there are bytes for the caller or the socket has ended. The end is kept in done_,
  // so further calls give the same failure or empty optional again without reading from the
  // socket.
  asio::awaitable<Result<std::optional<ExecOutput>>> Read() override {
    for (;;) {
      if (done_) {
        if (failure_) co_return *failure_;
        co_return std::optional<ExecOutput>();
      }
      Result<WebSocketMessage> m = co_await ws_->Read();
      if (!m.ok()) {
        done_ = true;
        // The server ends the exchange with a close frame after the status.
        if (m.error().code() == ErrorCode::kClosed) continue;
        failure_ = Error("exec stream broken", m.error());
        // A cancellation is passed on as it came, so that the caller can tell its own cancel from
        // a broken stream.
        if (m.error().code() == ErrorCode::kCancelled) failure_ = m.error();
        continue;
      }
      if (m->data.empty()) continue;
      auto channel = static_cast<ExecChannel>(static_cast<std::uint8_t>(m->data[0]));
      std::string data = m->data.substr(1);
      switch (channel) {
        case ExecChannel::kStdout:
        case ExecChannel::kStderr:
          if (data.empty()) continue;  // channel opening, no bytes
          co_return std::optional<ExecOutput>(ExecOutput{channel, std::move(data)});
        case ExecChannel::kError: {
          // If {"status":"Succ comes first, the parse error is kept in failure_. Once ess"}
          // follows, the joined text parses, exit_code_ becomes 0 and the error is cleared.
          status_ += data;
          Result<int> code = ExitCodeFromStatus(status_);
          // A status split over messages fails to parse until its last part has come.
          if (code.ok()) {
            exit_code_ = *code;
            failure_.reset();
          } else {
            // The failure is only noted here, since output may still follow the status; Read
            // returns it once the socket has ended.
            failure_ = code.error();
          }
          continue;
        }
        default:
          continue;  // nothing else flows from the server
      }
    }
  }

  int exit_code() const override { return exit_code_; }
  void Cancel() override { ws_->Cancel(); }

 private:
  std::unique_ptr<WebSocket> ws_;
  bool done_ = false;
  std::string status_;
  int exit_code_ = 0;
  std::optional<Error> failure_;
};

}  // namespace

// options is a reference that is still used after the dial, for the error text, so the caller must
// keep it alive until the awaitable has finished.
asio::awaitable<Result<std::unique_ptr<ExecStream>>> Exec(Transport& transport,
                                                          const ExecOptions& options,
                                                          std::shared_ptr<Cancellation> cancel) {
  if (options.command.empty()) co_return Error("exec needs a command");
  Result<std::string> path = ApiPath::For("", "v1")
                                 .Namespace(options.ns)
                                 .Resource("pods")
                                 .Name(options.pod)
                                 .Subresource("exec")
                                 .Build();
  if (!path.ok()) co_return path.error();
  Query query;
  // Each argument becomes a parameter of its own, in order, so nothing has to be quoted or split:
  // ls and -l give command=ls and command=-l.
  for (const std::string& arg : options.command) query.Add("command", arg);
  query.AddIf(!options.container.empty(), "container", options.container);
  query.AddIf(options.stdin, "stdin", "true");
  query.AddIf(options.stdout, "stdout", "true");
  // A terminal has one output stream, so with a tty stderr is not asked for and its text arrives
  // as stdout.
  query.AddIf(options.stderr && !options.tty, "stderr", "true");
  query.AddIf(options.tty, "tty", "true");
  // Version 5 is offered first because it is the one with a close signal for stdin.
  std::vector<std::string> protocols{std::string(kExecProtocolV5), std::string(kExecProtocolV4)};
  Result<std::unique_ptr<WebSocket>> ws = co_await transport.DialWebSocket(
      *path + "?" + query.Encode(), std::move(protocols), {}, std::move(cancel));
  if (!ws.ok()) {
    co_return Error("failed to exec in pod " + options.ns + "/" + options.pod, ws.error())
        .WithCodeOf(ws.error());
  }
  // chosen refers into the socket, which ws must still own when the error text below is built; do
  // not move ws out before that.
  const std::string& chosen = (*ws)->subprotocol();
  if (chosen != kExecProtocolV5 && chosen != kExecProtocolV4) {
    (*ws)->Cancel();
    co_return Error("the server answered exec with the protocol \"" + chosen +
                    "\", expected v5.channel.k8s.io or v4.channel.k8s.io");
  }
  co_return std::unique_ptr<ExecStream>(
      std::make_unique<WebSocketExecStream>(std::move(ws).value()));
}

asio::awaitable<Result<ExecResult>> ExecAndCollect(Transport& transport, ExecOptions options,
                                                   std::string stdin_data,
                                                   std::shared_ptr<Cancellation> cancel) {
  Result<std::unique_ptr<ExecStream>> stream = co_await Exec(transport, options, cancel);
  if (!stream.ok()) co_return stream.error();
  ExecStream& s = **stream;
  if (options.stdin) {
    if (!stdin_data.empty()) {
      Status w = co_await s.WriteStdin(std::move(stdin_data));
      if (!w.ok()) co_return Error("failed to write stdin", w.error());
    }
    // CloseStdin returns an error under version 4, so it is called only when version 5 was agreed.
    // It is also called when there was no input, so that a command reading to the end of its input
    // can finish.
    if (s.protocol() == kExecProtocolV5) {
      Status c = co_await s.CloseStdin();
      if (!c.ok()) co_return Error("failed to close stdin", c.error());
    }
  }
  ExecResult result;
  for (;;) {
    Result<std::optional<ExecOutput>> out = co_await s.Read();
    // An error from the stream drops the output collected so far. A non-zero exit code with a
    // readable number is no such error: it ends the loop normally and is put in the result beside
    // the output.
    if (!out.ok()) co_return out.error();
    if (!out->has_value()) break;
    ((*out)->channel == ExecChannel::kStderr ? result.stderr_data : result.stdout_data) +=
        (*out)->data;
  }
  result.exit_code = s.exit_code();
  co_return result;
}

}  // namespace zx::kube
