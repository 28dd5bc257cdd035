/*
 * Hands worker results to the window through PostMessageW, which returns without waiting for them
 * to be handled. A text crosses as a raw pointer in lParam: PostText gives it up once the post
 * succeeds and TakePostedText puts it back under a unique_ptr, so each posted text must be taken
 * exactly once.
 */
#include "messages/worker_protocol.h"

#include <memory>
#include <new>

#include "messages/shown_text.h"

namespace vlm {
namespace {

HWND g_main_window = nullptr;

void PostText(UINT message, WPARAM wparam, const std::wstring& text) {
  std::unique_ptr<std::wstring> copy(new (std::nothrow) std::wstring());
  if (copy) {
    // Running out of memory still posts the message, with a null lParam that TakePostedText turns
    // into an empty string.
    try {
      *copy = text;
    } catch (const std::bad_alloc&) {
      copy.reset();
    }
  }
  if (PostMessageW(g_main_window, message, wparam, reinterpret_cast<LPARAM>(copy.get()))) {
    // The window may have freed the text already; release only drops the pointer.
    static_cast<void>(copy.release());  // the window frees it
  }
}

}  // namespace

void SetMainWindowHandle(HWND window) { g_main_window = window; }
HWND MainWindowHandle() { return g_main_window; }

void PostLogLine(const std::wstring& text) { PostText(WM_APP_LOG, 0, text); }

void PostProgress(int position, const std::wstring& text) {
  PostText(WM_APP_PROGRESS, static_cast<WPARAM>(position), text);
}

void PostInstallDone(InstallEnd end) {
  PostMessageW(g_main_window, WM_APP_INSTALL_DONE, static_cast<WPARAM>(end), 0);
}

void PostDiagDone(int result, std::uint32_t detail) {
  PostMessageW(g_main_window, WM_APP_DIAG_DONE, static_cast<WPARAM>(result),
               static_cast<LPARAM>(detail));
}

std::wstring TakePostedText(LPARAM lparam) {
  std::unique_ptr<std::wstring> owned(reinterpret_cast<std::wstring*>(lparam));
  return owned ? ShowableText(*owned) : std::wstring();
}

}  // namespace vlm
