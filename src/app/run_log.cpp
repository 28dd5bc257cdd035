/*
 * Takes the UTC clock reading for log stamps and writes formatted record lines to an open file
 * handle.
 */
#include "app/run_log.h"

#include "app/unattended_log.h"
#include "platform/text_encoding.h"

namespace vlm {

std::wstring LogStampNow() {
  SYSTEMTIME utc = {};
  GetSystemTime(&utc);
  return FormatLogTime(
      {utc.wYear, utc.wMonth, utc.wDay, utc.wHour, utc.wMinute, utc.wSecond, utc.wMilliseconds});
}

void WriteLogRecord(HANDLE file, const std::wstring& stamp, const wchar_t* kind,
                    const std::wstring& text) {
  // The lines are joined first so that the record goes out in a single WriteFile call.
  std::string bytes;
  for (const std::wstring& line : LogRecordLines(stamp, kind, text)) {
    bytes += WideToUtf8(line) + "\r\n";
  }
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace vlm
