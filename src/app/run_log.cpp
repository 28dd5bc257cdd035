#include "app/run_log.h"

#include "app/unattended_log.h"
#include "platform/console_output.h"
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

std::wstring SavedLogFailureLine(const SavedLog& log, const wchar_t* run) {
  return std::wstring(L"! 无法保存本次") + run + L"日志" +
         (log.path.empty() ? std::wstring() : L"：" + log.path) + L"（" +
         WindowsErrorWords(log.error, SystemErrorMessage(log.error)) + L"）。";
}

void WriteRunRecord(RunLogOutputs& outputs, const wchar_t* kind, const std::wstring& text) {
  const std::wstring stamp = LogStampNow();
  if (outputs.log_file) {
    WriteLogRecord(outputs.log_file.get(), outputs.log_write_error, stamp, kind, text);
  }
  if (outputs.saved.file) {
    WriteLogRecord(outputs.saved.file.get(), outputs.saved.write_error, stamp, kind, text);
  }
  for (const std::wstring& line : LogRecordLines(stamp, kind, text)) {
    WriteConsoleText(outputs.out, line + L"\r\n");
  }
}

void ReportIncompleteLogs(const RunLogOutputs& outputs) {
  std::wstring incomplete;
  if (outputs.log_write_error != 0) {
    incomplete += IncompleteLogLine(outputs.log_path, outputs.log_write_error) + L"\r\n";
  }
  if (outputs.saved.write_error != 0) {
    incomplete += IncompleteLogLine(outputs.saved.path, outputs.saved.write_error) + L"\r\n";
  }
  if (incomplete.empty()) return;
  ConsoleOutput err;
  OpenConsoleOutput(GetStdHandle(STD_ERROR_HANDLE), err);
  WriteConsoleText(err, incomplete);
}

}  // namespace vlm
