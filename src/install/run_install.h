// The install run: a fixed line of steps over one InstallRunState, ended on
// every path by removing the workspace and posting the done message.
#pragma once

#include <string>

#include "install/run_state.h"

namespace vlm {

// How a run ended, for a caller that tells a refusal apart without reading
// its text (the window needs only the done message).
enum class RunOutcome {
  kInstalled,
  kFailed,
  kRefusedBusy,  // another run of this user holds the run lock; nothing was done
};

// Worker thread. Reports only through PostLogLine, PostProgress and the done
// message; the result says the same as the done message, and names the busy refusal.
RunOutcome RunInstall(const std::wstring& base_setup_path, bool skip_base, bool no_integrate,
                      bool repair);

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
