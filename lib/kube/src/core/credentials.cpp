/*
 * Turns one RestConfig into the Authorization value or client certificate that a request needs.
 * Get answers directly when the configuration or a fresh exec cache is enough; otherwise
 * GetBlocking, run through RunBlocking, reads the token file or runs the plugin. Concurrent
 * callers share the cached token, the cached plugin credential and the generation counter under
 * mu_, which is not held while a plugin runs. Plugin runs take run_mu first and mu_ inside it, and
 * that order has to be kept.
 */
#include "credentials.h"

#include <sys/stat.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "zx/base/atomic_file.h"
#include "zx/base/blocking.h"
#include "zx/base/subprocess.h"
#include "zx/kube/kubeconfig.h"
#include "zx/kube/transport.h"

namespace zx::kube {
namespace json = boost::json;

// sscanf must fill the six date and time fields; the zone is an optional seventh, and a stamp
// without one is read as UTC. An offset is subtracted to reach UTC: "2024-05-01T10:00:00+02:00"
// gives an offset of 7200 seconds, hence 08:00 UTC.
std::optional<std::chrono::system_clock::time_point> ParseRfc3339(const std::string& s) {
  std::tm tm{};
  int y, mo, d, h, mi;
  double sec;
  char rest[16] = {0};
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%lf%15s", &y, &mo, &d, &h, &mi, &sec, rest) < 6)
    return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // Fractions of a second are cut off, which makes an expiry come slightly early rather than late.
  tm.tm_sec = static_cast<int>(sec);
  time_t t = timegm(&tm);
  std::string zone = rest;
  long offset = 0;
  if (!zone.empty() && zone != "Z" && zone != "z") {
    int oh = 0, om = 0;
    // The sign is skipped here and applied on the next line. The minutes may be missing, so "+02"
    // is accepted.
    if (std::sscanf(zone.c_str() + 1, "%d:%d", &oh, &om) < 1) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  // Far-future stamps would overflow the clock's nanosecond count: clamp to year 2200.
  time_t when = std::min<time_t>(t - offset, 7258118400);
  return std::chrono::system_clock::from_time_t(when);
}

namespace {

// The "..." is added on top of `max`, so a shortened text is max + 3 bytes long.
std::string Trim(std::string s, std::size_t max) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  if (s.size() > max) s = s.substr(0, max) + "...";
  return s;
}

}  // namespace

Result<std::string> RunExecPlugin(const ExecConfig& exec, const std::string& exec_info) {
  const std::string name = "exec plugin \"" + exec.command + "\"";
  if (exec.interactive_mode == "Always")
    return Error(name +
                 " needs an interactive terminal (interactiveMode \"Always\"), which "
                 "this process does not have");
  std::vector<std::string> argv{exec.command};
  argv.insert(argv.end(), exec.args.begin(), exec.args.end());
  Subprocess plugin(std::move(argv));
  for (const auto& v : exec.env) plugin.SetEnv(v.name, v.value);
  plugin.SetEnv("KUBERNETES_EXEC_INFO", exec_info);
  plugin.OutputCap(8u << 20).Timeout(std::chrono::minutes(2));
  auto run = plugin.Run();
  if (!run) {
    // Zero means that the error carries no system code; its own text is used then.
    const int rc = run.error().sys_errno();
    std::string text = name + " could not be started: " +
                       (rc != 0 ? std::string(std::strerror(rc)) : run.error().what());
    if (rc == ENOENT) text = name + ": executable " + exec.command + " not found";
    if (!exec.install_hint.empty()) text += "\n\n" + exec.install_hint;
    return Error(text);
  }
  // Tested before the exit status, so a timeout is reported as one whatever status the process
  // ended with.
  if (run->timed_out) return Error(name + " did not finish within 2 minutes");
  const ExitStatus& status = run->status;
  if (!status.exited() || status.code != 0) {
    std::string text = name + " failed";
    if (status.exited())
      text += " with exit code " + std::to_string(status.code);
    else
      text += " (killed by signal " + std::to_string(status.signal) + ")";
    std::string e = Trim(std::move(run->err), 2048);
    if (!e.empty()) text += ": " + e;
    return Error(text);
  }
  return std::move(run->out);
}

CredentialSource::CredentialSource(const RestConfig& config) : config_(config) {}

boost::asio::awaitable<Result<Credential>> CredentialSource::Get(bool refresh, std::uint64_t seen) {
  // Fast paths that need no blocking work.
  if (config_.auth_provider && !config_.exec) {
    co_return Error("the auth-provider \"" + config_.auth_provider->name +
                    "\" of this kubeconfig user is not supported: use an exec credential "
                    "plugin (users[].user.exec) instead");
  }
  // Nothing here can change between requests, so neither lock nor blocking work is needed. An
  // inline token wins over a user name and password; with none of them the credential stays empty.
  if (!config_.exec && config_.bearer_token_file.empty()) {
    Credential c;
    if (!config_.bearer_token.empty())
      c.authorization = "Bearer " + config_.bearer_token;
    else if (!config_.username.empty() || !config_.password.empty())
      c.authorization = "Basic " + Base64Encode(config_.username + ":" + config_.password);
    co_return c;
  }
  // A forced refresh skips this path because the comparison with `seen` is made in GetBlocking.
  // The lock ends with this block, before the co_await, so the mutex is not held across a
  // suspension.
  if (config_.exec && !refresh) {
    std::lock_guard lock(mu_);
    if (exec_cached_ && (!exec_expiry_ || std::chrono::system_clock::now() < *exec_expiry_))
      co_return *exec_cached_;
  }
  std::optional<Result<Credential>> result;
  // The lambda refers to locals of this coroutine; they live in its frame until the await below
  // has finished.
  auto fetch = [&] { result.emplace(GetBlocking(refresh, seen)); };
  co_await RunBlocking(fetch);
  co_return std::move(*result);
}

Result<std::string> CredentialSource::ReadTokenFile() {
  struct stat st {};
  const std::string& path = config_.bearer_token_file;
  if (::stat(path.c_str(), &st) != 0) {
    std::lock_guard lock(mu_);
    if (token_file_stamp_) return token_file_value_;  // keep the last good token
    return Error("unable to read token file \"" + path + "\": " + std::strerror(errno));
  }
  {
    // The file is read again when its modification time or size differs from the stamp of the last
    // good read.
    std::lock_guard lock(mu_);
    if (token_file_stamp_ && token_file_stamp_->first.tv_sec == st.st_mtim.tv_sec &&
        token_file_stamp_->first.tv_nsec == st.st_mtim.tv_nsec &&
        token_file_stamp_->second == st.st_size)
      return token_file_value_;
  }
  auto data = ReadFile(path);
  if (!data) return Error("unable to read token file \"" + path + "\"", data.error());
  std::string token = *data;
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' '))
    token.pop_back();
  std::lock_guard lock(mu_);
  token_file_value_ = token;
  // The stamp comes from the stat made before the read. If the file was replaced in between, the
  // next call sees a newer time and reads again.
  token_file_stamp_ = std::make_pair(st.st_mtim, st.st_size);
  return token;
}

