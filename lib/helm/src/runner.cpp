/*
 * Starts helm as a child process, waits for it and collects what it printed. Run writes the call's
 * files to a fresh folder, starts the program, polls it until it ends or its deadline passes, then
 * reads the output files; Output turns the outcome into text or an error. Stop may come from
 * another thread while calls run: `mu_` guards `stopping_` and the set of running pids, and a
 * pid's presence in that set decides whether Run or Stop may signal it.
 */
#include "zx/helm/runner.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "zx/base/atomic_file.h"
#include "zx/base/subprocess.h"

namespace zx::helm {
namespace {

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

std::string ReadOrEmpty(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : std::string();
}

}  // namespace

// Text before the first `Error: `, such as warnings, is cut: `WARNING: x` followed by `Error: not
// found` gives `not found`. A call ended by a signal with neither flag set and nothing printed
// reads as status -1.
std::string HelmOutcome::ErrorText() const {
  if (stopped) return "helm was stopped";
  std::string e = err;
  if (size_t at = e.find("Error: "); at != std::string::npos) e = e.substr(at + 7);
  e = Trim(e);
  if (timed_out) return e.empty() ? "helm did not end in time" : e;
  if (e.empty()) return "helm exited with status " + std::to_string(exit_code);
  return e;
}

Runner::Runner(RunnerOptions options) : options_(std::move(options)) {}

// The file names must match those Run writes into `dir`. `--` stands right before the positionals,
// so a name starting with a dash is not read as a flag.
std::vector<std::string> Runner::Arguments(const HelmCall& call, const std::string& dir) const {
  std::vector<std::string> args = call.args;
  if (call.kubeconfig) {
    args.insert(args.end(), {"--kubeconfig", dir + "/kubeconfig", "--kube-context",
                             call.kube_context, "--qps", "50", "--burst-limit", "100"});
  }
  if (call.values) args.insert(args.end(), {"--values", dir + "/values.yaml"});
  if (call.timeout)
    args.insert(args.end(), {"--timeout", std::to_string(call.timeout->count()) + "s"});
  if (!call.positionals.empty()) {
    args.push_back("--");
    args.insert(args.end(), call.positionals.begin(), call.positionals.end());
  }
  return args;
}

Result<HelmOutcome> Runner::Run(const HelmCall& call) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return Error("helm runner stopped").WithCode(ErrorCode::kCancelled);
  }
  const std::string plugins = options_.work_dir + "/plugins";
  if (Status s = MakeDirs(plugins, 0700); !s) return s.error();
  std::string tmpl = options_.work_dir + "/call-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Error("mkdtemp " + tmpl + ": " + std::strerror(errno)).WithErrno(errno);
  }
  const std::string dir = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};

  if (call.kubeconfig) {
    if (Status s = zx::kube::WriteKubeconfigFile(dir + "/kubeconfig", *call.kubeconfig); !s)
      return s.error();
  }
  if (call.values) {
    if (Status s =
            WriteFileAtomic(dir + "/values.yaml", *call.values, {.mode = 0600, .force_mode = true});
        !s)
      return s.error();
  }

  std::vector<std::string> argv{options_.program};
  for (auto& a : Arguments(call, dir)) argv.push_back(std::move(a));
  const Settings& st = options_.settings;
  Subprocess proc(argv);
  // The settings' PluginsDirectory is not passed on: HELM_PLUGINS names the folder made under
  // work_dir above.
  proc.SetEnv("HELM_DRIVER", "secret")
      .SetEnv("HELM_CONFIG_HOME", st.ConfigHome)
      .SetEnv("HELM_CACHE_HOME", st.CacheHome)
      .SetEnv("HELM_DATA_HOME", st.DataHome)
      .SetEnv("HELM_REPOSITORY_CONFIG", st.RepositoryConfig)
      .SetEnv("HELM_REPOSITORY_CACHE", st.RepositoryCache)
      .SetEnv("HELM_REGISTRY_CONFIG", st.RegistryConfig)
      .SetEnv("HELM_CONTENT_CACHE", st.ContentCache)
      .SetEnv("HELM_PLUGINS", plugins)
      .SetEnv("KUBECONFIG", "");
  // The user's own cluster selection must not reach a call that names its cluster itself.
  for (const char* name :
       {"HELM_NAMESPACE", "HELM_KUBECONTEXT", "HELM_KUBETOKEN", "HELM_KUBEASUSER",
        "HELM_KUBEASGROUPS", "HELM_KUBEAPISERVER", "HELM_KUBECAFILE", "HELM_KUBETLS_SERVER_NAME",
        "HELM_KUBEINSECURE_SKIP_TLS_VERIFY", "HELM_DEBUG", "HELM_QPS", "HELM_BURST_LIMIT"}) {
    proc.SetEnv(name, "");
  }
  // Files instead of pipes: the loop below only polls for the exit, and a child writing to a pipe
  // nobody reads would block once it is full.
  proc.WorkingFolder(dir).StdoutToFile(dir + "/stdout").StderrToFile(dir + "/stderr");

  auto child = proc.Start();
  if (!child) return child.error();
  const pid_t pid = child->Release();
  bool stop_now = false;
  {
    // Checked again under the lock that also covers the insert: either Stop finds the pid in
    // `running_`, or this call sees `stopping_`.
    std::lock_guard lk(mu_);
    stop_now = stopping_;
    if (!stop_now) running_.insert(pid);
  }
  if (stop_now) {
    // Stop() came between the check above and the start.
    TerminateChildren({pid}, options_.stop_wait);
    HelmOutcome stopped;
    stopped.stopped = true;
    return stopped;
  }
  // A timeout of 300 s with the default grace gives 360 s, which leaves helm time to give up by
  // itself and print why.
  const auto limit =
      call.timeout
          ? std::chrono::duration_cast<std::chrono::milliseconds>(*call.timeout) + options_.grace
          : options_.default_limit;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  HelmOutcome outcome;
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
      break;
    }
    if (r < 0 && errno != EINTR) {
      // Stop() reaped it.
      outcome.stopped = true;
      break;
    }
    if (!outcome.timed_out && std::chrono::steady_clock::now() >= deadline) {
      // Stop takes pids out of `running_` before it reaps them, so a pid still in the set, checked
      // under the lock, cannot have passed to another process. The loop goes on after the kill to
      // reap the child.
      std::lock_guard lk(mu_);
      if (running_.count(pid) != 0) {
        ::kill(-pid, SIGKILL);
        outcome.timed_out = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::lock_guard lk(mu_);
    // A pid already gone from the set was taken by Stop, so the call counts as stopped even if
    // helm exited with 0 meanwhile.
    if (running_.erase(pid) == 0 && !outcome.timed_out) outcome.stopped = true;
  }
  outcome.out = ReadOrEmpty(dir + "/stdout");
  outcome.err = ReadOrEmpty(dir + "/stderr");
  return outcome;
}

// A success returns stdout alone. With both flags set, kCancelled is set last and wins, in line
// with ErrorText.
Result<std::string> Runner::Output(const HelmCall& call) {
  auto outcome = Run(call);
  if (!outcome) return outcome.error();
  if (!outcome->ok()) {
    Error e(outcome->ErrorText());
    if (outcome->timed_out) e.WithCode(ErrorCode::kDeadlineExceeded);
    if (outcome->stopped) e.WithCode(ErrorCode::kCancelled);
    return e;
  }
  return std::move(outcome->out);
}

// `stopping_` is never reset. The pids are taken under the lock but ended outside it, so calls in
// Run can still take `mu_` while this one waits up to stop_wait.
void Runner::Stop() {
  std::vector<pid_t> pids;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    pids.assign(running_.begin(), running_.end());
    running_.clear();
  }
  if (!pids.empty()) TerminateChildren(pids, options_.stop_wait);
}

}  // namespace zx::helm
