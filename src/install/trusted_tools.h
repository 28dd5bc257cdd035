// The run steps that choose the trusted ssh-keygen and the trusted Python.
#pragma once

#include <string>

#include "install/run_state.h"

namespace vlm {

// The start-up hint about Git for Windows, the first line the log can hold;
// empty when Git for Windows is present.
std::wstring StartupGitHint();

// Run steps (stage contract of InstallRunState).
void StepTrustedSshKeygen(InstallRunState& state);
void StepTrustedPython(InstallRunState& state);

}  // namespace vlm
