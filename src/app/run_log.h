// Writing a run's log records (unattended_log.h) to its log files: the saved
// log every run has (install/saved_logs.h) and the --log file.
#pragma once

#include <windows.h>

#include <string>

#include "install/saved_logs.h"
#include "platform/console_output.h"
#include "platform/handles.h"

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

// The log line that says a run's saved log could not be made, and why;
// `run` names what runs ("安装", "卸载").
std::wstring SavedLogFailureLine(const SavedLog& log, const wchar_t* run);

// Where a run without a window writes its records: the --log file, the
// run's saved log and standard output.
struct RunLogOutputs {
  UniqueFileHandle log_file;  // --log FILE
  std::wstring log_path;
  DWORD log_write_error = 0;  // the first failed write to log_file (WriteLogRecord)
  SavedLog saved;             // the run's own saved log
  ConsoleOutput out;
};

// Writes one record, stamped now, to each of the outputs that is open.
void WriteRunRecord(RunLogOutputs& outputs, const wchar_t* kind, const std::wstring& text);

// Says on standard error which of the log files lack records: each one a
// write to which failed.
void ReportIncompleteLogs(const RunLogOutputs& outputs);

}  // namespace vlm
