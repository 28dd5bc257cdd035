// The start command's repair question, asked in a message box owned by the
// window given (the wizard's own) when this user's installation is corrupt (InspectRepairGate).
#pragma once

#include <windows.h>

#include "install/repair_gate.h"

namespace vlm {

// Window thread: inspects the installed state and, only when it is corrupt,
// asks whether to repair. Any answer but Yes means the start does not proceed.
RepairDecision PromptRepairIfCorrupt(HWND owner);

}  // namespace vlm
