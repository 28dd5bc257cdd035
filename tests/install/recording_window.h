// A hidden message-only window that stands in for the wizard window: every
// worker message posted to it is recorded in order. Test code only.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "bridge_client.h"
#include "messages/worker_protocol.h"
#include "platform/system_facts.h"

namespace vlm::test {

struct PostedMessage {
  UINT message;
  WPARAM wparam;
  std::wstring text;
  LPARAM detail = 0;  // the lParam of a done message
  bool operator==(const PostedMessage& o) const {
    return message == o.message && wparam == o.wparam && text == o.text && detail == o.detail;
  }
};

inline void PrintTo(const PostedMessage& m, std::ostream* out) {
  *out << "{" << m.message << ", " << m.wparam << ", " << Utf8(m.text) << ", " << m.detail << "}";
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
      RecordedMessages().push_back({message, wparam, L"", lparam});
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

// Whether a status text is a download's: the stage's text, then a byte count
// in MiB or KiB, then perhaps the speed and time left or the retry's wait
// after a "，".
inline bool IsDownloadStatus(const std::wstring& text) {
  static const std::wregex kStatus(LR"(.* \d+\.\d( / \d+\.\d)? [KM]iB(，.*)?)");
  return std::regex_match(text, kStatus);
}

// The record without the progress a download shows between its stage's
// messages (IsDownloadStatus): whether a download shows any depends on its
// speed, so exact sequences leave it out. download_progress_test.cpp checks it.
inline std::vector<PostedMessage> WithoutDownloadProgress(std::vector<PostedMessage> messages) {
  messages.erase(std::remove_if(messages.begin(), messages.end(),
                                [&](const PostedMessage& m) {
                                  return m.message == WM_APP_PROGRESS && IsDownloadStatus(m.text);
                                }),
                 messages.end());
  return messages;
}

inline PostedMessage Log(const std::wstring& text) { return {WM_APP_LOG, 0, text}; }
inline PostedMessage Progress(int position, const std::wstring& text) {
  return {WM_APP_PROGRESS, static_cast<WPARAM>(position), text};
}
inline PostedMessage InstallDone(bool succeeded) {
  return {WM_APP_INSTALL_DONE,
          static_cast<WPARAM>(succeeded ? InstallEnd::kInstalled : InstallEnd::kFailed), L""};
}
inline PostedMessage InstallStopped() {
  return {WM_APP_INSTALL_DONE, static_cast<WPARAM>(InstallEnd::kStopped), L""};
}
// `result` and `detail` as install/diagnostics.h defines them.
inline PostedMessage DiagDone(int result, std::uint32_t detail = 0) {
  return {WM_APP_DIAG_DONE, static_cast<WPARAM>(result), L"", static_cast<LPARAM>(detail)};
}

inline PostedMessage ElevationWarning() {
  return Log(
      L"! 提示：检测到以管理员身份运行，建议改用普通用户直接双击安装以避免目录权限归属 Administrators。");
}

// The messages every run posts up to the ssh-keygen step: progress 5, the
// elevation warning when the process is elevated (always under Wine),
// progress 15.
inline std::vector<PostedMessage> RunStartMessages() {
  std::vector<PostedMessage> expected = {Progress(5, L"正在校验系统环境...")};
  if (IsProcessElevated()) expected.push_back(ElevationWarning());
  expected.push_back(Progress(15, L"正在校验可信 ssh-keygen.exe..."));
  return expected;
}

// The same followed by the log line of the bridge at the system OpenSSH place.
inline std::vector<PostedMessage> RunStartMessagesWithSystemSshKeygen() {
  std::vector<PostedMessage> expected = RunStartMessages();
  expected.push_back(Log(L"✓ 可信 ssh-keygen 已通过正负双向量自检：" +
                         GetKnownFolderPath(FOLDERID_System) + L"\\OpenSSH\\ssh-keygen.exe"));
  return expected;
}

}  // namespace vlm::test
