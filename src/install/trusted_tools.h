// The run steps that choose the trusted ssh-keygen and the trusted Python.
#pragma once

#include "install/run_state.h"

namespace vlm {

// Run steps (stage contract of InstallRunState).
void StepTrustedSshKeygen(InstallRunState& state);
void StepTrustedPython(InstallRunState& state);

}  // namespace vlm
