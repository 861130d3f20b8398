#pragma once

// Child processes: one way to start a program, either run to its end with its output captured
// (Run) or started as a long-lived child owned by a handle (Start).
//
// The program is started directly from an argument vector (no shell), with posix_spawn. A name
// without a slash is looked up in this process's PATH. The child leads a process group of its
// own, so that a stop reaches what it starts too (and the terminal's Ctrl+C does not reach
// it); it starts with an empty signal mask and with no descriptor of this process but its
// standard ones. Nothing here installs a SIGCHLD handler or waits for any child but its own
// (waitpid on its id), so other code may start and reap children of its own at the same time.
//
// A group is signalled only while its leader is not reaped yet: the zombie keeps the id, so the
// signal can never reach an unrelated process that took the id over.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zx/base/result.h"

namespace zx {

// How a child ended: by exit(code), or by a signal. Neither (code -1, signal 0) when its end is
// unknown (a handle that was given up).
struct ExitStatus {
  int code = -1;   // the exit code, or -1 when it did not exit by itself
  int signal = 0;  // the signal that ended the child, or 0
  bool exited() const { return code >= 0; }
  bool operator==(const ExitStatus&) const = default;
};

class Child;

// The description of one child process. A Subprocess holds no process itself: Run and Start
// may be called many times, and from many threads at once (each call starts its own child).
class Subprocess {
 public:
  // What Run gives back.
  struct Outcome {
    ExitStatus status;
    // The time-out passed: the child's group was killed with SIGKILL (status then says so).
    bool timed_out = false;
    std::string out;  // standard output, at most the output cap (the rest was read and dropped)
    std::string err;  // standard error, the same
  };

  // argv[0] is the program; the rest are its arguments, passed as they are.
  explicit Subprocess(std::vector<std::string> argv);

  // The environment: this process's own by default (read at each start, so a thread that
  // changes it with setenv at the same time races as it would with getenv), else exactly
  // `entries` ("NAME=value").
  Subprocess& ReplaceEnvironment(std::vector<std::string> entries);
  // Sets one variable over the environment above, replacing every entry of that name; the
  // last call for a name holds.
  Subprocess& SetEnv(std::string name, std::string value);
  // The child's working folder (this process's own by default).
  Subprocess& WorkingFolder(std::string folder);
  // Run only: the bytes written to the child's standard input, which is then closed. Without
  // it the child reads /dev/null. Written as the child reads, so any size works.
  Subprocess& Stdin(std::string bytes);
  // Standard output or error into a file, created with mode 0600 (and set to it), emptied
  // first and written in append mode (so that the writes of an older child still holding the
  // file land at its end, not at its old offset). Run then captures nothing for that stream.
  Subprocess& StdoutToFile(std::string path);
  Subprocess& StderrToFile(std::string path);
  // Start only: standard output or error onto a descriptor of the caller's (a pipe's write
  // end), which the caller keeps and closes; it is not inherited otherwise. Over a file above.
  Subprocess& StdoutToFd(int fd);
  Subprocess& StderrToFd(int fd);
  // Run only: the most bytes kept of each captured stream (64 MiB unless set).
  Subprocess& OutputCap(std::size_t bytes);
  // Run only: the longest the child may take; then its group is killed and Run returns with
  // timed_out. No limit unless set.
  Subprocess& Timeout(std::chrono::milliseconds limit);

  // Starts the child, feeds its standard input, reads both captured streams at once (so that
  // neither can fill up and stall the child), and returns when the child has ended and both
  // streams are closed, or when the time-out passed. A grandchild that keeps a captured stream
  // open keeps Run waiting up to the time-out. The child is always reaped before Run returns.
  // Errors (the outcome's exit status is no error):
  //   - the program cannot be started: "failed to start "<program>": <reason>", with the errno
  //     of the reason (a missing program is ENOENT, code() kNotFound);
  //   - a missing working folder or an output file that cannot be opened, under the same text;
  //   - an empty argument vector: code() kInvalidArgument.
  Result<Outcome> Run() const;

  // Start only: the child gets `signal` when this process ends, however it ends (a crash or
  // SIGKILL included), so that it never outlives it (Linux: the parent-death signal, sent when
  // the thread that called Start ends; call it from the main thread). Elsewhere it does nothing.
  Subprocess& EndWithParent(int signal);

  // Starts the child and returns at once with the handle that owns it. Its standard input is
  // this process's own, and so are its outputs unless sent to files. Stdin(), the output cap
  // and the time-out do not apply (Stdin() set is an error, code() kInvalidArgument). Errors
  // as for Run.
  Result<Child> Start() const;

 private:
  std::vector<std::string> argv_;
  std::optional<std::vector<std::string>> environment_;
  std::vector<std::pair<std::string, std::string>> set_env_;
  std::string folder_;
  std::optional<std::string> stdin_;
  std::string stdout_file_;
  std::string stderr_file_;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::size_t output_cap_ = std::size_t{64} << 20;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<int> end_with_parent_;
};

// A running child that Start made, and owns: destroying the handle kills the child's group
// (SIGKILL) and reaps the child, unless Release or Detach gave it up first. One owner uses a
// handle at a time; handles of different children are independent.
class Child {
 public:
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The child's id, and its group's (the same); -1 once given up or stopped.
  pid_t pid() const { return pid_; }
  pid_t pgid() const { return pid_; }

  // SIGTERM to the child's group, a wait of at most `wait` for the child to end, then SIGKILL
  // to the group (which ends what the child started even when the child itself ended), and the
  // child is reaped. Returns how it ended. On a handle given up, returns a default ExitStatus.
  ExitStatus Terminate(std::chrono::milliseconds wait);

  // Gives the child up to the caller, who then owns its reaping (for instance through
  // TerminateChildren). Returns its id.
  pid_t Release() { return std::exchange(pid_, -1); }

  // Gives the child up for good: it runs on, and is reaped in the background when it ends.
  void Detach();

 private:
  friend class Subprocess;
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// Stops children of this process by id, and nothing else: SIGTERM to each child's group (or
// to the child alone where it leads none), a wait of at most `wait` for all of them to end,
// then SIGKILL to the groups of all of them, which ends the grandchildren too. Every child is
// reaped. An id that is not a child of this process (never started here, or already reaped) is
// never signalled.
void TerminateChildren(const std::vector<pid_t>& children, std::chrono::milliseconds wait);

}  // namespace zx
