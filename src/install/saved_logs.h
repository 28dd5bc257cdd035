// The log files of runs: each run's own saved log in the installer's folder
// (InstallerFolder()\logs, user-only like the run lock's folder), of which the
// newest ten are kept, and the file that --log names. Both start with a UTF-8
// byte order mark, which older shells and editors need to read UTF-8 right.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/handles.h"

namespace vlm {

struct SavedLog {
  UniqueFileHandle file;  // open for writing; invalid when it could not be made
  std::wstring path;      // the file's full path; empty when the folder could not be had
  DWORD error = 0;        // the system's error code when it could not be made
  // The first failed write's error (app/run_log.h): the log ends before that
  // record, and nothing more is written to it.
  DWORD write_error = 0;
};

// Creates the saved log of a run that begins at `stamp` (a log time stamp);
// afterwards only the newest kSavedLogsKept saved logs are left, newest by
// their last write times, the older ones deleted (best effort; a link among
// them is left alone). Readable while it grows. When the installer's folder
// or its logs folder cannot be had, `path` is that folder's and `error` the
// system's reason.
SavedLog CreateSavedLog(const std::wstring& stamp);

// Creates or replaces the log file at `path`, readable while it grows, with
// the byte order mark written. Invalid on failure (GetLastError says why).
UniqueFileHandle CreateLogFile(const std::wstring& path);

struct SavedLogText {
  std::wstring path;  // empty when there is none
  std::string text;
};

// The newest saved log, by last write time, that is a single-link plain file
// no larger than `cap` bytes, read through one handle opened without
// following links: a hard link or a link put in place of a log is never read
// (an older log is taken instead).
SavedLogText ReadNewestSavedLog(std::uint64_t cap);

}  // namespace vlm
