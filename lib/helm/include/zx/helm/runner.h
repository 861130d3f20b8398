#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zx/base/result.h"
#include "zx/helm/settings.h"
#include "zx/kube/kubeconfig.h"

// Runs the helm program. Every call is an argument vector (no shell) with its positionals after
// "--"; it runs in a private temporary folder (0700) that holds its kubeconfig and values file
// (both 0600) and is removed when the call ends, with the settings' files, the "secret" release
// driver, an empty private plugins folder (so no chart can name a download plugin to run) and
// helm's client limits (--qps 50 --burst-limit 100) for calls that reach a cluster.
namespace zx::helm {

struct RunnerOptions {
  // The program: a path, or a name looked up on PATH.
  std::string program = "helm";
  Settings settings;
  // The folder that holds the calls' temporary folders and the empty plugins folder; made
  // (0700) when missing.
  std::string work_dir;
  // How much longer than its own --timeout a call may run before its process group is killed.
  std::chrono::milliseconds grace = std::chrono::seconds(60);
  // The longest a call without --timeout may run.
  std::chrono::milliseconds default_limit = std::chrono::minutes(10);
  // Stop(): the wait between SIGTERM and SIGKILL.
  std::chrono::milliseconds stop_wait = std::chrono::seconds(10);
};

struct HelmCall {
  // The subcommand and its flags ("install", "--namespace", "web", ...).
  std::vector<std::string> args;
  // Release names, chart references, revisions: passed after "--".
  std::vector<std::string> positionals;
  // The cluster: written to the call's kubeconfig and selected by name.
  std::optional<zx::kube::Kubeconfig> kubeconfig;
  std::string kube_context;
  // The values text, written to the call's values file and passed with -f.
  std::optional<std::string> values;
  // helm's own --timeout; the call's deadline is this plus the grace.
  std::optional<std::chrono::seconds> timeout;
};

struct HelmOutcome {
  int exit_code = -1;
  bool timed_out = false;  // the deadline passed and the group was killed
  bool stopped = false;    // Stop() ended it
  std::string out;
  std::string err;
  bool ok() const { return exit_code == 0 && !timed_out && !stopped; }
  // The error text helm printed ("Error: " and surrounding blanks dropped), or a text for a
  // call that was killed or ended without one.
  std::string ErrorText() const;
};

class Runner {
 public:
  explicit Runner(RunnerOptions options);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  const RunnerOptions& options() const { return options_; }

  // Runs one call to its end (blocking; run it through RunBlocking). Fails only when the call
  // cannot be started (its files cannot be written, the program is missing: code() kNotFound);
  // how helm ended is in the outcome. After Stop() every call fails with code() kCancelled.
  Result<HelmOutcome> Run(const HelmCall& call);
  // Run, and helm's error text as an error when it did not succeed.
  Result<std::string> Output(const HelmCall& call);

  // The argument vector Run passes (after argv[0]) for a call whose files lie in `dir`.
  std::vector<std::string> Arguments(const HelmCall& call, const std::string& dir) const;

  // SIGTERM to every running call's group, SIGKILL after stop_wait; later calls are refused.
  void Stop();

 private:
  RunnerOptions options_;
  std::mutex mu_;
  bool stopping_ = false;    // guarded by mu_
  std::set<pid_t> running_;  // guarded by mu_
};

}  // namespace zx::helm
