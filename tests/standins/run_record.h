// Every stand-in appends one line per start to "<its own path>.runs": its
// arguments as the C runtime parsed them, UTF-8, separated by tabs. Tests
// count the lines and read the arguments.
#pragma once

#include <windows.h>

#include <string>

namespace vlm::test {

inline std::wstring OwnPath() {
  wchar_t buffer[32768] = {};
  const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
  return std::wstring(buffer, n);
}

// Appends `line` to `file_path` as UTF-8 (the file is created when missing).
inline void AppendUtf8Line(const std::wstring& file_path, const std::wstring& line) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), &bytes[0], n,
                        nullptr, nullptr);
  }
  HANDLE file = CreateFileW(file_path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

inline void AppendRunRecord(int argc, wchar_t** argv) {
  std::wstring line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += L'\t';
    line += argv[i];
  }
  AppendUtf8Line(OwnPath() + L".runs", line + L'\n');
}

}  // namespace vlm::test
