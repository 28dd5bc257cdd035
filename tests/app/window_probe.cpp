// A hook library that the window driver loads into the wizard's own process
// (SetWindowsHookExW on the wizard's thread): font handles mean nothing in
// another process, so the control fonts are read and text measured there.
// On the probe message sent to the wizard it writes one line per child
// control into the driver's named mapping: height and weight of the
// control's font, the single-line extent of its text in that font, and the
// width of "0" (a check box puts half of it between its square and its text).
#include <windows.h>

#include <cwchar>
#include <string>

extern "C" __declspec(dllexport) LRESULT CALLBACK ProbeHook(int code, WPARAM wparam, LPARAM lparam);

namespace {

std::wstring ControlText(HWND control) {
  const int length = GetWindowTextLengthW(control);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(control, text.data(), length + 1)));
  return text;
}

std::wstring Measure(HWND wizard) {
  std::wstring lines;
  for (HWND c = GetWindow(wizard, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
    const auto font = reinterpret_cast<HFONT>(SendMessageW(c, WM_GETFONT, 0, 0));
    LOGFONTW face = {};
    if (font == nullptr || GetObjectW(font, sizeof(face), &face) != sizeof(face)) {
      lines += L"-\n";
      continue;
    }
    const std::wstring text = ControlText(c);
    HDC dc = GetDC(c);
    HGDIOBJ old = SelectObject(dc, font);
    SIZE extent = {};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
    INT zero = 0;
    GetCharWidth32W(dc, L'0', L'0', &zero);
    SelectObject(dc, old);
    ReleaseDC(c, dc);
    lines += std::to_wstring(face.lfHeight) + L" " + std::to_wstring(face.lfWeight) + L" " +
             std::to_wstring(extent.cx) + L" " + std::to_wstring(extent.cy) + L" " +
             std::to_wstring(zero) + L"\n";
  }
  return lines;
}

}  // namespace

extern "C" LRESULT CALLBACK ProbeHook(int code, WPARAM wparam, LPARAM lparam) {
  static const UINT probe = RegisterWindowMessageW(L"VlmWindowProbe");
  const auto* call = reinterpret_cast<const CWPSTRUCT*>(lparam);
  if (code == HC_ACTION && call->message == probe) {
    const std::wstring name = L"VlmWindowProbe-" + std::to_wstring(call->wParam);
    HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, name.c_str());
    if (mapping != nullptr) {
      auto* out = static_cast<wchar_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
      if (out != nullptr) {
        const std::wstring lines = Measure(call->hwnd);
        wcsncpy(out, lines.c_str(), 32767);
        UnmapViewOfFile(out);
      }
      CloseHandle(mapping);
    }
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}
