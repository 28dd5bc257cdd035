// The install run without a window ("--install"): the same RunInstall, lock,
// steps and texts as the window's, reported through the same worker messages
// to a hidden top-level window whose handler writes each log line, status change
// and the final result, time-stamped, to the log file and to the console or
// redirected standard output. No window is shown and no message box appears.
#pragma once

#include <windows.h>

#include <string>

#include "app/command_line.h"
#include "install/saved_logs.h"

namespace vlm {

// Exit codes of the unattended mode: the Windows Installer codes of the same
// meaning where there is one, so deployment tools read them as they read
// any installer's.
enum class ExitCode : int {
  kInstalled = 0,
  kStopped = 1602,       // ERROR_INSTALL_USEREXIT: Ctrl+C, Ctrl+Break or a console
                         // close stopped the run; the log says what was left as it was
  kRunFailed = 1603,     // ERROR_INSTALL_FAILURE: the run failed; the log says why
  kRepairNeeded = 1610,  // ERROR_BAD_CONFIGURATION: the installation is corrupt and
                         // --repair was not given; nothing was done
  kNotInstalled = 1605,  // ERROR_UNKNOWN_PRODUCT: --uninstall found nothing of the
                         // product; nothing was done
  kRunBusy = 1618,       // ERROR_INSTALL_ALREADY_RUNNING: another run of this user
                         // holds the run lock; nothing was done
  kUsageError = 1639,    // ERROR_INVALID_COMMAND_LINE: nothing was done
  kHelpShown = 0,        // --help, -h, /? or --version: printed; nothing was done
};

// Main thread, with the parent's console attached when there is one. Waits
// for the run and returns after its workspace is gone, with its exit code.
ExitCode RunUnattended(HINSTANCE instance, const UnattendedOptions& options);

// What an exit code means, as the result record says it; for a failed run,
// its reason (the text after "× 安装中止："), in one line.
std::wstring ResultText(ExitCode code, const std::wstring& reason);

// The text after "× 安装中止：" when `line` is a run's failure line; empty otherwise.
std::wstring FailureReasonOf(const std::wstring& line);

// Writes the one-line usage error to standard error (the console or the
// redirected handle) and returns ExitCode::kUsageError.
ExitCode ReportUsageError(const std::wstring& line);

// Writes the help text to standard output (the console or the redirected
// handle) and returns ExitCode::kHelpShown.
ExitCode ReportHelp();

// Writes VersionLine to standard output and returns ExitCode::kHelpShown.
ExitCode ReportVersion();

}  // namespace vlm