Result<Credential> CredentialSource::GetBlocking(bool refresh, std::uint64_t seen) {
  if (!config_.exec) {
    auto token = ReadTokenFile();
    if (!token) return token.error();
    Credential c;
    // An empty token file falls back to the inline token of the configuration.
    if (!token->empty())
      c.authorization = "Bearer " + *token;
    else if (!config_.bearer_token.empty())
      c.authorization = "Bearer " + config_.bearer_token;
    return c;
  }
  // One plugin run at a time; a caller that waited finds the fresh credential.
  static std::mutex run_mu;  // plugins are rare; one lock for the process is enough
  std::lock_guard run_lock(run_mu);
  {
    std::lock_guard lock(mu_);
    bool fresh =
        exec_cached_ && (!exec_expiry_ || std::chrono::system_clock::now() < *exec_expiry_);
    // Example: two requests fail with generation 3 and both ask for a refresh. The first runs the
    // plugin and makes it 4; the second, after waiting for run_mu, sees 4 != 3 and takes the
    // cached credential without another run.
    if (fresh && (!refresh || generation_ != seen)) return *exec_cached_;
  }
  return RunPlugin();
}

// Call it without mu_ held, since it locks that mutex itself to store the result. The cache is
// written after the last check, so a failed run leaves the previous credential and generation in
// place.
Result<Credential> CredentialSource::RunPlugin() {
  const ExecConfig& exec = *config_.exec;
  const std::string name = "exec plugin \"" + exec.command + "\"";
  std::string version = exec.api_version;
  if (version != "client.authentication.k8s.io/v1" &&
      version != "client.authentication.k8s.io/v1beta1")
    return Error(name + ": exec plugin: invalid apiVersion \"" + version + "\"");
  json::object spec{{"interactive", false}};
  if (exec.provide_cluster_info) spec["cluster"] = config_.exec_cluster;
  json::object info{{"apiVersion", version}, {"kind", "ExecCredential"}, {"spec", spec}};
  auto out = RunExecPlugin(exec, json::serialize(info));
  if (!out) return out.error();

  boost::system::error_code ec;
  json::value doc = json::parse(*out, ec);
  if (ec || !doc.is_object())
    return Error(name + " returned output that is not an ExecCredential: " +
                 (ec ? ec.message() : std::string("not an object")));
  const auto& o = doc.get_object();
  const json::value* av = o.if_contains("apiVersion");
  std::string got = av && av->is_string() ? std::string(av->get_string()) : "";
  if (got != version)
    return Error(name + " is configured to use API version " + version +
                 ", plugin returned version " + (got.empty() ? "\"\"" : got));
  const json::value* status = o.if_contains("status");
  if (!status || !status->is_object())
    return Error(name + " returned an ExecCredential without a status");
  const auto& st = status->get_object();
  // A missing member and one of the wrong type both read as empty, so the checks below treat them
  // alike.
  auto str = [&](const char* k) {
    const json::value* v = st.if_contains(k);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  Credential c;
  std::string token = str("token");
  c.cert_pem = str("clientCertificateData");
  c.key_pem = str("clientKeyData");
  if (token.empty() && (c.cert_pem.empty() || c.key_pem.empty()))
    return Error(name + " did not return a token or a client certificate and key");
  // Reached with a token plus half a pair, which the check above lets through. The certificate and
  // key must come together or not at all.
  if (c.cert_pem.empty() != c.key_pem.empty())
    return Error(name + " returned only one of clientCertificateData and clientKeyData");
  if (!token.empty()) c.authorization = "Bearer " + token;
  std::optional<std::chrono::system_clock::time_point> expiry;
  if (std::string exp = str("expirationTimestamp"); !exp.empty()) {
    expiry = ParseRfc3339(exp);
    if (!expiry) return Error(name + " returned an invalid expirationTimestamp \"" + exp + "\"");
  }
  std::lock_guard lock(mu_);
  // Incremented before use: the first plugin credential gets 1, so the default 0 stands for none
  // seen yet.
  c.generation = ++generation_;
  exec_cached_ = c;
  // Without an expirationTimestamp this is empty, and the credential stays cached until a caller
  // asks for a refresh.
  exec_expiry_ = expiry;
  return c;
}

}  // namespace zx::kube
