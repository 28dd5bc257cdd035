// The wizard window: class registration, creation of every control, the
// command handlers, the close guard and the rendering of worker messages.
#pragma once

#include <windows.h>

#include "app/control_ids.h"
#include "install/install_options.h"

namespace vlm {

// Parameter block of one install run started by the window: the two check
// boxes, the setup-path field and the repair answer. Owned by the worker's
// entry once started.
using InstallRequest = InstallOptions;

// Registers the class, creates the window and runs the message loop.
// Returns the quit message's value, or 1 when the window cannot be created.
int RunWizard(HINSTANCE instance, int show_command);

LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace vlm
