#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zx/base/result.h"
#include "zx/base/utf8.h"
#include "zx/pty/pty.h"

// Persistent shell sessions on pseudo-terminals that sockets attach to and leave, and the
// message format that the terminal, shell and exec sockets share.
namespace zephranox::terminal {

// One message on a terminal socket, in both directions. On the terminal route "data" is
// always a text; the shell and exec routes carry any JSON value there.
struct TerminalMessage {
  std::string Type;
  std::string Data;
};

// The requested size of a terminal.
struct ResizeData {
  int64_t Width = 0;
  int64_t Height = 0;
};

// {"type":..,"data":..} followed by a newline, with '<', '>' and '&' written as \u003c, \u003e
// and \u0026 and invalid UTF-8 as \ufffd. `data_json` is the data member as JSON text.
std::string EncodeMessage(std::string_view type, std::string_view data);
std::string EncodeRawMessage(std::string_view type, std::string_view data_json);

// A terminal-route message; an error when the text is no JSON object whose "type" and "data"
// are texts (either may be absent).
zx::Result<TerminalMessage> DecodeTerminalMessage(std::string_view text);
// "width" and "height" as integers; other members are ignored.
zx::Result<ResizeData> DecodeResize(std::string_view json);

// 32 bytes of the system's random source, their SHA-256, base64 with the URL-safe alphabet and
// padding: 44 characters ending in "=".
zx::Result<std::string> generateShellToken();

// The socket a session's output goes to while it is attached. Send and Close are called with
// the session's WSMutex held, and must not block.
class Attachment {
 public:
  virtual ~Attachment();
  // Sends one encoded message; false when the socket is closed or failing.
  virtual bool Send(std::string message) = 0;
  // Closes the socket (a close frame with 1000).
  virtual void Close() = 0;

 private:
  friend class TerminalManager;
  zx::pty::WaitCancel cancel_;  // ends this attachment's output task
  std::thread output_;          // the output task; joined by the manager
  std::once_flag joined_;
};

struct TerminalSession {
  std::string ID;
  std::string ShellToken;
  std::unique_ptr<zx::pty::Pty> PTY;
  std::atomic<bool> IsActive{true};

  // guarded by WSMutex
  std::mutex WSMutex;
  std::chrono::system_clock::time_point LastUsed;
  std::shared_ptr<Attachment> WS;
  bool EverAttached = false;

  // Output bytes of a character that the last read cut; only the one output task of the
  // session touches it.
  zx::Utf8Carry carry;
};

using SessionPtr = std::shared_ptr<TerminalSession>;

struct TerminalOptions {
  // How long a session that lost its socket waits for a new one, and a new session for its
  // first.
  std::chrono::milliseconds detach_grace = std::chrono::seconds(300);
  // Sessions that may exist at once; a new one beyond it is refused.
  size_t max_sessions = 64;
  // How often the clean-up runs, and how long a session may go without use.
  std::chrono::milliseconds cleanup_interval = std::chrono::minutes(30);
  std::chrono::milliseconds idle_limit = std::chrono::hours(2);
  // Between the hang-up of a closed session's process group and its kill.
  std::chrono::milliseconds hangup_grace = std::chrono::seconds(1);
  // The shell and its environment: the service's own environment as "NAME=value" entries,
  // and the home folder (the working folder too).
  std::string shell = "/bin/bash";
  std::vector<std::string> environment;
  std::string home;
};

// The one registry of terminal sessions. Lookups take the registry's lock shared, changes
// take it exclusively; a session's WSMutex is only ever taken after the registry's lock or
// without it. Closing a session removes it under the lock and ends its process outside it,
// so a shell that ignores the hang-up never holds up other requests.
class TerminalManager {
 public:
  explicit TerminalManager(TerminalOptions options);
  // Stops the clean-up task and ends every session.
  ~TerminalManager();
  TerminalManager(const TerminalManager&) = delete;
  TerminalManager& operator=(const TerminalManager&) = delete;

  // Starts the shell on a new terminal (24 rows, 80 columns) and registers it. A session that
  // no socket attaches to within the detach grace is closed. Errors: "starting terminal with
  // PTY: %w", "generating shell token: %w", and with code kTooLarge "too many terminal
  // sessions (limit N)" when max_sessions exist already.
  zx::Result<SessionPtr> createNewTerminalSession();

  // The session when the token is registered for exactly this id; null otherwise.
  SessionPtr Find(const std::string& id, const std::string& token) const;

  // Makes `socket` the session's attachment and starts its output task. An older attachment
  // is closed and its output task ended first (it consumes no further output).
  void Attach(const SessionPtr& session, std::shared_ptr<Attachment> socket);
  // Ends the attachment's output task, clears the session's socket if it is still this one,
  // and closes the session after the detach grace unless a socket is attached by then.
  // Blocks while the output task finishes its send.
  void Detach(const SessionPtr& session, const std::shared_ptr<Attachment>& socket);

  // Ends one session: removes it from the registry, sends "terminated" to an attached socket
  // and closes it, then hangs up, kills and reaps its process group. An unknown id is ignored.
  // Blocks up to the hang-up grace.
  void closeTerminalSession(const std::string& id);

  // Starts the task that runs cleanupInactiveSessions every cleanup_interval and closes
  // detached sessions after their grace; returns at once. Idempotent.
  void StartTerminalCleanupTask();
  // Closes the sessions whose LastUsed is older than the idle limit.
  void cleanupInactiveSessions();

  // Stops the background task and ends every session.
  void Shutdown();

  size_t size() const;
  const TerminalOptions& options() const { return options_; }

 private:
  void RunOutput(SessionPtr session, std::shared_ptr<Attachment> socket);
  void EndAttachment(Attachment& socket);
  void EndProcess(const SessionPtr& session);
  void Schedule(std::chrono::steady_clock::time_point when, std::function<void()> job);
  // Closes the session after the detach grace unless a socket is attached then (or, with
  // `never_attached`, unless one ever was).
  void CloseAfterGrace(const SessionPtr& session, bool never_attached);
  void RunTimer();

  TerminalOptions options_;

  mutable std::shared_mutex Mutex;  // the registry's lock: guards Sessions and TokenToSession
  std::unordered_map<std::string, SessionPtr> Sessions;
  std::unordered_map<std::string, std::string> TokenToSession;
  size_t starting_ = 0;  // sessions being made, counted against the limit; guarded by Mutex

  std::mutex timer_mu_;  // guards jobs_, stopping_ and timer_
  std::condition_variable timer_cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace zephranox::terminal
