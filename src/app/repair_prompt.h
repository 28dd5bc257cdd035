// The start command's repair question, asked in a message box owned by the
// main window when this user's installation is corrupt (InspectRepairGate).
#pragma once

#include "install/repair_gate.h"

namespace vlm {

// Window thread: inspects the installed state and, only when it is corrupt,
// asks whether to repair. Any answer but Yes means the start does not proceed.
RepairDecision PromptRepairIfCorrupt();

}  // namespace vlm
