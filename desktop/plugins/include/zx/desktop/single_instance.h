#pragma once

// The single-instance guard: one running instance per account. A second launch hands what it
// was started with to the running instance and ends. The two meet on a socket file that only
// the account can reach, and each end checks that the other is the same account.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zx/base/result.h"

namespace zx::desktop {

// Where the account's instance socket lives: "instance.sock" in the user's private runtime
// folder (zx/base/runtime_folder.h), made when missing. An error, naming the folder and what to
// do, when that folder is not the account's own or others may enter it.
Result<std::filesystem::path> DefaultInstanceSocket();

// What a launch learned of the instance already running.
struct RunningInstance {
  pid_t pid = 0;        // 0 when it could not be told
  std::string display;  // the display its window is on, as it said ("" when it did not say)
};

class SingleInstance {
 public:
  // What a later launch handed over: its deep links (addresses of our scheme only, possibly
  // none: a plain second start).
  using Handover = std::function<void(std::vector<std::string> links)>;

  // Claims the instance socket `path` (its folder must exist; the socket is made with mode
  // 0600).
  //   - Nothing there, or a socket file left behind that nothing answers on: the file is
  //     removed, the socket is this instance's, and the result is the guard. Each later
  //     launch's hand-over goes to `on_handover`, on the guard's own thread; a connection from
  //     another account is refused and dropped unread.
  //   - A running instance of this account takes the hand-over and answers within
  //     `answer_within`: `links` are handed to it, `*running` (when given) says which process and
  //     display it is, and the result is nullptr; this process should end. With
  //     `wait_for_previous` (a restart), nothing is handed over: the claim is tried again until
  //     the previous instance has ended (10 s).
  //   - An instance of this account is there but does not take the hand-over within
  //     `answer_within` (stopped, its window frozen, its queue full): an error with code
  //     kDeadlineExceeded, "Zephranox is running but does not answer (process N)", and
  //     `running->pid` its process where it can be told. Nothing ever waits longer.
  //   - The socket is held by another account's process, or the file is not a socket of this
  //     account: an error, and nothing is sent to it.
  static Result<std::unique_ptr<SingleInstance>> Claim(std::filesystem::path path,
                                                       const std::vector<std::string>& links,
                                                       Handover on_handover,
                                                       bool wait_for_previous = false,
                                                       RunningInstance* running = nullptr,
                                                       std::chrono::milliseconds answer_within =
                                                           std::chrono::seconds(5));
  // Stops listening and removes the socket file (if it is still this instance's).
  ~SingleInstance();

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zx::desktop
