#include "app/run_log.h"

#include "app/unattended_log.h"
#include "platform/failure_words.h"
#include "platform/system_facts.h"
#include "platform/text_encoding.h"

namespace vlm {

std::wstring LogStampNow() {
  SYSTEMTIME utc = {};
  GetSystemTime(&utc);
  return FormatLogTime(
      {utc.wYear, utc.wMonth, utc.wDay, utc.wHour, utc.wMinute, utc.wSecond, utc.wMilliseconds});
}

bool WriteLogRecord(HANDLE file, DWORD& write_error, const std::wstring& stamp, const wchar_t* kind,
                    const std::wstring& text) {
  if (write_error != 0) return false;
  std::string bytes;
  for (const std::wstring& line : LogRecordLines(stamp, kind, text)) {
    bytes += WideToUtf8(line) + "\r\n";
  }
  LARGE_INTEGER start = {};
  const LARGE_INTEGER here = {};
  if (!SetFilePointerEx(file, here, &start, FILE_CURRENT)) {
    write_error = GetLastError();
    return false;
  }
  DWORD written = 0;
  const bool wrote =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != FALSE;
  if (wrote && written == bytes.size()) return true;
  // A write that took only part of the record met a full disk.
  write_error = wrote ? ERROR_DISK_FULL : GetLastError();
  if (write_error == 0) write_error = ERROR_WRITE_FAULT;
  // No part of a record: a reader meets only whole ones.
  SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
  SetEndOfFile(file);
  return false;
}

std::wstring IncompleteLogLine(const std::wstring& path, DWORD write_error) {
  return L"! 日志不完整：写入 " + path + L" 失败（" +
         WindowsErrorWords(write_error, SystemErrorMessage(write_error)) +
         L"），此后的记录均未写入该文件。";
}

}  // namespace vlm
