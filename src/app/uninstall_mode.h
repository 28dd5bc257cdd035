// The uninstall from the command line ("--uninstall"): the run lock first,
// then the log files (the --log file and the saved log
// logs\uninstall-<UTC time>.log, in the unattended log's record format),
// then RunUninstall (install/uninstall.h). Without a window; with
// "--interactive", as the installed-programs entry's UninstallString starts
// it, a Yes/No question first and the outcome in a box at the end.
#pragma once

#include "app/command_line.h"
#include "app/unattended.h"

namespace vlm {

// Main thread, with the parent's console attached when there is one. Exit
// codes: 0 removed, 1602 stopped before removal began or declined, 1603
// failed (a file in use, an unreadable PATH or inventory; nothing removed
// then), 1605 nothing of the product is installed, 1618 another run of this
// user holds the run lock, 1639 the log file cannot be created.
ExitCode RunUninstallMode(const UnattendedOptions& options);

// What an uninstall's exit code means, as its result record says it; for a
// failure, its reason.
std::wstring UninstallResultText(ExitCode code, const std::wstring& reason);

}  // namespace vlm
