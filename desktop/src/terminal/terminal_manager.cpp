#include "terminal/terminal_manager.h"

#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "logging.h"
#include "zx/base/utf8.h"
#include "zx/base/left_behind.h"

extern char** environ;

namespace app_lib::terminal {
namespace {

constexpr size_t kReadSize = 4096;

void LogAt(Level level, const std::string& message) { Log(level, kLogTarget, message); }

std::string NewUuid() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 0xF];
  }
  return s;
}

uint64_t NowSeconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

const passwd* UserEntry() { return ::getpwuid(::getuid()); }

std::string LoginShell() {
  const passwd* pw = UserEntry();
  if (pw && pw->pw_shell && *pw->pw_shell && ::access(pw->pw_shell, X_OK) == 0) return pw->pw_shell;
  return "/bin/sh";
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  const passwd* pw = UserEntry();
  if (pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::vector<std::string> ShellEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("SHELL=") || kv.starts_with("TERM=") || kv.starts_with("COLORTERM="))
      continue;
    env.emplace_back(kv);
  }
  env.push_back("SHELL=" + LoginShell());
  env.push_back("TERM=xterm-256color");
  env.push_back("COLORTERM=truecolor");
  return env;
}

// A private kubeconfig of one context of the file.
zx::Result<zx::kube::PrivateKubeconfig> PrivateKubeconfigFor(const std::string& file,
                                                             const std::string& context,
                                                             const std::string& root) {
  auto source = zx::kube::LoadKubeconfigFile(file);
  if (!source) return source.error();
  auto single = zx::kube::SingleContextKubeconfig(*source, context);
  if (!single) return single.error();
  return zx::kube::PrivateKubeconfig::Write(root, *single);
}

}  // namespace

// One live terminal: the pseudo-terminal with its shell, the reader thread that fills
// the bounded output queue, and the optional initial-command writer.
class PtySession {
 public:
  PtySession(std::string id, std::string name, uint64_t created_at,
             std::unique_ptr<zx::pty::Pty> pty, size_t max_queued,
             std::optional<zx::kube::PrivateKubeconfig> kubeconfig, std::string sessions_root)
      : id_(std::move(id)),
        name_(std::move(name)),
        created_at_(created_at),
        pty_(std::move(pty)),
        max_queued_(max_queued),
        kubeconfig_(std::move(kubeconfig)),
        sessions_root_(std::move(sessions_root)) {}

  // The shells of a held terminal are watched from outside too (zx::kube::HoldWatch).
  void Watch() {
    if (kubeconfig_) watch_.emplace(kubeconfig_->Watch());
  }

  ~PtySession() { Shutdown(std::chrono::milliseconds(0)); }

  void Start(std::optional<std::string> initial_command, std::chrono::milliseconds delay,
             std::chrono::milliseconds grace) {
    reader_ = std::thread([this] { ReadLoop(); });
    // When the shell exits, the session ends with it: jobs it left on the terminal are ended
    // too, so the terminal closes and the page learns that the shell is gone.
    exit_watcher_ = std::thread([this, grace] {
      if (pty_->WaitExited()) pty_->Terminate(grace);
    });
    if (initial_command) {
      initial_writer_ = std::thread([this, cmd = std::move(*initial_command), delay] {
        std::unique_lock lock(stop_mu_);
        if (stop_cv_.wait_for(lock, delay, [this] { return stopping_; })) return;
        lock.unlock();
        std::string line = cmd;
        line.push_back('\n');
        std::lock_guard writer(writer_mu_);
        auto r = pty_->Write(line);
        if (!r) LogAt(Level::kError, "Failed to write initial command: " + r.error().what());
      });
    }
  }

  // Output of our own, shown before the shell's.
  void Notice(std::string text) {
    std::lock_guard lock(queue_mu_);
    queued_ += text.size();
    queue_.push_back(std::move(text));
  }

  TerminalSessionInfo Info() const { return {id_, {}, name_, created_at_}; }
  void Rename(std::string name) { name_ = std::move(name); }

