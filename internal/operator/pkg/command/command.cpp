/*
 * Runs one kubectl command and turns whatever happens into a result record. A caller first obtains
 * a kubeconfig reference from RunKubeconfig, which points at the context's own file or writes a
 * temporary one, and passes it to the executor; the RunKubeconfig value must outlive the run,
 * since its destructor deletes the temporary folder. The executor validates the words, puts the
 * kubeconfig arguments in front of them, runs the process under a deadline and maps the outcome to
 * an error text. ResultJson then renders that record for the client.
 */
#include "pkg/command/command.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <system_error>

#include "pkg/logger/logger.h"
#include "zx/base/json.h"
#include "zx/base/redact.h"
#include "zx/base/subprocess.h"
#include "zx/kube/kubeconfig.h"

namespace zephranox::command {
namespace {

using logger::LevelError;
using logger::LevelInfo;
using logger::Log;

constexpr std::int64_t kDefaultTimeoutSeconds = 60;

// Serves display and logging only: word boundaries are lost, so the single word "a b" looks like
// two. The process itself is started from the separate words.
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// How a finished run failed, in the words kubectl's callers know: "exit status 1",
// "signal: killed".
std::string ExitText(const zx::ExitStatus& status) {
  if (status.exited()) return "exit status " + std::to_string(status.code);
  if (status.signal == SIGKILL) return "signal: killed";
  // strsignal gives capitalised text, so SIGTERM's "Terminated" becomes "signal: terminated". The
  // cast to unsigned char matters because tolower is undefined for negative values other than EOF.
  const char* name = ::strsignal(status.signal);
  std::string text = name ? name : "signal " + std::to_string(status.signal);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "signal: " + text;
}

}  // namespace

std::string ResultJson(const CommandResult& r) {
  std::string out = "{\"success\":";
  out += r.Success ? "true" : "false";
  out += ",\"output\":";
  zx::AppendJsonString(out, r.Output);
  if (!r.Error.empty()) {
    out += ",\"error\":";
    zx::AppendJsonString(out, r.Error);
  }
  out += ",\"command\":";
  zx::AppendJsonString(out, r.Command);
  out += ",\"execTimeMs\":" + std::to_string(r.ExecTimeMs) + "}";
  return out;
}

zx::Status ValidateCommand(const std::vector<std::string>& words) {
  if (words.empty()) return zx::Error("command cannot be empty");
  if (words.front() != "kubectl") return zx::Error("command must start with 'kubectl'");
  return zx::Ok();
}

std::vector<std::string> KubectlArgs(const KubeconfigRef& where,
                                     const std::vector<std::string>& words) {
  std::vector<std::string> args = {"--kubeconfig", where.File, "--context", where.Context};
  // Skips the leading "kubectl", which the executor supplies itself. The emptiness check keeps
  // begin() + 1 from passing the end.
  if (!words.empty()) args.insert(args.end(), words.begin() + 1, words.end());
  return args;
}

zx::Result<RunKubeconfig> RunKubeconfig::For(const kubeconfig::Context& context) {
  RunKubeconfig out;
  // A record that came from a file is used in place and nothing is written. Its name inside that
  // file may differ from the record's own, so OriginalName wins when it is set.
  if (!context.OriginFile.empty()) {
    out.ref_ = {context.OriginFile,
                context.OriginalName.empty() ? context.Name : context.OriginalName};
    return out;
  }
  auto config = context.ClientConfig();
  if (!config) return zx::Error("context has no kubeconfig");
  std::string pattern = (std::filesystem::temp_directory_path() / "zx-kubectl-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return zx::Error(std::string("creating a temporary kubeconfig: ") + ::strerror(errno));
  // Stored before the file is written, so that an error return below destroys the value and takes
  // the folder with it.
  out.dir_ = pattern;  // mkdtemp makes it 0700
  const std::string file = (out.dir_ / "config").string();
  if (auto s = zx::kube::WriteKubeconfigFile(file, *config); !s) return s.error();
  std::error_code ec;
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  out.ref_ = {file, config->current_context};
  return out;
}

// The moved-from path is emptied explicitly, because a plain move leaves it unspecified and the
// source's destructor could then delete the folder the new owner still needs.
RunKubeconfig::RunKubeconfig(RunKubeconfig&& other) noexcept
    : ref_(std::move(other.ref_)), dir_(std::exchange(other.dir_, {})) {}

RunKubeconfig::~RunKubeconfig() {
  if (dir_.empty()) return;
  // The error_code overload reports failure without throwing, as a destructor must not let an
  // exception out.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

zx::Result<CommandResult> CommandExecutor::ExecuteKubectlCommand(const CommandRequest& request,
                                                                 const KubeconfigRef& where) const {
  if (auto s = ValidateCommand(request.Command); !s) return s.error();
  const std::int64_t seconds = request.Timeout > 0 ? request.Timeout : kDefaultTimeoutSeconds;
  CommandResult result;
  result.Command = Join(request.Command);
  // Redaction works on the separate words, before joining, because a flag and its value can be
  // neighbours, as in --token abc123.
  const std::string logged = Join(zx::RedactArgs(request.Command));
  Log(LevelInfo, {{"context", request.ContextKey}, {"command", logged}}, nullptr,
      "executing kubectl command");

  std::vector<std::string> argv = {"kubectl"};
  for (auto& a : KubectlArgs(where, request.Command)) argv.push_back(std::move(a));
  zx::Subprocess kubectl(std::move(argv));
  kubectl.Timeout(std::chrono::seconds(seconds));

  const auto start = std::chrono::steady_clock::now();
  auto outcome = kubectl.Run();
  result.ExecTimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  // With no outcome there is no exit status to describe, so the text comes from the error itself;
  // the caller still receives a result rather than an error.
  if (!outcome) {
    result.Error = outcome.error().code() == zx::ErrorCode::kNotFound
                       ? "exec: \"kubectl\": executable file not found in $PATH"
                       : outcome.error().what();
  } else {
    result.Output = std::move(outcome->out);
    // The deadline is tested before the status, so a timed-out run reads "signal: killed" whatever
    // status the process left.
    if (outcome->timed_out)
      result.Error = "signal: killed";
    else if (!(outcome->status.exited() && outcome->status.code == 0))
      result.Error = ExitText(outcome->status);
  }
  // Success follows from the error text alone, so a new failure branch above must set a non-empty
  // Error or the run will count as successful.
  result.Success = result.Error.empty();
  if (!result.Success)
    Log(LevelError, {{"context", request.ContextKey}, {"command", logged}}, result.Error,
        "kubectl command failed");
  return result;
}

}  // namespace zephranox::command
