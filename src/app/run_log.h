// Writing a run's log records (unattended_log.h) to its log files: the saved
// log every run has (install/saved_logs.h) and the --log file.
#pragma once

#include <windows.h>

#include <string>

namespace vlm {

// The current moment in UTC as a log time stamp.
std::wstring LogStampNow();

// Appends the record lines of `text` (LogRecordLines), stamped `stamp`, to
// the file as UTF-8 with CR LF. A failed write is not reported: there is
// nowhere else to say it.
void WriteLogRecord(HANDLE file, const std::wstring& stamp, const wchar_t* kind,
                    const std::wstring& text);

}  // namespace vlm
