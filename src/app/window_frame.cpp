/*
 * Grows an empty rectangle by the frame, so left and top usually come out negative and right minus
 * left is the frame's width.
 */
#include "app/window_frame.h"

namespace vlm {

RECT WindowFrameAt(UINT dpi, DWORD style, DWORD ex_style) {
  using AdjustFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  // Looked up once, at run time: a load-time import would keep the program from starting where
  // user32.dll lacks the function.
  static const auto adjust = reinterpret_cast<AdjustFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
  RECT frame = {};
  if (adjust != nullptr) {
    adjust(&frame, style, FALSE, ex_style, dpi);
  } else {
    AdjustWindowRectEx(&frame, style, FALSE, ex_style);
  }
  return frame;
}

}  // namespace vlm
