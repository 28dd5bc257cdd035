// The wizard window's class name and control identifiers: the window, the
// window driver of the tests and the Python harness (tests/harness/controls.py,
// which reads this file) take them from here alone.
#pragma once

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

}  // namespace vlm
