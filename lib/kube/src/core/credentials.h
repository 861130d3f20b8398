#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zx/base/result.h"
#include "zx/kube/rest_config.h"

namespace zx::kube {

// What a request needs from the user's credentials right now.
struct Credential {
  std::string authorization;  // the whole Authorization header value, or empty
  std::string cert_pem;       // client certificate from an exec plugin, or empty
  std::string key_pem;
  std::uint64_t generation = 0;  // changes whenever the exec plugin gave a new credential
};

// The credentials of one RestConfig: basic auth, a bearer token or token file (re-read when the
// file changes), or an exec plugin (run on first use, cached until its expiry, refreshed on
// demand). Thread-safe.
class CredentialSource {
 public:
  explicit CredentialSource(const RestConfig& config);

  // `refresh` forces an exec plugin to run again unless another caller already refreshed after
  // `seen_generation`.
  boost::asio::awaitable<Result<Credential>> Get(bool refresh = false,
                                                 std::uint64_t seen_generation = 0);
  bool uses_exec() const { return config_.exec.has_value(); }

 private:
  Result<Credential> GetBlocking(bool refresh, std::uint64_t seen_generation);
  Result<std::string> ReadTokenFile();
  Result<Credential> RunPlugin();

  const RestConfig config_;
  std::mutex mu_;  // guards everything below
  std::optional<Credential> exec_cached_;
  std::optional<std::chrono::system_clock::time_point> exec_expiry_;
  std::uint64_t generation_ = 0;
  std::string token_file_value_;
  std::optional<std::pair<timespec, off_t>> token_file_stamp_;
};

// Runs an exec credential plugin once (exposed for tests). `interactive` is always false here:
// this process never owns a terminal it could hand to a plugin.
Result<std::string> RunExecPlugin(const ExecConfig& exec, const std::string& exec_info_json);

// "2024-05-01T10:00:00Z" and offsets / fractions.
std::optional<std::chrono::system_clock::time_point> ParseRfc3339(const std::string& text);

}  // namespace zx::kube
