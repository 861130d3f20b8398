#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "start_waits.h"

namespace app_lib {

inline constexpr const char* kLogTarget = "app_lib";

// Makes SIGTERM, SIGINT and SIGHUP end the application the way closing "main" does, the exit
// clean-up included (a lost display runs the same clean-up). Call it before the first child starts.
// The signals are only noted when they arrive (async-signal-safe) and acted on by the main loop;
// one that comes before the loop runs is acted on as soon as it does.
void HandleExitSignals();

// Tells the user why the application cannot start (`text`): in the log, which is standard
// error this early, and in a dialog where a display can be opened (an exit signal closes it),
// after stopping the companions `children`. Returns the process's exit status.
int ReportStartError(const std::string& text, const std::vector<pid_t>& children);

// Tells the user on this display that the running instance's window is on another one
// (`display`): on standard error, and in a dialog where this display can be opened.
void ReportRunningElsewhere(const std::string& display);

// Tells the user that an instance of the app is running but does not answer (`text`), and offers
// to end it where its process `pid` is known (0: not known). Returns true when the user chose to
// end it and it has ended; the start may then begin anew.
bool OfferToEndUnresponsive(const std::string& text, pid_t pid);

// Builds the desktop application on the framework and runs it until it exits. `started` are
// the companion programs as the start left them: the exit clean-up stops those that run, and
// nothing else; the splash page's pauses look at them. Returns the process's exit status.
int run(std::vector<StartedCompanion> started);

}  // namespace app_lib
