// The install run: a fixed line of steps over one InstallRunState, ended on
// every path by removing the workspace and posting the done message.
#pragma once

#include "install/install_options.h"
#include "install/run_state.h"

namespace vlm {

// How a run ended, for a caller that tells a refusal or a stop apart without
// reading its text (the window needs only the done message).
enum class RunOutcome {
  kInstalled,
  kFailed,
  kRefusedBusy,  // another run of this user holds the run lock; nothing was done
  kStopped,      // RequestRunStop ended it
};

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
// the core installer; so a stop answered just before such a program's step
// takes effect before it. A stopped run removes its workspace, logs the
// stop's failure line and posts the done message with 0, like any failed run.
RunResult RunInstall(const InstallOptions& options);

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
