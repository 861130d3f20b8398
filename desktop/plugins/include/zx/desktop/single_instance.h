#pragma once

// The single-instance guard: one running instance per account. A second launch hands what it
// was started with to the running instance and ends. The two meet on a socket file that only
// the account can reach, and each end checks that the other is the same account.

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
  //   - A running instance of this account answers: `links` are handed to it and the result is
  //     nullptr; this process should end. With `wait_for_previous` (a restart), nothing is
  //     handed over: the claim is tried again until the previous instance has ended (10 s).
  //   - The socket is held by another account's process, or the file is not a socket of this
  //     account: an error, and nothing is sent to it.
  static Result<std::unique_ptr<SingleInstance>> Claim(std::filesystem::path path,
                                                       const std::vector<std::string>& links,
                                                       Handover on_handover,
                                                       bool wait_for_previous = false);
  // Stops listening and removes the socket file (if it is still this instance's).
  ~SingleInstance();

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zx::desktop
