#pragma once

// Records of the process groups and sessions a process leads children in, so that what a process
// that was killed (and so could not stop them) left behind is ended by the next one. A record is
// a file "<owner pid>-<leader pid>" in a private folder, holding the leader's start time, which
// tells the leader from a later process given the same id. Everything whose process group or
// session is the leader's id belongs to it: the kernel gives that id to no new process while one
// of them lives.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "zx/base/result.h"

namespace zx {

// Records `leader` (which leads a process group or a session of its own) as this process's, in
// `root` (made private when missing).
Status RecordLeader(const std::string& root, pid_t leader);
// Removes this process's record of `leader`; nothing when there is none.
void ForgetLeader(const std::string& root, pid_t leader);
// Ends everything recorded in `root` whose owner no longer runs: hangs up and terminates the
// processes of each leader's group and session, gives them `grace`, then kills what is left,
// jobs that ignore the hang-up included. A job that started a session and group of its own
// (setsid) is left alone. A record whose id now names another process (its start time differs)
// touches nothing. The records are removed. Gives how many leaders had processes to end.
size_t EndLeftBehind(const std::string& root, std::chrono::milliseconds grace);

}  // namespace zx
