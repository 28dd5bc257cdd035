// The install run: a fixed line of steps over one InstallRunState, ended on
// every path by removing the workspace and posting the done message.
#pragma once

#include "install/install_options.h"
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
std::wstring RunLockRefusal(const UserRunLock& lock);

struct RunResult {
  RunOutcome outcome = RunOutcome::kFailed;
  // The name (run table) of the step a failed or stopped run ended in, or
  // before which the stop was taken; null when no step ran (a refused run).
  const char* ended_in = nullptr;
};

// Worker thread. Reports only through PostLogLine, PostProgress and the done
// message; the result says the same as the done message, and names the busy
// refusal and the stop. While it runs, RequestRunStop (platform/run_stop.h)
// from any thread stops it where a stop may take effect: before any step of
// the table (between steps nothing is half done: the workspace is removed by
// the end of the run, and what earlier steps finished stays), or inside a
// step at the waits that the step gives up on its own (a request, a check
// program of the run's), never inside the base product's setup program or
// the core installer, where a stop is kept until the program has ended. A
// stopped run removes its workspace, logs the stop's failure line and posts
// the done message with InstallEnd::kStopped. The run's stop, lock and
// workspace end before the done message.
RunResult RunInstall(const InstallOptions& options, RunStart start);

// A step of the run's table: it finds its progress band in `state.band`.
using RunStep = void (*)(InstallRunState&);

// A step's band and name as the run's table gives them (for callers outside
// the run: tests that start a step on its own, the benchmark's stage names);
// a zero band and "" for any other function.
ProgressBand StepProgressBand(RunStep step);
const char* StepName(RunStep step);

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
