// The window's failure box: a small modal dialog of its own rather than a
// message box, so that the saved log's path is text that can be selected and
// copied, the buttons that open the log and its folder sit beside the close
// button, their labels are the product's own on every system, and a text
// from outside stands apart in a field of its own below the box's own lines.
#pragma once

#include <windows.h>

#include <string>

#include "app/failure_box_text.h"

namespace vlm {

inline constexpr wchar_t kFailureCaption[] = L"安装失败";

// Identifiers of the box's controls (the message text has 0xFFFF, as a
// message box's has; the close button is IDOK, and Esc closes it too).
inline constexpr int IDC_FAILURE_LOG_PATH = 1101;
inline constexpr int IDC_FAILURE_OUTSIDE_HEADING = 1102;
inline constexpr int IDC_FAILURE_OUTSIDE = 1103;
inline constexpr int IDC_FAILURE_OPEN_LOG = 1104;
inline constexpr int IDC_FAILURE_OPEN_FOLDER = 1105;

// Window thread. Shows the box owned by `owner`, laid out for `dpi`, and
// returns when it is closed. Without a saved log (`saved_log` empty) it has
// neither the path nor the two buttons that open it.
void ShowFailureBox(HWND owner, UINT dpi, const FailureBoxText& text,
                    const std::wstring& saved_log);

}  // namespace vlm
