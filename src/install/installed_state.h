// What the start and the run read from the installed state under the
// install root (InspectInstalledRelease): the repair gate of this user's
// installation, the installed state and repair step, the check just before
// the core installer that the layout's folders are plain, and the line that
// tells what is installed after a failed core installer.
#pragma once

#include <string>

#include "install/repair_gate.h"
#include "install/run_state.h"

namespace vlm {

// Any thread, no window: inspects this user's install root and tells whether
// a start needs consent to a repair. No question when the local application
// data folder cannot be found: the run itself reports that.
RepairGate InspectRepairGate();

// Run steps (stage contract of InstallRunState).
void StepInstalledStateAndRepair(InstallRunState& state);
// Just before the core installer: the install root, releases and bin folders
// are still plain folders (no link, no file in their place), so nothing is
// installed through a link.
void StepInstallFoldersPlain(InstallRunState& state);

// After a failed core installer: one "! " line telling what is installed now,
// which begins with kAfterCoreInstallerLead (the failure box repeats it).
inline constexpr wchar_t kAfterCoreInstallerLead[] = L"! 安装内核失败后，";
void PostInstalledStateAfterFailure(const std::wstring& install_root);

}  // namespace vlm
