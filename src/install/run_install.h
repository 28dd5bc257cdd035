// The install run: a fixed line of steps over one InstallRunState, ended on
// every path by removing the workspace and posting the done message.
#pragma once

#include <string>

#include "install/run_state.h"
#include "platform/run_lock.h"

namespace vlm {

// How a run ended, for a caller that tells a refusal or a stop apart without
// reading its text (the window needs only the done message).
enum class RunOutcome {
  kInstalled,
  kFailed,
  kRefusedBusy,  // another run of this user holds the run lock; nothing was done
  kStopped,      // RequestRunStop ended it
};

// What the front end (the window or the command line) settled before the
// run, in this order: the run lock, taken before anything else is decided, so
// that the loser of a race changes nothing, and then the run's saved log.
struct RunStart {
  UserRunLock lock;         // a lock not taken fails the run with its refusal
  std::wstring saved_log;   // the run's saved log, named after a failure line; empty: none
  bool unattended = false;  // texts name the command line's options, not the window's controls
};

// The failure text of a run lock that was not taken: busy (another run or
// diagnostics export of this user holds it) or unavailable.
std::wstring RunLockRefusal(int lock_status);

// Worker thread. Reports only through PostLogLine, PostProgress and the done
// message; the result says the same as the done message, and names the busy
// refusal and the stop. While it runs, RequestRunStop (platform/run_stop.h)
// from any thread stops it where a stop may take effect: it then removes its
// workspace, logs the stop's failure line and posts the done message with 0,
// like any failed run. The run's stop, lock and workspace end before the
// done message.
RunOutcome RunInstall(const std::wstring& base_setup_path, bool skip_base, bool no_integrate,
                      bool repair, RunStart start);

using RunStep = void (*)(InstallRunState&);

// Where the progress bar stands while a step runs: `from` is the position of
// the step's first status line and `to` of its last (equal when it has one).
// A step without status lines has both where the step before left the bar; a
// step that skips its work (the base product step with the product present)
// posts nothing and leaves the bar where it is. A download moves the bar from
// the status posted before it towards the one posted after it: the base setup
// program from its step's `from` to its `to`, the release archive from its
// step's `to` to the next step's `from`.
struct ProgressBand {
  int from = 0;
  int to = 0;
};

// One line of the run's table (run_install.cpp), which fixes the order of the
// steps and their progress bands.
struct RunStepEntry {
  const char* name;  // how comments and reports name the step
  RunStep step;
  ProgressBand band;
  // Whether a stop may take effect before this step: true when the run, given
  // a stop by the time the step before it has returned, may end here instead
  // of starting this step. Between steps nothing is half done: the workspace is
  // removed by the end of the run, and what earlier steps finished stays. The
  // flag covers only this boundary. Inside a step a stop ends only the waits
  // that the step gives up on its own (a request, a check program of the
  // run's), never the base product's setup program or the core installer; so
  // a stop answered just before such a program's step takes effect before it.
  bool stop_before;
};

// The band of a step of the run's table; a zero band for any other function.
ProgressBand StepProgressBand(RunStep step);

// Environment steps of the run (exposed for the stages that follow them).
void StepCreateWorkspace(InstallRunState& state);
void StepSystemGate(InstallRunState& state);
void StepElevationWarning(InstallRunState& state);
void StepProductPaths(InstallRunState& state);

// The elevation warning of StepElevationWarning with its query
// (IsProcessElevated) replaceable: Wine's token always reports elevated, so
// tests reach the quiet path only through it.
using ElevationQuery = bool (*)();
void WarnWhenElevated(ElevationQuery is_elevated);

}  // namespace vlm
