// A hidden message-only window that stands in for the wizard window: every
// worker message posted to it is recorded in order. Test code only.
#pragma once

#include <windows.h>

#include <ostream>
#include <string>
#include <vector>

#include "messages/worker_protocol.h"
#include "bridge_client.h"

namespace vlm::test {

struct PostedMessage {
  UINT message;
  WPARAM wparam;
  std::wstring text;
  bool operator==(const PostedMessage& o) const {
    return message == o.message && wparam == o.wparam && text == o.text;
  }
};

inline void PrintTo(const PostedMessage& m, std::ostream* out) {
  *out << "{" << m.message << ", " << m.wparam << ", " << Utf8(m.text) << "}";
}

inline std::vector<PostedMessage>& RecordedMessages() {
  static std::vector<PostedMessage> messages;
  return messages;
}

inline LRESULT CALLBACK RecordingWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_APP_LOG:
    case WM_APP_PROGRESS:
      RecordedMessages().push_back({message, wparam, lparam ? TakePostedText(lparam) : L""});
      return 0;
    case WM_APP_INSTALL_DONE:
    case WM_APP_DIAG_DONE:
      RecordedMessages().push_back({message, wparam, L""});
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// Creates the window on the calling thread and makes it the main window.
class RecordingWindow {
 public:
  RecordingWindow() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = RecordingWndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VlmTestRecordingWindow";
    RegisterClassW(&wc);
    window_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              wc.hInstance, nullptr);
    SetMainWindowHandle(window_);
    RecordedMessages().clear();
  }
  RecordingWindow(const RecordingWindow&) = delete;
  RecordingWindow& operator=(const RecordingWindow&) = delete;
  ~RecordingWindow() {
    SetMainWindowHandle(nullptr);
    DestroyWindow(window_);
  }

  // Delivers everything posted so far and returns it in order.
  std::vector<PostedMessage> Drain() {
    MSG msg;
    while (PeekMessageW(&msg, window_, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    std::vector<PostedMessage> messages;
    messages.swap(RecordedMessages());
    return messages;
  }

 private:
  HWND window_ = nullptr;
};

inline PostedMessage Log(const std::wstring& text) { return {WM_APP_LOG, 0, text}; }
inline PostedMessage Progress(int position, const std::wstring& text) {
  return {WM_APP_PROGRESS, static_cast<WPARAM>(position), text};
}
inline PostedMessage InstallDone(bool succeeded) {
  return {WM_APP_INSTALL_DONE, succeeded ? 1u : 0u, L""};
}
inline PostedMessage DiagDone(bool exported) { return {WM_APP_DIAG_DONE, exported ? 1u : 0u, L""}; }

}  // namespace vlm::test
