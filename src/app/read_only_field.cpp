#include "app/read_only_field.h"

#include <commctrl.h>

namespace vlm {
namespace {

LRESULT CALLBACK ReadOnlyFieldProc(HWND field, UINT message, WPARAM wparam, LPARAM lparam,
                                   UINT_PTR subclass_id, DWORD_PTR /*ref_data*/) {
  if (message == WM_GETDLGCODE) {
    return DefSubclassProc(field, message, wparam, lparam) & ~(DLGC_WANTALLKEYS | DLGC_WANTTAB);
  }
  if (message == WM_NCDESTROY) RemoveWindowSubclass(field, ReadOnlyFieldProc, subclass_id);
  return DefSubclassProc(field, message, wparam, lparam);
}

}  // namespace

void LeaveDialogKeysToWindow(HWND field) { SetWindowSubclass(field, ReadOnlyFieldProc, 0, 0); }

}  // namespace vlm