  zx::Status Write(const std::string& data) {
    std::lock_guard lock(writer_mu_);
    {
      // Once the shell and everything that held its terminal are gone, the terminal would take
      // the bytes in silence: nobody reads them any more.
      std::lock_guard queue(queue_mu_);
      if (ended_) return zx::Error("Failed to write to PTY: Input/output error");
    }
    // A line typed reaches the shell at its prompt: it is looked at before the line runs.
    if (watch_ && data.find_first_of("\r\n") != std::string::npos) {
      if (auto notice = watch_->Look(pty_->ForegroundGroup(), 0)) Notice("\r\n" + *notice);
    }
    auto r = pty_->Write(data);
    if (!r) return zx::Error("Failed to write to PTY: " + r.error().what());
    if (*r == zx::pty::IoState::kEnd)
      return zx::Error("Failed to write to PTY: Input/output error");
    if (*r == zx::pty::IoState::kInterrupted)
      return zx::Error("Failed to write to PTY: session closed");
    return zx::Ok();
  }

  zx::Status Resize(uint16_t cols, uint16_t rows) { return pty_->Resize({cols, rows}); }

  zx::Result<std::string> Drain() {
    std::lock_guard drain(drain_mu_);
    std::string bytes;
    bool ended;
    {
      std::lock_guard lock(queue_mu_);
      bytes = std::move(carry_);
      carry_.clear();
      for (auto& chunk : queue_) bytes += chunk;
      queue_.clear();
      queued_ = 0;
      ended = ended_;
    }
    queue_cv_.notify_all();
    if (bytes.empty()) {
      if (ended) return zx::Error(ClosedText());
      return std::string();
    }
    if (!ended) {
      // A character cut by the read boundary waits for the rest of its bytes.
      size_t tail = zx::IncompleteUtf8Tail(bytes);
      if (tail > 0) {
        std::lock_guard lock(queue_mu_);
        size_t keep = bytes.size() - tail;
        carry_.assign(bytes, keep, tail);
        bytes.erase(keep);
      }
    }
    return zx::Utf8Lossy(bytes);
  }

  // Hangs up and kills the shell's group, stops both threads and reaps the shell.
  void Shutdown(std::chrono::milliseconds grace) {
    {
      std::lock_guard lock(stop_mu_);
      if (shut_down_) return;
      shut_down_ = true;
      stopping_ = true;
    }
    stop_cv_.notify_all();
    pty_->Terminate(grace);
    pty_->Interrupt();
    {
      std::lock_guard lock(queue_mu_);
      closing_ = true;
    }
    queue_cv_.notify_all();
    if (reader_.joinable()) reader_.join();
    if (initial_writer_.joinable()) initial_writer_.join();
    if (exit_watcher_.joinable()) exit_watcher_.join();
    zx::ForgetLeader(sessions_root_, pty_->pid());
    kubeconfig_.reset();
  }

 private:
  std::string ClosedText() {
    auto status = pty_->ExitStatus();
    if (!status) return "PTY session closed";
    return "PTY session closed: the shell " + zx::pty::DescribeExit(*status);
  }

  void ReadLoop() {
    std::string chunk;
    bool line_start = true;
    for (;;) {
      {
        // Back-pressure: while the page has not taken the queued output, leave the
        // rest in the terminal, where the program waits for room.
        std::unique_lock lock(queue_mu_);
        queue_cv_.wait(lock, [this] { return closing_ || queued_ < max_queued_; });
        if (closing_) break;
      }
      auto r = pty_->Read(chunk, kReadSize);
      if (!r) {
        LogAt(Level::kError, "Error reading from PTY: " + r.error().what());
        break;
      }
      if (*r == zx::pty::IoState::kInterrupted) {
        LogAt(Level::kDebug, "PTY receiver dropped for session " + id_);
        break;
      }
      if (*r == zx::pty::IoState::kEnd) {
        LogAt(Level::kDebug, "PTY reader EOF for session " + id_);
        break;
      }
      std::optional<std::string> notice;
      if (watch_) {
        notice = watch_->Look(pty_->ForegroundGroup(), chunk.size());
        if (notice && !line_start) notice->insert(0, "\r\n");
        if (!chunk.empty()) line_start = chunk.back() == '\n';
      }
      std::lock_guard lock(queue_mu_);
      if (notice) {
        queued_ += notice->size();
        queue_.push_back(std::move(*notice));
      }
      queued_ += chunk.size();
      queue_.push_back(std::move(chunk));
      chunk = std::string();
    }
    // The shell closes its end of the terminal a moment before the kernel lets it be reaped:
    // reap it first, so that the end reported to the page says how the shell ended. A close
    // interrupts the wait and reaps it itself.
    if (pty_->WaitExited()) pty_->TryReap();
    std::lock_guard lock(queue_mu_);
    ended_ = true;
  }

