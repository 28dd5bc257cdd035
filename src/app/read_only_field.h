// A read-only multi-line field (the wizard's log, the failure box's path and
// outside text) whose text is only selected and copied.
#pragma once

#include <windows.h>

namespace vlm {

// A multi-line field asks for every key; this one leaves Tab, Enter and Esc
// to its window's dialog keys, so the focus can leave it as from any control.
void LeaveDialogKeysToWindow(HWND field);

}  // namespace vlm
