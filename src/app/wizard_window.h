// The wizard window: class registration, creation of every control, the
// command handlers, the close guard and the rendering of worker messages.
#pragma once

#include <windows.h>

#include <string>

#include "install/install_options.h"

namespace vlm {

inline constexpr wchar_t kWindowClassName[] = L"VlmVeridodInstallerWin";

inline constexpr int IDC_BASE_SETUP_PATH = 1006;
inline constexpr int IDC_CHOOSE_BASE_SETUP = 1007;
inline constexpr int IDC_SKIP_BASE = 1008;
inline constexpr int IDC_NO_INTEGRATE = 1009;
inline constexpr int IDC_START_INSTALL = 1010;
inline constexpr int IDC_EXPORT_DIAGNOSTICS = 1011;
inline constexpr int IDC_GIT_GUIDE = 1012;
inline constexpr int IDC_PROGRESS = 1013;
inline constexpr int IDC_LOG = 1014;
inline constexpr int IDC_STATUS = 1015;

// Parameter block of one install run started by the window: the two check
// boxes, the setup-path field and the repair answer. Owned by the worker's
// entry once started.
using InstallRequest = InstallOptions;

// Registers the class, creates the window and runs the message loop.
// Returns the quit message's value, or 1 when the window cannot be created.
int RunWizard(HINSTANCE instance, int show_command);

LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Window thread only.
void AppendLogLine(const std::wstring& text);
void SetInputsEnabled(bool enable);
std::wstring ReadControlText(HWND control);

}  // namespace vlm
