// A window's frame (caption and borders) at a given DPI, for sizing a window
// by its client area on per-monitor scaled screens.
#pragma once

#include <windows.h>

namespace vlm {

// The frame of a window of `style` and `ex_style` (no menu) at `dpi`, as an
// outer rectangle around an empty client area; the system's unscaled frame
// where AdjustWindowRectExForDpi is not there.
RECT WindowFrameAt(UINT dpi, DWORD style, DWORD ex_style);

}  // namespace vlm
