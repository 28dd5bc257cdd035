// How background workers report to the wizard window: four private messages
// whose text payloads are heap copies owned by the window once posted.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace vlm {

inline constexpr UINT WM_APP_LOG = WM_APP + 1;  // lParam: std::wstring* or null
inline constexpr UINT WM_APP_PROGRESS =
    WM_APP + 2;  // wParam: 0..100; lParam: std::wstring* or null
inline constexpr UINT WM_APP_INSTALL_DONE = WM_APP + 3;  // wParam: InstallEnd
inline constexpr UINT WM_APP_DIAG_DONE = WM_APP + 5;     // wParam: the export's result,
                                                         // lParam: its detail

// How an install run ended: the wParam of WM_APP_INSTALL_DONE.
enum class InstallEnd : WPARAM {
  kFailed = 0,
  kInstalled = 1,
  kStopped = 2,  // RequestRunStop ended it
};

// Written once by the window's creation handler, before any worker exists.
void SetMainWindowHandle(HWND window);
HWND MainWindowHandle();

// Any thread. Each post carries a fresh heap copy of the text; a copy whose
// post fails is freed here.
void PostLogLine(const std::wstring& text);
void PostProgress(int position, const std::wstring& text);
void PostInstallDone(InstallEnd end);
// `result` and `detail` as the diagnostics export defines them (install/diagnostics.h).
void PostDiagDone(int result, std::uint32_t detail);

// Window thread: takes back ownership of a text posted with the messages above
// and gives it as the log and the status line show it (ShowableText), so
// outside text (a server's body, a child's output) cannot cut a line.
std::wstring TakePostedText(LPARAM lparam);

}  // namespace vlm
