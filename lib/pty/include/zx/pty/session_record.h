#pragma once

// Records of the terminal sessions a process runs, so that what a process that was killed (and
// so could not end its terminals) left behind is ended by the next one. A record is a file
// "<owner pid>-<session id>" in a private folder, holding the session leader's start time, which
// tells the session from a later process given the same id.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "zx/base/result.h"

namespace zx::pty {

// Records session `session` (its leader's process id) as this process's, in `root` (made
// private when missing).
Status RecordSession(const std::string& root, pid_t session);
// Removes this process's record of `session`; nothing when there is none.
void ForgetSession(const std::string& root, pid_t session);
// Ends every session recorded in `root` whose owner no longer runs: hangs its processes up,
// gives them `grace`, then kills what is left, jobs that ignore the hang-up included; a job
// that started a session of its own (setsid) is left alone, as Pty::Terminate leaves it. A
// session whose id now names another process (its start time differs) is not touched. The
// records are removed. Gives how many sessions had processes to end.
size_t EndLeftSessions(const std::string& root, std::chrono::milliseconds grace);

}  // namespace zx::pty
