// Asks the installed product's launcher to export its redacted diagnostics bundle.
#pragma once

#include <cstdint>
#include <string>

namespace vlm {

// What an export came to: the wParam of WM_APP_DIAG_DONE. Its lParam is the
// launcher's exit code for kLauncherFailed, the Windows error of its failed
// start for kLauncherNotStarted or of the run lock for kLockUnavailable,
// otherwise 0.
enum class DiagResult : int {
  kNothingInstalled = 0,  // no launcher to ask: nothing is installed
  kExported = 1,
  kRunLive = 2,  // another run of this user holds the run lock; the worker logged why
  kLockUnavailable = 3,
  kNoTrustedPython = 4,
  kLauncherNotStarted = 5,
  kLauncherTimedOut = 6,
  kLauncherFailed = 7,
  kUnexpectedError = 8,  // an exception, or the folder the lock was just found in is gone
};

// Worker thread. Posts the success line (on success) and, last, WM_APP_DIAG_DONE.
// While a run of this user is live (the per-user run lock is held), nothing is
// exported: a "! " line, then WM_APP_DIAG_DONE with DiagResult::kRunLive.
void ExportDiagnostics();

// The text of the window's "诊断日志" box for a done message: what failed.
// Empty when no box is shown (exported, or a live run already logged).
std::wstring DiagnosticsDoneText(DiagResult result, std::uint32_t detail);

}  // namespace vlm
