// The window's repair pre-check, and the run steps that choose
// the trusted ssh-keygen and Python and settle the repair question.
#pragma once

#include "install/run_state.h"

namespace vlm {

struct RepairDecision {
  bool proceed = true;
  bool repair = false;
};

// Window thread: inspects the installed state and, only when it is corrupt,
// asks whether to repair. Any answer but Yes means the start does not proceed.
RepairDecision PromptRepairIfCorrupt();

// Run steps (stage contract of InstallRunState).
void StepTrustedSshKeygen(InstallRunState& state);
void StepInstalledStateAndRepair(InstallRunState& state);
void StepTrustedPython(InstallRunState& state);
// Just before the core installer: the install root, releases and bin folders
// are still plain folders, so nothing is installed through a link.
void StepInstallFoldersPlain(InstallRunState& state);

// After a failed core installer: one "! " line telling what is installed now.
void PostInstalledStateAfterFailure(const std::wstring& install_root);

}  // namespace vlm
