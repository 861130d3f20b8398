#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zx/base/result.h"

namespace zx::pty {

struct Size {
  uint16_t cols = 80;
  uint16_t rows = 24;
};

struct SpawnOptions {
  // The program, looked up through PATH when it holds no slash.
  std::string program;
  // argv[1..]; argv[0] is the program as given.
  std::vector<std::string> args;
  // The whole environment as "KEY=value" entries.
  std::vector<std::string> env;
  // Working directory of the child; empty keeps the parent's.
  std::string cwd;
};

// Outcome of a read or write that can also be cut short by Interrupt().
enum class IoState { kData, kEnd, kInterrupted };

// A one-shot cancellation for waits on a terminal, owned by the reader that waits (an
// attachment that may end while its output task waits). Cancel() may be called from any
// thread; a wait that uses it returns kInterrupted from then on, for good.
class WaitCancel {
 public:
  WaitCancel();
  ~WaitCancel();
  WaitCancel(const WaitCancel&) = delete;
  WaitCancel& operator=(const WaitCancel&) = delete;

  void Cancel();
  bool cancelled() const;

 private:
  friend class Pty;
  int pipe_[2] = {-1, -1};
};

// "exited with status N", "was killed by signal N (SIGNAME)": a wait status in words.
std::string DescribeExit(int wait_status);

// One pseudo-terminal with the process started on it. The master end stays with this
// object; the terminal end is only ever opened by the child, so the end of the child's
// output is seen as end of input on the master. Reads and writes may run on different
// threads at the same time; Interrupt() wakes both and makes later calls return
// kInterrupted.
class Pty {
 public:
  // Opens a new pseudo-terminal of the given size (pixel sizes 0).
  static Result<std::unique_ptr<Pty>> Open(Size size);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Starts the program with the terminal as its standard streams and controlling
  // terminal, in a session (and process group) of its own.
  Status Spawn(const SpawnOptions& options);

  pid_t pid() const { return pid_; }

  // Reads up to `max` bytes into `out` (replacing its content). kEnd once the terminal
  // side is closed (the child and everything it started have closed it). With `cancel`, the
  // wait for output also ends with kInterrupted when it fires; a read cut short that way has
  // consumed nothing, so the next reader gets every byte the terminal holds.
  Result<IoState> Read(std::string& out, size_t max, const WaitCancel* cancel = nullptr);
  // Writes all of `data`, waiting while the terminal's input queue is full.
  Result<IoState> Write(std::string_view data);
  // Writes what the input queue takes now, without waiting: the bytes written (0 when the
  // queue is full). For callers that must not block (an I/O thread); they hand the rest to
  // Write elsewhere.
  Result<size_t> WriteSome(std::string_view data);
  Status Resize(Size size);
  // Terminal modes, set on the terminal as stty would: echo on or off, and input passed on
  // byte by byte ("-icanon min 1 time 0").
  Status SetEcho(bool on);
  Status SetRawInput();
  // The terminal's end-of-file character, when one is set.
  std::optional<char> EofChar() const;
  // The process group the terminal's foreground belongs to (the shell at its prompt, or the job
  // it runs), when the terminal has one.
  std::optional<pid_t> ForegroundGroup() const;

  // Ends the terminal for good: wakes a blocked Read or Write, and they and every later call
  // answer kInterrupted.
  void Interrupt();

  // Ends every process of the child's session (its own id): hangs them up, gives them
  // `grace` to exit, then kills what is left, jobs in other process groups and jobs that
  // ignore the hang-up included, and reaps the child. Works after the child has exited and
  // been reaped too (what it left behind is ended). A job that started a session of its own
  // (setsid) is left alone. Idempotent.
  void Terminate(std::chrono::milliseconds grace);
  // Waits until the child has exited (without reaping it) or Interrupt() was called.
  // Returns true when the child has exited.
  bool WaitExited();
  // Reaps the child when it has exited. Returns true when it is reaped (now or before).
  bool TryReap();
  // The child's wait status once this object reaped it.
  std::optional<int> ExitStatus();

 private:
  Pty(int master, std::string slave_path) : master_(master), slave_path_(std::move(slave_path)) {}
  bool WaitFor(short events, const WaitCancel* cancel = nullptr);
  // After the child was reaped: its id belongs to a new process (called with proc_mu_ held).
  bool SessionIdReused() const;

  int master_ = -1;
  std::string slave_path_;
  int wake_[2] = {-1, -1};  // self-pipe written by Interrupt()
  pid_t pid_ = -1;
  std::mutex proc_mu_;  // guards reaped_, terminated_, exit_status_ and every signal sent
  bool reaped_ = false;
  bool terminated_ = false;
  std::optional<int> exit_status_;
};

}  // namespace zx::pty