  const std::string id_;
  std::string name_;  // guarded by the manager's lock
  const uint64_t created_at_;
  std::unique_ptr<zx::pty::Pty> pty_;
  const size_t max_queued_;

  std::mutex writer_mu_;  // the writer lock: one write at a time, in order

  std::mutex drain_mu_;  // one poll at a time, so the carried bytes stay in order
  std::mutex queue_mu_;  // guards the output queue and the flags below it
  std::condition_variable queue_cv_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  std::string carry_;  // bytes of a character still incomplete at the last poll
  bool ended_ = false;
  bool closing_ = false;

  std::mutex stop_mu_;  // guards stopping_ and shut_down_
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  bool shut_down_ = false;

  std::thread reader_;
  std::thread initial_writer_;
  std::thread exit_watcher_;
  std::optional<zx::kube::PrivateKubeconfig> kubeconfig_;  // removed with the session
  const std::string sessions_root_;
  std::optional<zx::kube::HoldWatch> watch_;  // set before the reader starts
};

boost::json::value ToJson(const TerminalSessionInfo& info) {
  boost::json::object o;
  o["id"] = info.id;
  if (info.session_type.k8s) {
    boost::json::object inner;
    inner["pod"] = info.session_type.k8s->pod;
    inner["container"] = info.session_type.k8s->container;
    inner["namespace"] = info.session_type.k8s->ns;
    boost::json::object k8s;
    k8s["K8s"] = std::move(inner);
    o["session_type"] = std::move(k8s);
  } else {
    o["session_type"] = "Local";
  }
  o["name"] = info.name;
  o["created_at"] = info.created_at;
  return o;
}

std::string get_default_shell() {
  const char* shell = std::getenv("SHELL");
  return shell ? std::string(shell) : std::string("/bin/bash");
}

std::vector<std::string> ShellArgs(const std::string& shell_path) {
  // As the user's own terminal starts the shell: a login shell only where that is the custom.
  const bool login = zx::kube::kTerminalsStartLoginShells;
  if (shell_path.find("zsh") != std::string::npos) {
    return login ? std::vector<std::string>{"-l", "-i"} : std::vector<std::string>{"-i"};
  }
  if (shell_path.find("bash") != std::string::npos) {
    return login ? std::vector<std::string>{"--login", "-i"} : std::vector<std::string>{"-i"};
  }
  if (shell_path.find("fish") != std::string::npos) return {"--interactive"};
  return {};
}

TerminalManager::TerminalManager(Options options) : options_(std::move(options)) {
  if (options_.sessions_root.empty())
    options_.sessions_root =
        (std::filesystem::path(options_.kubeconfig_root).parent_path() / "terminals").string();
  // The shells of an instance that was killed go before their kubeconfigs do.
  if (size_t n = zx::EndLeftBehind(options_.sessions_root, options_.hangup_grace); n > 0)
    LogAt(Level::kInfo, "Ended " + std::to_string(n) + " terminal sessions left by an instance that was killed");
  zx::kube::PrivateKubeconfig::RemoveStale(options_.kubeconfig_root);
}

TerminalManager::~TerminalManager() { (void)CloseAllSessions(); }

