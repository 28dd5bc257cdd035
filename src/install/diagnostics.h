// Asks the installed product's launcher to export its redacted diagnostics bundle.
#pragma once

#include <cstdint>
#include <string>

namespace vlm {

// What an export came to: the wParam of WM_APP_DIAG_DONE. Its lParam is the
// launcher's exit code for kDiagLauncherFailed, the Windows error of its
// failed start for kDiagLauncherNotStarted or of the run lock for
// kDiagLockUnavailable, otherwise 0.
enum : int {
  kDiagNothingInstalled = 0,  // no launcher to ask: nothing is installed
  kDiagExported = 1,
  kDiagRunLive = 2,  // another run of this user holds the run lock; the worker logged why
  kDiagLockUnavailable = 3,
  kDiagNoTrustedPython = 4,
  kDiagLauncherNotStarted = 5,
  kDiagLauncherTimedOut = 6,
  kDiagLauncherFailed = 7,
  kDiagUnexpectedError = 8,  // an exception, or the folder the lock was just found in is gone
};

// Worker thread. Posts the success line (on success) and, last, WM_APP_DIAG_DONE.
// While a run of this user is live (the per-user run lock is held), nothing is
// exported: a "! " line, then WM_APP_DIAG_DONE with kDiagRunLive.
void ExportDiagnostics();

// The text of the window's "诊断日志" box for a done message: what failed.
// Empty when no box is shown (exported, or a live run already logged).
std::wstring DiagnosticsDoneText(int result, std::uint32_t detail);

}  // namespace vlm
