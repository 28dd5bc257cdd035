// The window's repair pre-check, and the run steps that choose
// the trusted ssh-keygen and Python and settle the repair question.
#pragma once

#include <string>

#include "install/run_state.h"

namespace vlm {

struct RepairDecision {
  bool proceed = true;
  bool repair = false;
};

// The repair pre-check's question: true when the installed release is
// corrupt and a repair run would mend it (a linked folder is no repair case:
// the run refuses it with its own text).
bool InstallationNeedsRepair();

// Window thread: asks whether to repair, only when InstallationNeedsRepair.
// Any answer but Yes means the start does not proceed.
RepairDecision PromptRepairIfCorrupt();

// The start-up hint about Git for Windows, the first line the log can hold;
// empty when Git for Windows is present.
std::wstring StartupGitHint();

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
