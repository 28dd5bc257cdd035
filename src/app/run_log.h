// Writing a run's log records (unattended_log.h) to its log files: the saved
// log every run has (install/saved_logs.h) and the --log file.
#pragma once

#include <windows.h>

#include <string>

namespace vlm {

// The current moment in UTC as a log time stamp.
std::wstring LogStampNow();

// Appends the record lines of `text` (LogRecordLines), stamped `stamp`, to
// the file as UTF-8 with CR LF, unless an earlier write to it failed
// (`write_error` is not 0): a log holds whole records up to its first failed
// write and nothing after it. A failed or short write cuts the file back to
// where the record began and keeps the system's error in `write_error`
// (ERROR_DISK_FULL for a short write). Returns whether the record was written.
bool WriteLogRecord(HANDLE file, DWORD& write_error, const std::wstring& stamp, const wchar_t* kind,
                    const std::wstring& text);

// The line that says a log file lacks records: its path and the error of the
// write that failed.
std::wstring IncompleteLogLine(const std::wstring& path, DWORD write_error);

}  // namespace vlm