zx::Result<TerminalSessionInfo> TerminalManager::CreateLocalShell(const CreateShellArgs& args) {
  zx::pty::Size size{args.cols.value_or(80), args.rows.value_or(24)};
  auto pty = zx::pty::Pty::Open(size);
  if (!pty) return zx::Error("Failed to open PTY: " + pty.error().what());
  std::string shell = args.shell_path.value_or(get_default_shell());
  zx::pty::SpawnOptions spawn{shell, ShellArgs(shell), ShellEnvironment(), HomeFolder()};
  std::optional<zx::kube::PrivateKubeconfig> kubeconfig;
  std::optional<std::string> initial_command = args.initial_command;
  std::optional<std::string> notice;
  bool held_shell = false;
  if (args.kubeconfig && args.context) {
    auto file = PrivateKubeconfigFor(*args.kubeconfig, *args.context, options_.kubeconfig_root);
    if (!file) {
      return zx::Error("Failed to prepare the terminal's kubeconfig: " + file.error().what());
    }
    // The shell's start-up files run before the terminal's KUBECONFIG is set, so that a line
    // there that exports another one does not move the terminal to another cluster.
    auto held = file->HoldShell(shell, spawn.env);
    if (!held) {
      return zx::Error("Failed to prepare the terminal's kubeconfig: " + held.error().what());
    }
    spawn.env = std::move(held->env);
    held_shell = held->held;
    if (held->held) {
      spawn.args = std::move(held->args);
    } else {
      // A shell of a kind we cannot hold gets the export typed as its first line, and the tab
      // says which cluster kubectl uses once it has run.
      initial_command = *held->first_line + (initial_command ? "\n" + *initial_command : "");
      notice = "\x1b[2m[kubectl in this terminal uses the context \"" + *args.context +
               "\" once KUBECONFIG is set by the first line; this shell's start-up files are not "
               "held to it]\x1b[0m\r\n";
    }
    kubeconfig = std::move(*file);
  }
  if (auto st = (*pty)->Spawn(spawn); !st) {
    return zx::Error("Failed to spawn shell: " + st.error().what());
  }
  const pid_t shell_pid = (*pty)->pid();
  if (auto st = zx::RecordLeader(options_.sessions_root, shell_pid); !st)
    LogAt(Level::kWarn, "Failed to record the terminal session: " + st.error().what());
  std::string id = NewUuid();
  std::string name = args.name.value_or("Terminal " + id.substr(0, 6));
  auto session = std::make_shared<PtySession>(id, name, NowSeconds(), std::move(*pty),
                                              options_.max_queued_bytes, std::move(kubeconfig),
                                              options_.sessions_root);
  if (notice) session->Notice(std::move(*notice));
  if (held_shell) session->Watch();
  session->Start(std::move(initial_command), options_.initial_command_delay, options_.hangup_grace);
  TerminalSessionInfo info = session->Info();
  std::shared_ptr<PtySession> replaced;
  {
    std::lock_guard lock(mu_);
    auto& slot = sessions_[id];
    replaced = std::move(slot);
    slot = session;
  }
  if (replaced) replaced->Shutdown(options_.hangup_grace);
  LogAt(Level::kInfo, "Created local terminal session: " + id);
  return info;
}

std::shared_ptr<PtySession> TerminalManager::Find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

zx::Result<std::string> TerminalManager::ReadFromPty(const std::string& id) {
  auto s = Find(id);
  if (!s) return zx::Error("Session not found: " + id);
  return s->Drain();
}

zx::Status TerminalManager::WriteToPty(const std::string& id, const std::string& data) {
  auto s = Find(id);
  if (!s) return zx::Error("Session not found: " + id);
  return s->Write(data);
}

zx::Status TerminalManager::ResizePty(const std::string& id, uint16_t cols, uint16_t rows) {
  auto s = Find(id);
  if (!s) return zx::Error("Session not found: " + id);
  if (auto st = s->Resize(cols, rows); !st)
    return zx::Error("Failed to resize PTY: " + st.error().what());
  LogAt(Level::kDebug, "Resized terminal session " + id + " to " + std::to_string(cols) + "x" +
                           std::to_string(rows));
  return zx::Ok();
}

zx::Status TerminalManager::RenameSession(const std::string& id, const std::string& name) {
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return zx::Error("Session not found: " + id);
    it->second->Rename(name);
  }
  LogAt(Level::kInfo, "Renamed terminal session " + id + " to " + name);
  return zx::Ok();
}

zx::Status TerminalManager::CloseSession(const std::string& id) {
  std::shared_ptr<PtySession> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return zx::Error("Session not found: " + id);
    s = std::move(it->second);
    sessions_.erase(it);
  }
  s->Shutdown(options_.hangup_grace);
  LogAt(Level::kInfo, "Closed terminal session: " + id);
  return zx::Ok();
}

zx::Status TerminalManager::CloseAllSessions() {
  std::unordered_map<std::string, std::shared_ptr<PtySession>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(sessions_);
  }
  for (auto& [id, s] : taken) s->Shutdown(options_.hangup_grace);
  LogAt(Level::kInfo, "Closed " + std::to_string(taken.size()) + " terminal sessions");
  return zx::Ok();
}

std::vector<TerminalSessionInfo> TerminalManager::GetAllSessions() {
  std::lock_guard lock(mu_);
  std::vector<TerminalSessionInfo> out;
  for (const auto& [id, s] : sessions_) out.push_back(s->Info());
  return out;
}

}  // namespace app_lib::terminal
