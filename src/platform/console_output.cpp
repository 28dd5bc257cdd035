/*
 * Settles once where text goes and in which encoding: OpenConsoleOutput stores a handle and a
 * console flag, and WriteConsoleText branches on that flag at each write.
 */
#include "platform/console_output.h"

#include <string>

#include "platform/text_encoding.h"

namespace vlm {

void OpenConsoleOutput(HANDLE handle, ConsoleOutput& output) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    // GetConsoleMode below needs read access to a console handle, so GENERIC_WRITE alone would
    // make CONOUT$ look like a file.
    output.owned.reset(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr));
    handle = output.owned ? output.owned.get() : nullptr;
  }
  DWORD mode = 0;
  output.handle = handle;
  // GetConsoleMode fails on a pipe or a file; that failure is the test.
  output.console = handle != nullptr && GetConsoleMode(handle, &mode) != FALSE;
}

void WriteConsoleText(const ConsoleOutput& output, std::wstring_view text) {
  if (output.handle == nullptr) return;
  DWORD written = 0;
  if (output.console) {
    WriteConsoleW(output.handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  WriteUtf8Text(output.handle, text);
}

void WriteUtf8Text(HANDLE file, std::wstring_view text) {
  const std::string bytes = WideToUtf8(text);
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace vlm
